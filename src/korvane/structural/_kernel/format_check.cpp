#include "format_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace korvane {
namespace {

constexpr std::int64_t max_number = INT32_MAX;

// A run of one type character: its repeat count, complex flag and the packing mode it began
// under. `type` 0 means nothing is pending.
struct Chunk {
    char type = 0;
    bool complex = false;
    char packing = '@';
    std::int64_t repeat = 0;
};

// A structure body being read: where its text starts, how many readings remain (the current
// one included) and how the current reading began, so that a reading that would only repeat
// the previous one need not be done again.
struct Body {
    const char* start = nullptr;
    std::int64_t readings_left = 0;
    std::int64_t offset_at_start = 0;
    std::int64_t count_at_start = 1;
    bool chunk_begun = false;
};

// The open structure bodies, innermost last. Nesting is bounded only by the length of the
// string, never by the machine stack: a few levels live inline, deeper ones on the heap.
class BodyStack {
public:
    BodyStack() = default;
    BodyStack(const BodyStack&) = delete;
    BodyStack& operator=(const BodyStack&) = delete;

    std::size_t depth() const noexcept { return size_; }
    Body& top() noexcept { return data()[size_ - 1]; }
    Body& parent() noexcept { return data()[size_ - 2]; }
    void pop() noexcept { --size_; }

    // False when there is no memory for one more level.
    bool push(const Body& body) noexcept {
        if (size_ == capacity_ && !grow()) return false;
        data()[size_++] = body;
        return true;
    }

private:
    static constexpr std::size_t inline_capacity = 16;

    Body* data() noexcept { return heap_ ? heap_.get() : inline_; }

    bool grow() noexcept {
        const std::size_t grown = 2 * capacity_;
        std::unique_ptr<Body[]> more(new (std::nothrow) Body[grown]);
        if (!more) return false;
        std::copy(data(), data() + size_, more.get());
        heap_ = std::move(more);
        capacity_ = grown;
        return true;
    }

    Body inline_[inline_capacity];
    std::unique_ptr<Body[]> heap_;
    std::size_t capacity_ = inline_capacity;
    std::size_t size_ = 0;
};

// Everything the check knows while it reads the string.
struct FormatState {
    const char* pos = nullptr;
    std::int64_t count = 1;  // for the next chunk
    char packing = '@';
    std::int64_t offset = 0;  // bytes described so far
    Chunk pending;
    bool element_matched = false;
    bool empty_subarray = false;  // a "()" has occurred: nothing merges any more
    BodyStack bodies;
};

bool is_digit(char ch) noexcept { return ch >= '0' && ch <= '9'; }

bool is_type_character(char ch) noexcept {
    switch (ch) {
        case '?': case 'c': case 'b': case 'B': case 'h': case 'H': case 'i': case 'I':
        case 'l': case 'L': case 'q': case 'Q': case 'f': case 'd': case 'g': case 'O':
        case 'p':
            return true;
        default:
            return false;
    }
}

const char* describe(const Chunk& chunk) noexcept {
    switch (chunk.type) {
        case '?': return "'bool'";
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'f': return chunk.complex ? "'complex float'" : "'float'";
        case 'd': return chunk.complex ? "'complex double'" : "'double'";
        case 'g': return chunk.complex ? "'complex long double'" : "'long double'";
        case 'O': return "Python object";
        default: return "a string";  // "s" and "p"
    }
}

// Only "f" and "d" can match an element, so the alignment of the other types never shows.
std::int64_t natural_alignment(char type) noexcept {
    switch (type) {
        case 'f': return 4;
        case 'd': return 8;
        default: return 1;
    }
}

class FormatCheck {
public:
    FormatCheck(const char* format, const ElementType& element) noexcept : element_(element) {
        s_.pos = format ? format : "B";
    }

    FormatVerdict run() noexcept {
        while (step()) {
        }
        return verdict_;
    }

private:
    // Handles the character at the current position; false once the check has decided.
    bool step() noexcept {
        const char ch = *s_.pos;
        switch (ch) {
            case '\0': return at_end();
            case ' ': case '\n': case '\r': ++s_.pos; return true;
            case '@': case '^': case '=': s_.packing = ch; ++s_.pos; return true;
            case '<': s_.packing = '='; ++s_.pos; return true;
            case '>': case '!': return fail(FormatFault::big_endian);
            case ':': return skip_field_name();
            case 'Z': return complex_type();
            case 's': return string_chunk();
            case 'x': return pad_bytes();
            case 'T': return structure();
            case '}': return end_of_body();
            case '(': return subarray_prefix();
            default: break;
        }
        if (is_digit(ch)) return read_number(s_.count);
        if (is_type_character(ch)) {
            ++s_.pos;
            return type_character(ch, false);
        }
        return fail_character(FormatFault::unknown_character, ch);
    }

    bool fail(FormatFault fault) noexcept {
        verdict_.fault = fault;
        return false;
    }
    bool fail_character(FormatFault fault, char ch) noexcept {
        verdict_.character = ch;
        return fail(fault);
    }
    bool fail_got(FormatFault fault, const char* got) noexcept {
        verdict_.got = got;
        return fail(fault);
    }
    bool accept() noexcept { return false; }

    bool at_end() noexcept {
        // An unclosed structure body leaves its remaining readings undone.
        if (s_.bodies.depth() > 0) return fail(FormatFault::structure_end);
        return finish();
    }

    // The end rules: the pending chunk is matched and the element must have been matched.
    bool finish() noexcept {
        if (!match_pending()) return false;
        if (!s_.element_matched) return fail_got(FormatFault::type_mismatch, "end");
        return accept();
    }

    bool read_number(std::int64_t& out) noexcept {
        std::int64_t value = 0;
        while (is_digit(*s_.pos)) {
            value = value * 10 + (*s_.pos - '0');
            if (value > max_number) return fail(FormatFault::number_too_large);
            ++s_.pos;
        }
        out = value;
        return true;
    }

    bool skip_field_name() noexcept {
        const char* p = s_.pos + 1;
        while (*p != ':') {
            if (*p == '\0') return fail(FormatFault::field_name_end);
            ++p;
        }
        s_.pos = p + 1;
        return true;
    }

    bool complex_type() noexcept {
        const char next = s_.pos[1];
        if (next != 'f' && next != 'd' && next != 'g') return fail(FormatFault::bad_complex);
        s_.pos += 2;
        return type_character(next, true);
    }

    bool type_character(char type, bool complex) noexcept {
        Chunk& p = s_.pending;
        if (p.type == type && p.complex == complex && p.packing == s_.packing &&
            !s_.empty_subarray) {
            // Only whether the repeat count is 1 matters, so a sum beyond 64 bits may saturate.
            if (__builtin_add_overflow(p.repeat, s_.count, &p.repeat)) p.repeat = INT64_MAX;
        } else {
            if (!match_pending()) return false;
            begin_chunk(type, complex);
        }
        s_.count = 1;
        return true;
    }

    void begin_chunk(char type, bool complex) noexcept {
        s_.pending = Chunk{type, complex, s_.packing, s_.count};
        if (s_.bodies.depth() > 0) s_.bodies.top().chunk_begun = true;
    }

    bool string_chunk() noexcept {
        if (!match_pending()) return false;
        begin_chunk('s', false);
        s_.count = 1;
        ++s_.pos;
        return true;
    }

    bool pad_bytes() noexcept {
        if (!match_pending()) return false;
        if (!grow_offset(s_.count)) return false;
        s_.count = 1;
        ++s_.pos;
        return true;
    }

    bool grow_offset(std::int64_t bytes) noexcept {
        if (__builtin_add_overflow(s_.offset, bytes, &s_.offset))
            return fail(FormatFault::item_too_large);
        return true;
    }

    // Matches the pending chunk, if any, against the element.
    bool match_pending() noexcept {
        if (s_.pending.type == 0) return true;
        const Chunk chunk = s_.pending;
        s_.pending = Chunk{};
        if (s_.element_matched) return fail_got(FormatFault::end_mismatch, describe(chunk));
        if (chunk.packing == '@') {
            const std::int64_t align = natural_alignment(chunk.type);
            const std::int64_t rest = s_.offset % align;
            if (rest != 0 && !grow_offset(align - rest)) return false;
        }
        if (chunk.type != element_.format || chunk.complex)
            return fail_got(FormatFault::type_mismatch, describe(chunk));
        if (s_.offset != 0) {
            verdict_.number = s_.offset;
            return fail(FormatFault::field_offset);
        }
        s_.element_matched = true;
        s_.offset = element_.size;
        if (chunk.repeat != 1) return fail_got(FormatFault::end_mismatch, describe(chunk));
        return true;
    }

    bool structure() noexcept {
        if (s_.pos[1] != '{') return fail(FormatFault::expected_brace);
        const std::int64_t readings = s_.count;
        s_.count = 1;
        if (!match_pending()) return false;
        // Read zero times, the body would describe nothing yet still have to be parsed to
        // find its end; no exporter writes that, so it is refused.
        if (readings == 0) return fail(FormatFault::zero_structure);
        s_.pos += 2;
        if (!s_.bodies.push(Body{s_.pos, readings, s_.offset, s_.count, false}))
            return fail(FormatFault::out_of_memory);
        return true;
    }

    bool end_of_body() noexcept {
        // Outside any body a "}" ends the string.
        if (s_.bodies.depth() == 0) return finish();
        if (!match_pending()) return false;
        Body& body = s_.bodies.top();
        const bool chunk_begun = body.chunk_begun;
        if (chunk_begun && s_.bodies.depth() > 1) s_.bodies.parent().chunk_begun = true;
        if (--body.readings_left > 0) {
            // A reading that began a chunk fails when read again (the element is matched by
            // then), and a count carried into the next reading changes it: read once more.
            if (chunk_begun || s_.count != body.count_at_start) {
                body.chunk_begun = false;
                body.offset_at_start = s_.offset;
                body.count_at_start = s_.count;
                s_.pos = body.start;
                return true;
            }
            // Otherwise every remaining reading adds just the pad bytes of this one.
            std::int64_t pads = 0;
            if (__builtin_mul_overflow(s_.offset - body.offset_at_start, body.readings_left,
                                       &pads))
                return fail(FormatFault::item_too_large);
            if (!grow_offset(pads)) return false;
        }
        s_.bodies.pop();
        ++s_.pos;
        return true;
    }

    bool subarray_prefix() noexcept {
        if (s_.count != 1) return fail(FormatFault::repeated_array);
        if (!match_pending()) return false;
        // A prefix shapes the next item, and nothing may follow the element.
        if (s_.element_matched) return fail_got(FormatFault::end_mismatch, "a sub-array");
        ++s_.pos;
        std::int64_t extents = 0;
        for (;;) {
            while (is_extent_space(*s_.pos)) ++s_.pos;
            const char ch = *s_.pos;
            if (ch == ')' || ch == '\0') break;
            if (!is_digit(ch)) return fail_character(FormatFault::unknown_character, ch);
            std::int64_t extent = 0;
            if (!read_number(extent)) return false;
            if (extents < max_number) ++extents;
            if (*s_.pos == ',') {
                ++s_.pos;
                continue;
            }
            if (*s_.pos == ')') break;
            return fail_character(FormatFault::expected_comma, *s_.pos);
        }
        if (extents > 0) {
            verdict_.number = extents;
            return fail(FormatFault::subarray_dimensions);
        }
        if (*s_.pos == '\0') return fail(FormatFault::subarray_end);
        ++s_.pos;
        s_.empty_subarray = true;
        return true;
    }

    static bool is_extent_space(char ch) noexcept {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
    }

    const ElementType& element_;
    FormatState s_;
    FormatVerdict verdict_;
};

}  // namespace

FormatVerdict check_format(const char* format, const ElementType& element) noexcept {
    return FormatCheck(format, element).run();
}

}  // namespace korvane
