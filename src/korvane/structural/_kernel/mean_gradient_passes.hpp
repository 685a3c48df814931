// The gradient of the valid-map means of SSIM (lum * cs) and of cs with respect to both images,
// per plane, each weighted: what a training loss needs. The means' own window positions only,
// no reflection: the derivative of each position's value with respect to its five window
// moments, then those four maps spread back over their windows (a full correlation, the window
// reversed, zeros beyond the map) and combined with the pixels. Bands of output rows on the
// process's pool, each with its own scratch; every pixel's value comes from its own chain of
// operations, the same for every thread count and band. Python-free.
#pragma once

#include <cstdint>

#include "ssim_engine.hpp"

namespace korvane {

// For each plane p of `c` (n planes, window within the images, no border): the gradient with
// respect to the samples of x and of y of
//   weights[p] * sum(lum * cs) + weights[n + p] * sum(cs)
// over the valid window positions, in the precision of the comparison (each weight divided by
// the data range in float64, then rounded to it), into gx and gy ((n, H, W) C-contiguous of that type; either may be null, not both).
// `c.cut`'s band_rows, if set, fixes the band height. sums, if not null, (2, n): the sums
// of lum * cs and of cs of each plane, bit for bit those of ssim_sums, from the same moments.
// peaks, if not null, (2): the largest magnitude, NaNs left out, of the samples of x and of y
// as the passes read them (divided by the data range and rounded to their precision).
Outcome ssim_mean_gradient(const Comparison& c, const double* weights, void* gx, void* gy,
                           double* sums, double* peaks, StopCheck& check);

}  // namespace korvane
