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

// A batch of planes (n, rows, width), C-contiguous, as float32 and/or float64 (null when not
// wanted), and the units it receives.
struct PlaneBatch {
    float* out32;
    double* out64;
    std::int64_t n;
    std::int64_t rows;
    std::int64_t width;
    Units units;
};

// Whether samples of this type divided by `data_range` can be rounded to float32 straight from
// one float32 division: true when both are exact in float32, where that division gives the same
// bits as the float64 division rounded to float32.
bool divides_in_float32(SampleType type, double data_range) noexcept;

// batch = sample / data_range: in float64, rounded once to float32 for out32, or as one float32
// division where `divides_in_float32` says so and only out32 is wanted. One OpenMP parallel
// region over the rows of the batch, requested with `num_threads` members.
void scale_planes(const SourceImages& source, const PlaneBatch& batch, double data_range,
                  int num_threads) noexcept;

// The 2x2 block means of the planes sample / data_range (the quotient in float64, as in
// scale_planes): ((a + b) + c) + d, times 0.25, in float64, rounded once to float32 for out32;
// an odd last row or column is paired with itself. Batch row r of a unit averages source rows
// 2r and 2r + 1 and its width is ceil(width / 2). One OpenMP parallel region over the rows of
// the batch.
void halve_planes(const SourceImages& source, const PlaneBatch& batch, double data_range,
                  int num_threads) noexcept;

// The largest finite magnitude among the samples (NaNs and infinities left out), 0 if none is
// finite; one OpenMP parallel region over the rows of all planes. Exact whatever the team.
double peak_magnitude(const SourceImages& source, int num_threads) noexcept;

}  // namespace korvane
