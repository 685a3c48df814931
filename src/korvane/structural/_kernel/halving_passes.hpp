// PyTorch's MS-SSIM pyramid step and its adjoint, for the gradient of MS-SSIM through its
// scales: 2x2 block means with PyTorch's padding of odd sides (a zero row or column on both
// ends, counted in the mean), and the gradient of the finer scale from that of the coarser.
// Rows of output on the process's pool; every value has its own chain of operations, the same
// for every thread count. Python-free.
#pragma once

#include <cstdint>

#include "ssim_engine.hpp"

namespace korvane {

// n planes of h x w, C-contiguous, of float32 (T float) or float64.
struct HalvingShape {
    std::int64_t planes, height, width;
    int threads;  // at most this many threads; 0: every core this process may use

    std::int64_t out_h() const noexcept { return (height + 1) / 2; }
    std::int64_t out_w() const noexcept { return (width + 1) / 2; }
};

// out (n, out_h, out_w): each block's samples that lie in the plane, added one by one to 0 in
// row then column order, divided by 4. Block (i, j) starts at row 2 i - height % 2 and column
// 2 j - width % 2.
template <typename T>
Outcome halve_planes(const HalvingShape& s, const T* planes, T* out, StopCheck& check);

// out (n, h, w): weights[p] (rounded to T) * grads + coarse / 4 of the block holding each
// sample (coarse (n, out_h, out_w); null: that term left out).
template <typename T>
Outcome gradient_through_halves(const HalvingShape& s, const T* grads, const double* weights,
                                const T* coarse, T* out, StopCheck& check);

}  // namespace korvane
