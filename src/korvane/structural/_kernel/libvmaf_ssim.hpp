// libvmaf's float_ssim and float_ms_ssim of each plane, as measured from its outputs, in float64
// (libvmaf computes in float32; float64 keeps our values as close to its as its own rounding
// lets any grouping come, and one fixed grouping makes them the same for every cut). Bands of
// rows are tasks on the pool; each row of the maps is added in column order and the rows in row
// order, so a plane's values are the same for every thread count and band. Python-free.
#pragma once

#include <cstdint>

#include "plane_preparation.hpp"
#include "ssim_engine.hpp"
#include "task_pool.hpp"

namespace korvane {

inline constexpr int libvmaf_scales = 5;
// The three means of each scale of float_ms_ssim.
inline constexpr int libvmaf_terms = 3;

// Two batches of images (..., H, W) of the same shape, of any real sample type.
struct LibvmafComparison {
    const SourceImages* x;
    const SourceImages* y;
    double scale;  // every sample is divided by this first: 2**(bits - 8)
    double c1;     // (k1 255)**2
    double c2;     // (k2 255)**2
    int threads;   // at most this many threads; 0: every core this process may use
    std::int64_t band_rows = 0;  // rows per task; 0: the engine's choice
};

// Samples along a side of `side` pixels after the downsampling by `factor`: side // factor, one
// more for an odd side, whose last box reaches past the edge.
std::int64_t libvmaf_scaled_side(std::int64_t side, std::int64_t factor) noexcept;

// Per plane p: values[p], float_ssim after the downsampling by `factor` (each sample the mean of
// an f x f box from offset -(f // 2), the plane mirrored half-sample where a box reaches past
// it): the mean of the SSIM map of libvmaf's 11x11 window over the valid positions (variances
// clamped at 0, the covariance 0 where a variance is). The downsampled sides must hold the
// window.
Outcome libvmaf_ssim(const LibvmafComparison& c, std::int64_t factor, double* values,
                     StopCheck& check);

// Per scale s < libvmaf_scales, term t and plane p (of n): means[(libvmaf_terms s + t) n + p],
// the mean over the window's valid positions of the contrast (t 0), structure (1, with
// c3 = c2 / 2) and luminance (2) terms of float_ms_ssim. Scale 0 is the images; each next one
// the 9/7 wavelet's low-pass along rows, then columns, of the one before, mirrored half-sample,
// every second sample from the first. The sides must be at least 161 (the window fits the
// fifth scale).
Outcome libvmaf_ms_ssim(const LibvmafComparison& c, double* means, StopCheck& check);

}  // namespace korvane
