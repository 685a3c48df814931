// The check of a buffer's format string (struct-module syntax) against the one element a view
// accepts. Python-free, so that it can be driven directly, without an interpreter.
#pragma once

#include <cstdint>

namespace korvane {

// The element type a view kind accepts; the name appears in the messages of that kind.
struct ElementType {
    const char* name;
    std::int64_t size;  // bytes
    char format;        // the one format character that matches it
};

// Why a format string was refused; each fault has one message, raised by the view code.
enum class FormatFault : std::uint8_t {
    none,
    big_endian,
    unknown_character,    // character: the one not understood
    bad_complex,          // "Z" not followed by "f", "d" or "g"
    expected_brace,       // "T" not followed by "{"
    type_mismatch,        // got: what was found instead of the element
    end_mismatch,         // got: what was found after the element
    field_offset,         // number: the offset of the element
    repeated_array,       // a count before a sub-array prefix
    subarray_dimensions,  // number: the extents of a sub-array prefix
    expected_comma,       // character: what followed an extent
    subarray_end,         // the string ends inside a sub-array prefix
    field_name_end,       // the string ends inside a field name
    structure_end,        // the string ends inside a structure body
    zero_structure,       // a structure repeated 0 times
    number_too_large,     // a count or extent beyond 32 bits
    item_too_large,       // the offsets reach beyond 64 bits
    out_of_memory,        // no memory for the open structure bodies
};

struct FormatVerdict {
    FormatFault fault = FormatFault::none;
    char character = 0;
    std::int64_t number = 0;
    const char* got = nullptr;
};

// Reads `format` once from left to right and decides whether it describes exactly one item of
// `element`. A null format is the protocol's default, "B" (unsigned bytes). The work grows
// with the length of the string only, whatever its counts, and so does the nesting of
// structure bodies that it follows.
FormatVerdict check_format(const char* format, const ElementType& element) noexcept;

}  // namespace korvane
