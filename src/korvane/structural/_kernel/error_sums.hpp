// The engine's sums of squared differences, for MSE and PSNR: one sum per image of a batch,
// the same for every thread count and cut. Python-free.
#pragma once

#include <cstdint>

#include "plane_preparation.hpp"
#include "ssim_engine.hpp"
#include "task_pool.hpp"

namespace korvane {

// Per image of x and y (of the same shape; `image_planes` consecutive planes each) the sum of
// the squared differences of all its samples, into sums[image]: for integers of up to four
// bytes (and bools) the exact sum, rounded once to float64; for other samples the float64 sum
// of the rows' sums (see ErrorSum) in plane and row order, of float32 squares with
// `squares32` (see squared_errors).
Outcome squared_error_sums(const SourceImages& x, const SourceImages& y,
                           std::int64_t image_planes, bool squares32, int threads, double* sums,
                           StopCheck& check);

}  // namespace korvane
