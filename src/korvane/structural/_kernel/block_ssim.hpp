// FFmpeg's `ssim` filter's SSIM of each plane, built from its description and checked against
// its output: 8x8 windows on a 4-pixel grid, each from the exact integer sums of its four 4x4
// blocks (a border of fewer than 4 rows or columns left out), the mean over the windows. Rows of
// windows are cut into bands on the pool; each row of windows is added in column order and the
// rows in row order, so a plane's value is the same for every thread count and cut.
// Python-free.
#pragma once

#include <cstdint>

#include "plane_preparation.hpp"
#include "ssim_engine.hpp"
#include "task_pool.hpp"

namespace korvane {

// Two batches of integer images (..., H, W) of the same shape, of one or two bytes a sample
// (bools, int8, uint8, int16, uint16, either byte order), at least 8x8 pixels.
struct BlockComparison {
    const SourceImages* x;
    const SourceImages* y;
    double c1;  // against the sums of a window: 64 (k1 L)**2
    double c2;  // 64 * 63 (k2 L)**2
    // FFmpeg's 8-bit path: the last column of windows counts as 1 when a row has 4 k + 1.
    bool last_column_quirk;
    int threads;  // at most this many threads; 0: every core this process may use
    std::int64_t band_rows = 0;  // rows of windows per task; 0: the engine's choice
};

// Where the squared differences of the same samples go, if asked for: per image of
// `image_planes` consecutive planes, the sums of squared_error_sums, bit for bit.
struct ErrorOutput {
    std::int64_t image_planes;
    double* sums;
};

// Per plane p: values[p], the mean over its windows of
// ((2 s1 s2 + c1) (2 (64 s12 - s1 s2) + c2)) / ((s1 s1 + s2 s2 + c1) (64 ss - s1 s1 - s2 s2 + c2))
// in float64, from the window's integer sums s1, s2 of x and y, ss of x x + y y and s12 of x y.
// With `errors`, also the squared-error sums, each sample read once for both.
Outcome block_ssim(const BlockComparison& c, double* values, const ErrorOutput* errors,
                   StopCheck& check);

}  // namespace korvane
