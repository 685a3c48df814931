// The engine behind the API: one call compares two batches of images of any real sample type,
// layout and byte order, cut into tasks (whole small planes, bands of output rows of tall
// ones, the blocks and scales of MS-SSIM) that the process's pool runs. Every value is the
// kernel's own bit for bit: a row's sums do not depend on who computes them, and a plane's sums
// are its rows' sums added in row order. Python-free.
#pragma once

#include <cstdint>

#include "plane_preparation.hpp"
#include "task_pool.hpp"

namespace korvane {

class RowErrors;

// How a comparison is cut; 0 leaves the choice to the engine. No choice changes a value.
struct Cut {
    std::int64_t band_rows = 0;        // output rows per band of a plane
    std::int64_t planes_per_task = 0;  // whole planes per task (when not in bands)
    std::int64_t tile_columns = 0;     // output columns per tile of a band
    std::int64_t step_rows = 0;        // output rows per step down a tile
    std::int64_t group_planes = 0;     // MS-SSIM: planes whose coarser scales are held at once
};

// Two batches of images (..., H, W) of the same shape, compared under one window: in float32
// with `kernel`, or in float64 (every value of the passes, from the division by the data range
// on) with `kernel64` where that is set.
struct Comparison {
    const SourceImages* x;
    const SourceImages* y;
    double data_range;
    const float* kernel;
    const double* kernel64;
    std::int64_t taps;
    double c1;  // rounded to float32 for the float32 passes
    double c2;
    int threads;  // at most this many threads; 0: every core this process may use
    Cut cut;
    // SSIM: the images reflected about their edges by this many samples on every side, at most
    // their height and width (with taps = 2 border + 1, one output pixel per input pixel).
    std::int64_t border = 0;
};

enum class Outcome { done, stopped, out_of_memory };

// Per plane p of the batch: sums[p] the sum of lum * cs, sums[n + p] the sum of cs, over the
// valid window positions. With `maps` (float for the float32 passes, double for the float64
// ones), also every position's lum * cs, at maps (n, out_h, out_w), C-contiguous. The window
// must fit the images (with their border).
// With `errors` (no border), also the squared-error sums of every row of the images, each task
// adding those of the rows its band reads first, after its passes have read them.
Outcome ssim_sums(const Comparison& c, double* sums, void* maps, StopCheck& check,
                  RowErrors* errors = nullptr);

// MS-SSIM's sums at `scales` scales: scale s in sums[2 s n + p] (lum * cs, at the last scale
// only: 0 at the others, which MS-SSIM takes cs from) and sums[(2 s + 1) n + p] (cs). Scale 0 is the images; each further scale the 2x2 block means
// in float64 of the one before (an odd last row or column paired with itself), rounded once to
// float32 for the float32 passes. The window must fit the coarsest scale; no border.
Outcome ms_ssim_sums(const Comparison& c, int scales, double* sums, StopCheck& check);

// The largest finite magnitude among the samples, 0 if none is finite.
Outcome peak_magnitude(const SourceImages& images, int threads, double& peak, StopCheck& check);

// About the most memory a comparison allocates at once, besides its outputs.
std::int64_t working_bytes(std::int64_t n_planes, std::int64_t height, std::int64_t width,
                           std::int64_t taps, int scales, int threads) noexcept;

}  // namespace korvane
