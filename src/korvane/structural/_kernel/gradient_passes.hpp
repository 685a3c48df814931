// scikit-image's gradient of the mean SSIM map with respect to the second image, per plane:
// grad = (F(A1 / D) * x + F(-S / B2) * y + F((mu1 (A2 - A1) - mu2 (B2 - B1) S) / D)) * scale,
// where F is the window over the full-size grid, both the moments and these three maps read
// reflected about the image edges (row -1 is row 0). Bands of output rows on the process's
// pool, each with its own scratch: the three maps exist only for the rows of a band and its
// border. Every pixel's value comes from its own chain of operations, so it is the same for
// every thread count and band. Python-free.
#pragma once

#include <cstdint>

#include "ssim_engine.hpp"

namespace korvane {

// The gradient of each plane of `c` (kernel of 2 r + 1 taps, r at most the images' sides,
// c1 and c2 the constants of the images divided by the data range), in the precision of the
// comparison (float32 or float64, `grads` (n, H, W) C-contiguous of that type); cov_norm
// scales the variances and the covariance (N / (N - 1) for sample covariance). `c.cut`'s
// band_rows, if set, fixes the band height.
Outcome ssim_gradient(const Comparison& c, double cov_norm, double scale, void* grads,
                      StopCheck& check);

}  // namespace korvane
