// libFuzzer harness for the buffer format check: any byte string, read as a format, must end
// in a verdict (never a crash, hang, overflow or sanitizer report), and the verdict must be
// consistent with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format_check.hpp"

namespace {

constexpr korvane::ElementType const_float{"const float", 4, 'f'};
constexpr korvane::ElementType plain_float{"float", 4, 'f'};
constexpr korvane::ElementType plain_double{"double", 8, 'd'};

bool same(const korvane::FormatVerdict& a, const korvane::FormatVerdict& b) {
    return a.fault == b.fault && a.character == b.character && a.number == b.number &&
           (a.got == b.got || (a.got && b.got && std::strcmp(a.got, b.got) == 0));
}

void check_consistent(const korvane::FormatVerdict& v) {
    using korvane::FormatFault;
    const bool needs_description = v.fault == FormatFault::type_mismatch ||
                                   v.fault == FormatFault::end_mismatch;
    if (needs_description && (!v.got || !*v.got)) std::abort();
    if (v.fault == FormatFault::field_offset && v.number <= 0) std::abort();
    if (v.fault == FormatFault::subarray_dimensions && v.number <= 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The format string ends at the first NUL, as the buffer protocol's C string does.
    const std::string format(reinterpret_cast<const char*>(data), size);
    const char* text = format.c_str();
    const korvane::FormatVerdict as_const_float = korvane::check_format(text, const_float);
    const korvane::FormatVerdict as_float = korvane::check_format(text, plain_float);
    const korvane::FormatVerdict as_double = korvane::check_format(text, plain_double);
    check_consistent(as_const_float);
    check_consistent(as_double);
    // The two float32 element types differ only in their name.
    if (!same(as_const_float, as_float)) std::abort();
    // The check reads only the string: a second reading gives the same verdict.
    if (!same(as_double, korvane::check_format(text, plain_double))) std::abort();
    return 0;
}
