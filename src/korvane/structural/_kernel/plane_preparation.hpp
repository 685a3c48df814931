// Images of any real sample type to the planes the kernel reads, and MS-SSIM's 2x2 block
// means. Plain pointers, extents and byte strides only: nothing here touches the Python API,
// so it runs with the interpreter lock released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plane_units.hpp"

namespace korvane {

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

// A batch of float32 planes (n, rows, width), C-contiguous, and the units it receives.
struct PlaneBatch {
    float* out32;
    std::int64_t n;
    std::int64_t rows;
    std::int64_t width;
    Units units;
};

// Whether samples of this type divided by `data_range` can be rounded to float32 straight from
// one float32 division: true when both are exact in float32, where that division gives the same
// bits as the float64 division rounded to float32.
bool divides_in_float32(SampleType type, double data_range) noexcept;

// batch = sample / data_range: the float64 division rounded once to float32, or one float32
// division where `divides_in_float32` says so (the same bits). One OpenMP parallel region over
// the rows of the batch, requested with `num_threads` members.
void scale_planes(const SourceImages& source, const PlaneBatch& batch, double data_range,
                  int num_threads) noexcept;

inline constexpr int max_pyramid_levels = 16;

// The coarser scales of MS-SSIM: level s (1 .. levels) holds float32 planes (planes, height[s],
// width[s]) with height[s] = ceil(height[s - 1] / 2) from the source's height (likewise the
// widths), its values the 2x2 block means in float64 of level s - 1, level 0 being the source
// divided by the data range. The levels hold the source planes from first_plane on; a call
// computes `count` blocks of source rows from `first_block` on: block b holds rows
// (b % blocks_per_plane) * block_rows onwards of their plane b / blocks_per_plane (counted
// from first_plane), and block_rows is a multiple of 2**levels, so that every level's rows of
// a block come from the block's rows of the level before.
struct PyramidBatch {
    int levels;
    std::int64_t first_plane;
    float* out32[max_pyramid_levels];
    std::int64_t height[max_pyramid_levels + 1];
    std::int64_t width[max_pyramid_levels + 1];
    std::int64_t first_block;
    std::int64_t count;
    std::int64_t blocks_per_plane;
    std::int64_t block_rows;
};

// The float64 rows of one block's first and following levels, per team member: two buffers of
// block_rows / 2 rows of width[1] values each.
inline std::int64_t pyramid_scratch_values(const PyramidBatch& batch) noexcept {
    return 2 * (batch.block_rows / 2) * batch.width[1];
}

// Every level of the blocks of `batch`, the float64 values of a block kept in `scratch` (team
// members times pyramid_scratch_values), only the float32 planes written out. One OpenMP
// parallel region over the blocks, requested with at most `team` members.
void halve_pyramid(const SourceImages& source, const PyramidBatch& batch, double data_range,
                   double* scratch, int team) noexcept;

// The largest finite magnitude among the samples (NaNs and infinities left out), 0 if none is
// finite; one OpenMP parallel region over the rows of all planes. Exact whatever the team.
double peak_magnitude(const SourceImages& source, int num_threads) noexcept;

}  // namespace korvane
