// Images of any real sample type to the float32 rows the passes read, and MS-SSIM's 2x2 block
// means. Plain pointers, extents and byte strides only: nothing here touches the Python API or
// starts a thread, so any thread may run it with the interpreter lock released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

// Starts fetching the cache lines of `bytes` bytes from `first` into the caches.
void fetch_bytes(const void* first, std::int64_t bytes) noexcept;

enum class SampleKind : std::uint8_t { boolean, signed_int, unsigned_int, floating };

// One sample of the source: its kind, its size in bytes (a floating-point sample of 16 bytes
// is the x87 extended type) and whether its bytes are in the reverse of the machine's order.
struct SampleType {
    SampleKind kind;
    int size;
    bool swapped;
};

inline constexpr int max_source_axes = 64;

// An array of images (..., H, W) with any strides: planes are numbered in row-major order of
// the leading axes.
struct SourceImages {
    const char* data;
    SampleType type;
    int ndim;
    std::int64_t shape[max_source_axes];
    std::ptrdiff_t strides[max_source_axes];

    std::int64_t height() const noexcept { return shape[ndim - 2]; }
    std::int64_t width() const noexcept { return shape[ndim - 1]; }
    std::int64_t planes() const noexcept;
    // The first sample of row `h` of plane `p`.
    const char* row(std::int64_t p, std::int64_t h) const noexcept;
};

// Whether samples of this type divided by `data_range` can be rounded to float32 straight from
// one float32 division: true when both are exact in float32, where that division gives the same
// bits as the float64 division rounded to float32.
bool divides_in_float32(SampleType type, double data_range) noexcept;

// The quotients of all 256 values of a one-byte sample type, each the very division the row
// loops make: a table lookup then replaces a division per sample.
struct ByteQuotients {
    float q32[256];
    double q64[256];
};

// Writes `width` samples from `src`, `step` bytes apart, divided by the data range, to out32
// (float32) or out64 (float64), as the converter that picked it says.
using RowScaler = void (*)(const char* src, std::ptrdiff_t step, std::int64_t width,
                           double data_range, const ByteQuotients& table, float* out32,
                           double* out64) noexcept;

// The rows of one source divided by the data range. For the float32 passes: the float64
// division rounded once to float32, or one float32 division where `divides_in_float32` says so
// (the same bits), or for one-byte samples the same quotients from a table; for the float64
// passes the float64 division. With a border of b samples the rows are those of the source
// reflected about its edges (row -1 is row 0, row -2 row 1, ...; likewise the columns), b more
// on each side, b at most the source's height and width.
class RowConverter {
public:
    RowConverter(const SourceImages& source, double data_range,
                 std::int64_t border = 0) noexcept;

    // Samples [h, col0 .. col0 + count - 1] of plane p / data_range, as float or double: the
    // source's own samples where that division changes no value (native, adjacent, a data
    // range of 1, no border), or else the quotients, written to `buffer`.
    template <typename T>
    const T* row(std::int64_t p, std::int64_t h, std::int64_t col0, std::int64_t count,
                 T* buffer) const noexcept;

    // Starts fetching the source samples of those columns into the caches, if they are
    // adjacent.
    void fetch_row(std::int64_t p, std::int64_t h, std::int64_t col0,
                   std::int64_t count) const noexcept;

private:
    // The quotients of source samples [h, col0 .. col0 + count - 1] of plane p in `out`.
    template <typename T>
    void write(std::int64_t p, std::int64_t h, std::int64_t col0, std::int64_t count,
               T* out) const noexcept;

    const SourceImages* source_;
    double data_range_;
    std::int64_t border_;
    std::ptrdiff_t step_;
    bool in_place32_;
    bool in_place64_;
    RowScaler scale32_;
    RowScaler scale64_;
    ByteQuotients table_;
};

inline constexpr int max_pyramid_levels = 16;

// The coarser scales of MS-SSIM: level s (1 .. levels) holds float32 planes (planes, height[s],
// width[s]), or float64 ones where out64[s - 1] is set, with height[s] = ceil(height[s - 1] / 2) from the source's height (likewise the
// widths), its values the 2x2 block means in float64 of level s - 1, level 0 being the source
// divided by the data range. The levels hold the source planes from first_plane on. Block b
// holds rows (b % blocks_per_plane) * block_rows onwards of level plane b / blocks_per_plane,
// and block_rows is a multiple of 2**levels, so that every level's rows of a block come from
// the block's rows of the level before.
struct PyramidBatch {
    int levels;
    std::int64_t first_plane;
    float* out32[max_pyramid_levels];
    double* out64[max_pyramid_levels];
    std::int64_t height[max_pyramid_levels + 1];
    std::int64_t width[max_pyramid_levels + 1];
    std::int64_t blocks_per_plane;
    std::int64_t block_rows;
};

// The float64 rows of one block's first and following levels: two buffers of block_rows / 2
// rows of width[1] values each.
inline std::int64_t pyramid_scratch_values(const PyramidBatch& batch) noexcept {
    return 2 * (batch.block_rows / 2) * batch.width[1];
}

// Every level of the blocks first .. first + count - 1 of `batch`, the float64 values of a
// block kept in `scratch` (pyramid_scratch_values of them), only the levels' planes written
// out. Every value comes from its block alone.
void halve_blocks(const SourceImages& source, const PyramidBatch& batch, double data_range,
                  double* scratch, std::int64_t first, std::int64_t count) noexcept;

// The largest finite magnitude among the samples of rows first_row .. first_row + rows - 1 of
// all planes, counted plane after plane (NaNs and infinities left out), 0 if none is finite.
double peak_magnitude(const SourceImages& source, std::int64_t first_row,
                      std::int64_t rows) noexcept;

// The sum of the squared differences of one pair of rows. Integers of up to four bytes (and
// bools) square exactly and are added exactly, in `exact`; other samples are widened to
// float64, and the squares of their float64 differences added in column order, in `real`.
__extension__ using ExactSum = unsigned __int128;
struct ErrorSum {
    ExactSum exact;
    double real;
};

// Whether the squared differences of samples of these types are summed exactly.
bool sums_exactly(SampleType x, SampleType y) noexcept;

// One sum per row pair for rows first_row .. first_row + rows - 1 of all planes of x and y
// (of the same shape), counted plane after plane, into out[0 .. rows - 1]. With `squares32`
// (for samples that float32 holds exactly) the differences and their squares of the float64
// sums are float32 ones.
void squared_errors(const SourceImages& x, const SourceImages& y, std::int64_t first_row,
                    std::int64_t rows, bool squares32, ErrorSum* out) noexcept;

}  // namespace korvane
