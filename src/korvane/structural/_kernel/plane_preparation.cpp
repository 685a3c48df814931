#include "plane_preparation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "ssim_passes.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace korvane {
namespace {

// IEEE half precision, widened exactly.
struct Half {
    // In the machine's byte order: load_sample has already swapped the bytes where needed.
    std::uint16_t bits;
};

// The bits 0x3C00 have exponent 15 and fraction 0, which gives 1024 * 2^-10 = 1. This overload is
// preferred to the template below for Half.
double to_double(Half h) noexcept {
    const bool negative = h.bits >> 15;
    const int exponent = (h.bits >> 10) & 0x1F;
    const int fraction = h.bits & 0x3FF;
    double magnitude;
    // The 10 fraction bits go to the top of the 52 of a float64, hence the shift by 42; a fraction
    // of 0 is an infinity.
    if (exponent == 0x1F) {
        // Infinities, and NaNs with their payload, as a widening conversion keeps them.
        const std::uint64_t bits = (std::uint64_t{0x7FF} << 52) |
                                   (static_cast<std::uint64_t>(fraction) << 42);
        std::memcpy(&magnitude, &bits, sizeof magnitude);
    } else if (exponent == 0) {
        // Zero and the subnormals have no implicit leading bit: fraction 1 is 2^-24, the smallest
        // positive half.
        magnitude = std::ldexp(static_cast<double>(fraction), -24);
    } else {
        // Adding 1024 restores the implicit leading bit; 25 is the exponent bias of 15 plus the 10
        // fraction bits.
        magnitude = std::ldexp(static_cast<double>(fraction + 1024), exponent - 25);
    }
    // Negating a zero gives -0, so the sign of a zero is kept as well.
    return negative ? -magnitude : magnitude;
}

// Integers beyond 2^53 in magnitude may be rounded here, as a float64 cannot hold all of them.
template <typename T>
double to_double(T v) noexcept {
    if constexpr (std::is_same_v<T, bool>)
        return v ? 1.0 : 0.0;
    else
        return static_cast<double>(v);
}

// Exact for every type that divides_in_float32 admits.
template <typename T>
float to_float(T v) noexcept {
    // The way through float64 loses nothing, since every half value is also a float32 value.
    if constexpr (std::is_same_v<T, Half>)
        return static_cast<float>(to_double(v));
    else if constexpr (std::is_same_v<T, bool>)
        return v ? 1.0f : 0.0f;
    else
        return static_cast<float>(v);
}

// Goes through a byte array, so p needs no alignment and the swap is done before the bytes are
// taken as a T.
template <typename T, bool Swap>
T load_sample(const char* p) noexcept {
    std::array<unsigned char, sizeof(T)> bytes;
    std::memcpy(bytes.data(), p, sizeof(T));
    if constexpr (Swap) std::reverse(bytes.begin(), bytes.end());
    T v;
    // Any non-zero byte counts as true. Copying a byte other than 0 or 1 into a bool would be
    // undefined behaviour.
    if constexpr (std::is_same_v<T, bool>) {
        v = bytes[0] != 0;
    } else {
        std::memcpy(&v, bytes.data(), sizeof(T));
    }
    return v;
}

// How the samples of a row become the output: one float32 division into out32, or the float64
// division, rounded into out32 or as it is into out64.
enum class Division { float32, float64_to32, float64_to64 };

// Writes one output only, out32 or out64 as D says; the other may be null. Division::float32
// requires a data range that float32 holds exactly, as range32 would otherwise be a different
// divisor.
template <typename T, bool Swap, Division D, bool Contiguous>
void scale_row(const char* src, std::ptrdiff_t step, std::int64_t width, double data_range,
               const ByteQuotients& table, float* out32, double* out64) noexcept {
    const float range32 = static_cast<float>(data_range);
    for (std::int64_t w = 0; w < width; ++w) {
        // A contiguous row uses the sample size as a compile-time step. Otherwise the step is the
        // source's stride, which may be zero or negative.
        const char* at = src + (Contiguous ? static_cast<std::ptrdiff_t>(sizeof(T)) : step) * w;
        const T sample = load_sample<T, Swap>(at);
        if constexpr (sizeof(T) == 1 && D == Division::float32 && Contiguous &&
                      !std::is_same_v<T, bool>) {
            // The table's very division, which the compiler can do for many samples at once.
            out32[w] = to_float(sample) / range32;
        } else if constexpr (sizeof(T) == 1) {
            // The bit pattern of the sample is the index: an int8 of -1 reads entry 255, where
            // byte_quotients puts the quotient of -1.
            const auto index = static_cast<std::uint8_t>(sample);
            if constexpr (D != Division::float64_to64) out32[w] = table.q32[index];
            if constexpr (D == Division::float64_to64) out64[w] = table.q64[index];
        } else if constexpr (D == Division::float32) {
            out32[w] = to_float(sample) / range32;
        } else {
            // Divided in float64 first; a float32 output is rounded from that quotient.
            const double scaled = to_double(sample) / data_range;
            if constexpr (D == Division::float64_to32) out32[w] = static_cast<float>(scaled);
            if constexpr (D == Division::float64_to64) out64[w] = scaled;
        }
    }
}

// The table of a one-byte sample type (unused for the others): the float64 quotient of each
// value, and the float32 one that the row loops would write for it.
ByteQuotients byte_quotients(SampleType type, double data_range, Division d) noexcept {
    ByteQuotients table{};
    if (type.size != 1) return table;
    for (int v = 0; v < 256; ++v) {
        double value;
        // Follows load_sample: every non-zero byte is true, so entries 1 to 255 are all equal.
        if (type.kind == SampleKind::boolean)
            value = v != 0 ? 1.0 : 0.0;
        else if (type.kind == SampleKind::signed_int)
            value = static_cast<std::int8_t>(static_cast<std::uint8_t>(v));
        else
            value = v;
        table.q64[v] = value / data_range;
        // Has to be the same division that scale_row does directly for contiguous bytes, or a
        // strided view of an image would give other values than a contiguous one.
        table.q32[v] = d == Division::float32
                           ? static_cast<float>(value) / static_cast<float>(data_range)
                           : static_cast<float>(table.q64[v]);
    }
    return table;
}

// Contiguous float32 and uint8 rows in the machine's byte order, the commonest: their float32
// division at the widest level the processor has, the same quotients as scale_row's.
void divide_float_row(const char* src, std::ptrdiff_t, std::int64_t width, double data_range,
                      const ByteQuotients&, float* out32, double*) noexcept {
    selected_pass_kernels().divisions.floats(src, width, static_cast<float>(data_range), out32);
}

void divide_byte_row(const char* src, std::ptrdiff_t, std::int64_t width, double data_range,
                     const ByteQuotients&, float* out32, double*) noexcept {
    selected_pass_kernels().divisions.bytes(reinterpret_cast<const std::uint8_t*>(src), width,
                                            static_cast<float>(data_range), out32);
}

template <typename T, bool Swap, Division D>
RowScaler pick_stride(bool contiguous) noexcept {
    if constexpr (D == Division::float32 && !Swap &&
                  (std::is_same_v<T, float> || std::is_same_v<T, std::uint8_t>)) {
        if (contiguous) return std::is_same_v<T, float> ? divide_float_row : divide_byte_row;
    }
    return contiguous ? scale_row<T, Swap, D, true> : scale_row<T, Swap, D, false>;
}

template <typename T, bool Swap>
RowScaler pick_division(Division d, bool contiguous) noexcept {
    using enum Division;
    switch (d) {
        case float32:
            // Wider integers, float64 and long double are not exact in float32, so no such loop is
            // built for them. They would leave the switch and take the float64 division;
            // division_for does not ask for float32 with these types.
            if constexpr (sizeof(T) <= 2 || std::is_same_v<T, float>)
                return pick_stride<T, Swap, float32>(contiguous);
            break;
        case float64_to32: return pick_stride<T, Swap, float64_to32>(contiguous);
        case float64_to64: return pick_stride<T, Swap, float64_to64>(contiguous);
    }
    return pick_stride<T, Swap, float64_to32>(contiguous);
}

// Calls visit.template operator()<T, Swap>() with the C++ type of the samples and whether
// their bytes are swapped.
template <typename Visit>
auto visit_sample_type(SampleType type, Visit&& visit) noexcept {
    // Both byte orders are compiled for each type and the choice is made here, once per picked
    // function.
    const auto with = [&]<typename T>() {
        return type.swapped ? visit.template operator()<T, true>()
                            : visit.template operator()<T, false>();
    };
    switch (type.kind) {
        case SampleKind::boolean: return with.template operator()<bool>();
        case SampleKind::signed_int:
            switch (type.size) {
                case 1: return with.template operator()<std::int8_t>();
                case 2: return with.template operator()<std::int16_t>();
                case 4: return with.template operator()<std::int32_t>();
                // Any size other than 1, 2 or 4 is read as 8 bytes, so the size must have been
                // checked before; the unsigned case does the same.
                default: return with.template operator()<std::int64_t>();
            }
        case SampleKind::unsigned_int:
            switch (type.size) {
                case 1: return with.template operator()<std::uint8_t>();
                case 2: return with.template operator()<std::uint16_t>();
                case 4: return with.template operator()<std::uint32_t>();
                default: return with.template operator()<std::uint64_t>();
            }
        case SampleKind::floating:
            switch (type.size) {
                case 2: return with.template operator()<Half>();
                case 4: return with.template operator()<float>();
                case 8: return with.template operator()<double>();
                // Sizes other than 2, 4 and 8 are taken as long double, under the same condition.
                default: return with.template operator()<long double>();
            }
    }
    return with.template operator()<double>();
}

RowScaler pick_row_scaler(SampleType type, Division d, bool contiguous) noexcept {
    return visit_sample_type(type, [&]<typename T, bool Swap>() {
        return pick_division<T, Swap>(d, contiguous);
    });
}

// The largest finite magnitude of a row's samples, 0 if it has none.
using RowPeak = double (*)(const char* src, std::ptrdiff_t step, std::int64_t width) noexcept;

// The same for native float32 and float64 rows in place, in partial peaks side by side so that
// the compares vectorise: a maximum is the same in any order.
template <typename T>
double lane_peak(const char* src, std::ptrdiff_t, std::int64_t width) noexcept {
    // Copied out, as the rows need not be aligned.
    const auto sample = [src](std::int64_t w) noexcept {
        T value;
        std::memcpy(&value, src + w * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
        return value;
    };
    constexpr std::int64_t lanes = 16;
    const T largest = std::numeric_limits<T>::max();
    T peaks[lanes] = {};
    std::int64_t w = 0;
    for (; w + lanes <= width; w += lanes)
        for (std::int64_t l = 0; l < lanes; ++l) {
            const T magnitude = std::fabs(sample(w + l));
            const T finite = magnitude <= largest ? magnitude : T(0);
            peaks[l] = finite > peaks[l] ? finite : peaks[l];
        }
    for (; w < width; ++w) {
        const T magnitude = std::fabs(sample(w));
        if (magnitude > peaks[0] && magnitude <= largest) peaks[0] = magnitude;
    }
    T peak = 0;
    for (const T p : peaks) peak = std::max(peak, p);
    return static_cast<double>(peak);
}

template <typename T, bool Swap, bool Contiguous>
double row_peak(const char* src, std::ptrdiff_t step, std::int64_t width) noexcept {
    double peak = 0.0;
    for (std::int64_t w = 0; w < width; ++w) {
        const char* at = src + (Contiguous ? static_cast<std::ptrdiff_t>(sizeof(T)) : step) * w;
        const double magnitude = std::fabs(to_double(load_sample<T, Swap>(at)));
        // A NaN fails the first comparison and an infinity the second, so neither can become the
        // peak.
        if (magnitude > peak && magnitude <= std::numeric_limits<double>::max()) peak = magnitude;
    }
    return peak;
}

RowPeak pick_row_peak(SampleType type, bool contiguous) noexcept {
    return visit_sample_type(type, [&]<typename T, bool Swap>() -> RowPeak {
        if constexpr (!Swap && (std::is_same_v<T, float> || std::is_same_v<T, double>))
            if (contiguous) return lane_peak<T>;
        return contiguous ? row_peak<T, Swap, true> : row_peak<T, Swap, false>;
    });
}

// The division for float32 output. Float64 output uses float64_to64 whatever the type.
Division division_for(SampleType type, double data_range) noexcept {
    return divides_in_float32(type, data_range) ? Division::float32 : Division::float64_to32;
}

// A row of a level's planes: float32 (the mean rounded once) or float64.
struct LevelRow {
    // Exactly one of the two is set by level_row; put tests row64 to tell which.
    float* row32;
    double* row64;

    void put(std::int64_t j, double mean) const noexcept {
        if (row64)
            row64[j] = mean;
        else
            row32[j] = static_cast<float>(mean);
    }
};

// The row of plane `plane`, row i, of level s (1 ..) of the batch.
LevelRow level_row(const PyramidBatch& batch, int s, std::int64_t plane, std::int64_t i) noexcept {
    const std::int64_t at = (plane * batch.height[s] + i) * batch.width[s];
    if (batch.out64[s - 1]) return {nullptr, batch.out64[s - 1] + at};
    return {batch.out32[s - 1] + at, nullptr};
}

#if defined(__x86_64__) || defined(__i386__)
bool has_prefetchw() noexcept {
    unsigned a, b, c, d;
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_PRFCHW) != 0;
}

const bool prefetchw = has_prefetchw();
#endif

// The levels' rows go to memory that the last call's other threads read, and each store would
// wait to take its line from their caches: at 15 threads the first level's stores took three
// times the CPU time of its arithmetic, one thread's a tenth. Asking for the lines a kilobyte
// ahead, to be written, lets many such waits overlap. A hint that never faults, so the address
// may lie past the row (it is formed as an integer, never as a pointer past the array).
constexpr std::uintptr_t write_ahead = 1024;
constexpr std::int64_t cache_line = 64;

template <typename L>
void fetch_for_writing(const L* at) noexcept {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(at) + write_ahead;
#if defined(__x86_64__) || defined(__i386__)
    // A read prefetch does not help; processors without PREFETCHW skip the hint.
    if (prefetchw) asm volatile("prefetchw (%0)" : : "r"(address));
#else
    __builtin_prefetch(reinterpret_cast<const void*>(address), 1);
#endif
}

// Level values per cache line.
template <typename L>
constexpr std::int64_t per_line = cache_line / static_cast<std::int64_t>(sizeof(L));

// Output columns of the block means per step, so that two rows of float64 quotients fit on
// the stack.
constexpr std::int64_t halve_block = 256;

// The means of the pairs of columns 2 j, 2 j + 1 of rows a and b, j < pairs, into out64 and the
// level row of element type L. No index is clamped, so that the compiler can do many at once.
template <typename L>
void pair_means(const double* a, const double* b, std::int64_t pairs, double* out64,
                L* level) noexcept {
    for (std::int64_t j0 = 0; j0 < pairs; j0 += per_line<L>) {
        fetch_for_writing(level + j0);
        const std::int64_t j1 = std::min(pairs, j0 + per_line<L>);
        for (std::int64_t j = j0; j < j1; ++j) {
            const double mean = (((a[2 * j] + a[2 * j + 1]) + b[2 * j]) + b[2 * j + 1]) * 0.25;
            out64[j] = mean;
            level[j] = static_cast<L>(mean);
        }
    }
}

// Means j0 .. j0 + pairs - 1 of the level row from a and b (which start at column 2 j0), and
// then, if `odd_last`, the mean of their last column c = 2 (j0 + pairs) paired with itself.
void block_means(const double* a, const double* b, std::int64_t j0, std::int64_t pairs,
                 bool odd_last, double* out64, LevelRow out) noexcept {
    if (out.row64)
        pair_means(a, b, pairs, out64, out.row64 + j0);
    else
        pair_means(a, b, pairs, out64, out.row32 + j0);
    if (odd_last) {
        const std::int64_t c = 2 * pairs;
        const double mean = (((a[c] + a[c]) + b[c]) + b[c]) * 0.25;
        out64[pairs] = mean;
        out.put(j0 + pairs, mean);
    }
}

// Output row i of the batch: the block means of source rows top and bottom (the same row for
// an odd last row), the quotients formed block by block.
void halve_row(const char* top, const char* bottom, std::ptrdiff_t step, std::int64_t width,
               RowScaler quotients, double data_range, const ByteQuotients& table, double* out64,
               LevelRow out) noexcept {
    double a[2 * halve_block];
    double b[2 * halve_block];
    const std::int64_t out_w = (width + 1) / 2;
    for (std::int64_t j0 = 0; j0 < out_w; j0 += halve_block) {
        const std::int64_t j1 = std::min(out_w, j0 + halve_block);
        const std::int64_t c0 = 2 * j0;
        const std::int64_t count = std::min(width, 2 * j1) - c0;
        quotients(top + c0 * step, step, count, data_range, table, nullptr, a);
        quotients(bottom + c0 * step, step, count, data_range, table, nullptr, b);
        block_means(a, b, j0, count / 2, count % 2 != 0, out64 + j0, out);
    }
}

// GCC's vector form of table lookups moves every index out of a vector register one by one
// and took twice as long as the plain loop.
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_LOOKUPS [[gnu::optimize("no-tree-vectorize")]]
#else
#define SCALAR_LOOKUPS
#endif

// The means of the pairs of one-byte samples 2 j, 2 j + 1 of rows a and b, j < pairs, each
// sample's quotient taken from the table as it is read: the same sums as pair_means of the
// rows of quotients, without writing and reading those rows. Contiguous rows are read eight
// samples at a time and split in the registers.
template <bool Contiguous, typename L>
SCALAR_LOOKUPS void byte_pair_means(const unsigned char* a, const unsigned char* b,
                                    std::ptrdiff_t step, std::int64_t pairs, const double* q,
                                    double* out64, L* level) noexcept {
    const std::ptrdiff_t s = Contiguous ? 1 : step;
    std::int64_t j = 0;
    if constexpr (Contiguous) {
        for (; j + 4 <= pairs; j += 4) {
            if (j % per_line<L> == 0) fetch_for_writing(level + j);
            std::uint64_t ra, rb;
            std::memcpy(&ra, a + 2 * j, sizeof ra);
            std::memcpy(&rb, b + 2 * j, sizeof rb);
            for (int k = 0; k < 4; ++k, ra >>= 16, rb >>= 16) {
                const double mean =
                    (((q[ra & 0xFF] + q[(ra >> 8) & 0xFF]) + q[rb & 0xFF]) + q[(rb >> 8) & 0xFF]) *
                    0.25;
                out64[j + k] = mean;
                level[j + k] = static_cast<L>(mean);
            }
        }
    }
    for (; j < pairs; ++j) {
        const std::ptrdiff_t c = 2 * j * s;
        const double mean = (((q[a[c]] + q[a[c + s]]) + q[b[c]]) + q[b[c + s]]) * 0.25;
        out64[j] = mean;
        level[j] = static_cast<L>(mean);
    }
}

template <bool Contiguous>
void byte_block_means(const unsigned char* a, const unsigned char* b, std::ptrdiff_t step,
                      std::int64_t pairs, const double* q, double* out64, LevelRow out) noexcept {
    if (out.row64)
        byte_pair_means<Contiguous>(a, b, step, pairs, q, out64, out.row64);
    else
        byte_pair_means<Contiguous>(a, b, step, pairs, q, out64, out.row32);
}

// halve_row for one-byte samples, whose quotients are the table's.
void halve_byte_row(const char* top, const char* bottom, std::ptrdiff_t step, std::int64_t width,
                    const ByteQuotients& table, double* out64, LevelRow out) noexcept {
    const auto* a = reinterpret_cast<const unsigned char*>(top);
    const auto* b = reinterpret_cast<const unsigned char*>(bottom);
    const std::int64_t pairs = width / 2;
    // The eight samples of a word in memory order from its low byte up.
    if (step == 1 && std::endian::native == std::endian::little)
        byte_block_means<true>(a, b, step, pairs, table.q64, out64, out);
    else
        byte_block_means<false>(a, b, step, pairs, table.q64, out64, out);
    if (width % 2 != 0) {
        const std::ptrdiff_t c = 2 * pairs * step;
        const double qa = table.q64[a[c]], qb = table.q64[b[c]];
        const double mean = (((qa + qa) + qb) + qb) * 0.25;
        out64[pairs] = mean;
        out.put(pairs, mean);
    }
}

// The block means of float64 rows a and b (the same row for an odd last row) of `width`
// values; an odd last column is paired with itself.
void mean_row(const double* a, const double* b, std::int64_t width, double* out64,
              LevelRow out) noexcept {
    block_means(a, b, 0, width / 2, width % 2 != 0, out64, out);
}

// x / 1 is x for every float32 or float64 (a signalling NaN would come out quiet, which no
// later operation tells apart: each quiets it anyway), so such rows are read where they are.
bool reads_in_place(SampleType type, int size, std::ptrdiff_t step, double data_range) noexcept {
    // The bytes must already be what the caller wants: same type and size, native order, no gaps
    // between samples and nothing to divide.
    return type.kind == SampleKind::floating && type.size == size && !type.swapped &&
           step == type.size && data_range == 1.0;
}

// Index i of a side of n samples reflected about its edges, for -n <= i < 2 n.
std::int64_t reflect(std::int64_t i, std::int64_t n) noexcept {
    // The edge sample is repeated: with n = 4, index -1 gives 0, 4 gives 3 and 7 gives 0.
    if (i < 0) return -i - 1;
    if (i >= n) return 2 * n - 1 - i;
    return i;
}

}  // namespace

std::int64_t SourceImages::planes() const noexcept {
    std::int64_t n = 1;
    // The last two axes are height and width. With just those two the product is empty and there
    // is one plane; a leading extent of 0 gives none.
    for (int axis = 0; axis < ndim - 2; ++axis) n *= shape[axis];
    return n;
}

const char* SourceImages::row(std::int64_t p, std::int64_t h) const noexcept {
    std::ptrdiff_t offset = h * strides[ndim - 2];
    // Splits p into one index per leading axis, the last varying fastest. With leading extents 2
    // and 3, plane 4 has the indices 1 and 1. An extent of 0 would divide by zero, so no row may
    // be asked for when there are no planes.
    for (int axis = ndim - 3; axis >= 0; --axis) {
        offset += (p % shape[axis]) * strides[axis];
        p /= shape[axis];
    }
    return data + offset;
}

bool divides_in_float32(SampleType type, double data_range) noexcept {
    const bool exact_samples = type.kind == SampleKind::boolean ||
                               (type.kind != SampleKind::floating && type.size <= 2) ||
                               (type.kind == SampleKind::floating && type.size <= 4);
    // The data range must survive the trip through float32: 255 does, 0.1 does not. With both
    // operands exact, the float32 division rounds once.
    return exact_samples && static_cast<double>(static_cast<float>(data_range)) == data_range;
}

// Keeps a pointer to source, whose strides and type must not change afterwards, as the scalers and
// the table are chosen here. step_ is used by the initialisers after it, so it must stay declared
// before those members.
RowConverter::RowConverter(const SourceImages& source, double data_range,
                           std::int64_t border) noexcept
    : source_(&source),
      data_range_(data_range),
      border_(border),
      step_(source.strides[source.ndim - 1]),
      in_place32_(reads_in_place(source.type, 4, step_, data_range)),
      in_place64_(reads_in_place(source.type, 8, step_, data_range)),
      scale32_(pick_row_scaler(source.type, division_for(source.type, data_range),
                               step_ == source.type.size)),
      scale64_(pick_row_scaler(source.type, Division::float64_to64, step_ == source.type.size)),
      table_(byte_quotients(source.type, data_range, division_for(source.type, data_range))) {}

// Takes source coordinates, without the border; row below does the translation. Rows that need no
// division are copied as bytes.
template <typename T>
void RowConverter::write(std::int64_t p, std::int64_t h, std::int64_t col0, std::int64_t count,
                         T* out) const noexcept {
    const char* first = source_->row(p, h) + col0 * step_;
    if constexpr (std::is_same_v<T, float>) {
        if (in_place32_)
            std::memcpy(out, first, static_cast<std::size_t>(count) * sizeof(T));
        else
            scale32_(first, step_, count, data_range_, table_, out, nullptr);
    } else {
        if (in_place64_)
            std::memcpy(out, first, static_cast<std::size_t>(count) * sizeof(T));
        else
            scale64_(first, step_, count, data_range_, table_, nullptr, out);
    }
}

template <typename T>
const T* RowConverter::row(std::int64_t p, std::int64_t h, std::int64_t col0, std::int64_t count,
                           T* buffer) const noexcept {
    // Without a border the result may be the source's own memory, with the buffer left untouched,
    // so callers must read through the returned pointer.
    if (border_ == 0) {
        const bool in_place = std::is_same_v<T, float> ? in_place32_ : in_place64_;
        if (in_place) return reinterpret_cast<const T*>(source_->row(p, h) + col0 * step_);
        write(p, h, col0, count, buffer);
        return buffer;
    }
    // The columns left of the source, those within it in one piece, those right of it.
    const std::int64_t width = source_->width(), end = col0 + count;
    // Padded row h is source row h - border, reflected. The border must not exceed either side of
    // the image.
    const std::int64_t source_row = reflect(h - border_, source_->height());
    std::int64_t c = col0;
    // Border columns are converted one at a time. With a border of 2 and a width of 5, the nine
    // padded columns come from 1 0, then 0 to 4 in one call, then 4 3.
    for (; c < end && c < border_; ++c)
        write(p, source_row, reflect(c - border_, width), 1, buffer + (c - col0));
    const std::int64_t inside_end = std::min(end, border_ + width);
    // False when the requested columns lie wholly in the border, which leaves nothing to convert
    // in one piece.
    if (c < inside_end) {
        write(p, source_row, c - border_, inside_end - c, buffer + (c - col0));
        c = inside_end;
    }
    for (; c < end; ++c) write(p, source_row, reflect(c - border_, width), 1, buffer + (c - col0));
    return buffer;
}

// The template is defined in this source file, so both precisions are instantiated here for
// callers elsewhere to link to.
template const float* RowConverter::row(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                        float*) const noexcept;
template const double* RowConverter::row(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                         double*) const noexcept;

// Only hints to the processor, one per 64 bytes; the arguments 0 and 3 ask for a read and for
// keeping the data in the caches.
void fetch_bytes(const void* first, std::int64_t bytes) noexcept {
    constexpr std::int64_t line = 64;
    for (std::int64_t k = 0; k < bytes; k += line)
        __builtin_prefetch(static_cast<const char*>(first) + k, 0, 3);
}

void RowConverter::fetch_row(std::int64_t p, std::int64_t h, std::int64_t col0,
                             std::int64_t count) const noexcept {
    // Does nothing for bordered or strided rows, whose samples are not the plain byte range that
    // is fetched here.
    if (border_ == 0 && step_ == source_->type.size) fetch_bytes(source_->row(p, h) + col0 * step_, count * step_);
}

double peak_magnitude(const SourceImages& source, std::int64_t first_row,
                      std::int64_t rows) noexcept {
    const std::ptrdiff_t step = source.strides[source.ndim - 1];
    const RowPeak peak_of = pick_row_peak(source.type, step == source.type.size);
    double peak = 0.0;
    // Rows are numbered through all planes: with a height of 100, row 250 is row 50 of plane 2. A
    // caller can therefore split the rows into ranges and take the largest of the results.
    for (std::int64_t i = first_row; i < first_row + rows; ++i)
        peak = std::max(peak, peak_of(source.row(i / source.height(), i % source.height()), step,
                                      source.width()));
    return peak;
}

void halve_blocks(const SourceImages& source, const PyramidBatch& batch, double data_range,
                  double* scratch, std::int64_t first, std::int64_t count) noexcept {
    const std::ptrdiff_t step = source.strides[source.ndim - 1];
    const RowScaler quotients =
        pick_row_scaler(source.type, Division::float64_to64, step == source.type.size);
    const ByteQuotients table = byte_quotients(source.type, data_range, Division::float64_to64);
    const std::int64_t buffer = batch.block_rows / 2 * batch.width[1];
    double* before = scratch;
    double* after = scratch + buffer;
    for (std::int64_t b = first; b < first + count; ++b) {
        const std::int64_t plane = b / batch.blocks_per_plane;
        const std::int64_t top = (b % batch.blocks_per_plane) * batch.block_rows;
        // Level 1 from the source rows of the block.
        std::int64_t first_row = top / 2;
        std::int64_t last_row = std::min(batch.height[1], (top + batch.block_rows) / 2);
        for (std::int64_t i = first_row; i < last_row; ++i) {
            const std::int64_t r0 = 2 * i;
            const std::int64_t r1 = std::min(r0 + 1, batch.height[0] - 1);
            const char* top_row = source.row(batch.first_plane + plane, r0);
            const char* bottom_row = source.row(batch.first_plane + plane, r1);
            double* out64 = before + (i - first_row) * batch.width[1];
            const LevelRow out = level_row(batch, 1, plane, i);
            if (source.type.size == 1)
                halve_byte_row(top_row, bottom_row, step, batch.width[0], table, out64, out);
            else
                halve_row(top_row, bottom_row, step, batch.width[0], quotients, data_range,
                          table, out64, out);
        }
        // Each further level from the block's rows of the one before.
        for (int s = 2; s <= batch.levels; ++s) {
            const std::int64_t prev_first = first_row, prev_w = batch.width[s - 1];
            first_row = top >> s;
            last_row = std::min(batch.height[s], (top + batch.block_rows) >> s);
            for (std::int64_t i = first_row; i < last_row; ++i) {
                const std::int64_t r0 = 2 * i;
                const std::int64_t r1 = std::min(r0 + 1, batch.height[s - 1] - 1);
                mean_row(before + (r0 - prev_first) * prev_w, before + (r1 - prev_first) * prev_w,
                         prev_w, after + (i - first_row) * batch.width[s],
                         level_row(batch, s, plane, i));
            }
            std::swap(before, after);
        }
    }
}

namespace {

// Columns read into each buffer at once: both rows' chunks stay in the first-level cache.
constexpr std::int64_t error_chunk = 256;

bool is_exact(SampleType type) noexcept {
    return type.kind == SampleKind::boolean ||
           (type.kind != SampleKind::floating && type.size <= 4);
}

// Samples of a row into integers (exact types only) or float64, whichever the sum takes.
using IntLoader = void (*)(const char* src, std::ptrdiff_t step, std::int64_t count,
                           std::int64_t* out) noexcept;
using RealLoader = void (*)(const char* src, std::ptrdiff_t step, std::int64_t count,
                            double* out) noexcept;

template <typename T, bool Swap>
void load_ints(const char* src, std::ptrdiff_t step, std::int64_t count,
               std::int64_t* out) noexcept {
    for (std::int64_t w = 0; w < count; ++w)
        out[w] = static_cast<std::int64_t>(load_sample<T, Swap>(src + step * w));
}

template <typename T, bool Swap>
void load_reals(const char* src, std::ptrdiff_t step, std::int64_t count, double* out) noexcept {
    for (std::int64_t w = 0; w < count; ++w)
        out[w] = to_double(load_sample<T, Swap>(src + step * w));
}

IntLoader pick_int_loader(SampleType type) noexcept {
    return visit_sample_type(type, [&]<typename T, bool Swap>() -> IntLoader {
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 4)
            return load_ints<T, Swap>;
        else
            return nullptr;
    });
}

RealLoader pick_real_loader(SampleType type) noexcept {
    return visit_sample_type(type, [&]<typename T, bool Swap>() -> RealLoader {
        return load_reals<T, Swap>;
    });
}

// Differences of samples of at most two bytes square below 2**34: a chunk's squares add up in
// 64 bits. Wider ones need the 128-bit products.
ExactSum exact_chunk(const std::int64_t* a, const std::int64_t* b, std::int64_t count,
                     bool narrow) noexcept {
    if (narrow) {
        std::uint64_t sum = 0;
        for (std::int64_t w = 0; w < count; ++w) {
            const std::int64_t d = a[w] - b[w];
            sum += static_cast<std::uint64_t>(d * d);
        }
        return sum;
    }
    ExactSum sum = 0;
    for (std::int64_t w = 0; w < count; ++w) {
        const std::int64_t d = a[w] - b[w];
        const auto magnitude = static_cast<std::uint64_t>(d < 0 ? -d : d);
        sum += static_cast<ExactSum>(magnitude) * magnitude;
    }
    return sum;
}

// Both rows adjacent native samples of one integer type of at most two bytes: the squares
// straight from the rows. Those of one-byte samples are below 2**16 and a chunk's 256 of them
// add up in 32 bits; those of two-byte ones need 64 bits.
template <typename T>
std::uint64_t direct_chunk(const char* x_row, const char* y_row, std::int64_t count) noexcept {
    using Acc = std::conditional_t<sizeof(T) == 1, std::uint32_t, std::uint64_t>;
    using Product = std::conditional_t<sizeof(T) == 1, std::int32_t, std::int64_t>;
    Acc sum = 0;
    for (std::int64_t w = 0; w < count; ++w) {
        T a, b;
        std::memcpy(&a, x_row + w * std::int64_t{sizeof(T)}, sizeof(T));
        std::memcpy(&b, y_row + w * std::int64_t{sizeof(T)}, sizeof(T));
        const std::int32_t d = std::int32_t{a} - std::int32_t{b};
        sum += static_cast<Acc>(static_cast<Product>(d) * d);
    }
    return sum;
}

using DirectChunk = std::uint64_t (*)(const char*, const char*, std::int64_t) noexcept;

DirectChunk pick_direct_chunk(const SourceImages& x, const SourceImages& y) noexcept {
    const SampleType t = x.type;
    const bool same = t.kind == y.type.kind && t.size == y.type.size && !t.swapped &&
                      !y.type.swapped && t.kind != SampleKind::floating &&
                      t.kind != SampleKind::boolean && t.size <= 2;
    if (!same || x.strides[x.ndim - 1] != t.size || y.strides[y.ndim - 1] != t.size)
        return nullptr;
    const bool is_signed = t.kind == SampleKind::signed_int;
    if (t.size == 1) return is_signed ? direct_chunk<std::int8_t> : direct_chunk<std::uint8_t>;
    return is_signed ? direct_chunk<std::int16_t> : direct_chunk<std::uint16_t>;
}

}  // namespace

bool sums_exactly(SampleType x, SampleType y) noexcept { return is_exact(x) && is_exact(y); }

void squared_errors(const SourceImages& x, const SourceImages& y, std::int64_t first_row,
                    std::int64_t rows, bool squares32, ErrorSum* out) noexcept {
    const std::ptrdiff_t x_step = x.strides[x.ndim - 1], y_step = y.strides[y.ndim - 1];
    const std::int64_t height = x.height(), width = x.width();
    const bool exact = sums_exactly(x.type, y.type);
    const bool narrow = x.type.size <= 2 && y.type.size <= 2;
    const IntLoader x_ints = pick_int_loader(x.type), y_ints = pick_int_loader(y.type);
    const RealLoader x_reals = pick_real_loader(x.type), y_reals = pick_real_loader(y.type);
    const DirectChunk direct = pick_direct_chunk(x, y);
    std::int64_t a_int[error_chunk], b_int[error_chunk];
    double a_real[error_chunk], b_real[error_chunk];
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::int64_t p = (first_row + i) / height, h = (first_row + i) % height;
        const char* x_row = x.row(p, h);
        const char* y_row = y.row(p, h);
        ErrorSum sum{0, 0.0};
        for (std::int64_t col0 = 0; col0 < width; col0 += error_chunk) {
            const std::int64_t count = std::min(error_chunk, width - col0);
            if (direct) {
                sum.exact += direct(x_row + x_step * col0, y_row + y_step * col0, count);
            } else if (exact) {
                x_ints(x_row + x_step * col0, x_step, count, a_int);
                y_ints(y_row + y_step * col0, y_step, count, b_int);
                sum.exact += exact_chunk(a_int, b_int, count, narrow);
            } else {
                x_reals(x_row + x_step * col0, x_step, count, a_real);
                y_reals(y_row + y_step * col0, y_step, count, b_real);
                if (squares32)
                    for (std::int64_t w = 0; w < count; ++w) {
                        const float d =
                            static_cast<float>(a_real[w]) - static_cast<float>(b_real[w]);
                        sum.real += static_cast<double>(d * d);
                    }
                else
                    for (std::int64_t w = 0; w < count; ++w) {
                        const double d = a_real[w] - b_real[w];
                        sum.real += d * d;
                    }
            }
        }
        out[i] = sum;
    }
}

}  // namespace korvane
