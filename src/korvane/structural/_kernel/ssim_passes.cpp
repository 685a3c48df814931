#include "ssim_passes.hpp"

#include <omp.h>

#include <algorithm>

namespace korvane {
namespace {

// The rows of one team member under the static schedule: contiguous blocks, the first
// rows % members members taking one row more.
struct RowBlock {
    std::int64_t begin;
    std::int64_t end;
};

RowBlock static_block(std::int64_t rows, std::int64_t members, std::int64_t t) noexcept {
    const std::int64_t q = rows / members;
    const std::int64_t m = rows % members;
    const std::int64_t begin = t * q + std::min(t, m);
    return {begin, begin + q + (t < m ? 1 : 0)};
}

RowBlock my_block(std::int64_t rows) noexcept {
    return static_block(rows, omp_get_num_threads(), omp_get_thread_num());
}

void row_products(const float* a, const float* b, std::int64_t width, float* aa, float* bb,
                  float* ab) noexcept {
    for (std::int64_t w = 0; w < width; ++w) {
        aa[w] = a[w] * a[w];
        bb[w] = b[w] * b[w];
        ab[w] = a[w] * b[w];
    }
}

// hrow[wo] = s[wo]*k[0] + s[wo+1]*k[1] + ..., accumulated left to right in float32.
void filter_row(const float* s, const float* kernel, std::int64_t taps, std::int64_t out_w,
                float* hrow) noexcept {
    const float k0 = kernel[0];
    for (std::int64_t wo = 0; wo < out_w; ++wo) hrow[wo] = s[wo] * k0;
    for (std::int64_t j = 1; j < taps; ++j) {
        const float kj = kernel[j];
        for (std::int64_t wo = 0; wo < out_w; ++wo) hrow[wo] = hrow[wo] + s[wo + j] * kj;
    }
}

void horizontal_row(ConstPlanes planes1, ConstPlanes planes2, const float* kernel,
                    std::int64_t width, std::int64_t taps, std::int64_t out_w, Scratch hsum,
                    Scratch prod, std::int64_t n, std::int64_t h, std::int64_t t) noexcept {
    const float* a = planes1.row(n, h);
    const float* b = planes2.row(n, h);
    row_products(a, b, width, prod.row(t, 0), prod.row(t, 1), prod.row(t, 2));
    const float* sources[moment_channels] = {a, b, prod.row(t, 0), prod.row(t, 1),
                                             prod.row(t, 2)};
    for (std::int64_t c = 0; c < moment_channels; ++c)
        filter_row(sources[c], kernel, taps, out_w, hsum.row(h, c));
}

void vertical_filter(const float* kernel, std::int64_t taps, std::int64_t out_w,
                     Strided3<const float> hsum, Scratch vrow, std::int64_t ho,
                     std::int64_t t) noexcept {
    const float k0 = kernel[0];
    for (std::int64_t c = 0; c < moment_channels; ++c) {
        const float* top = hsum.row(ho, c);
        float* acc = vrow.row(t, c);
        for (std::int64_t wo = 0; wo < out_w; ++wo) acc[wo] = top[wo] * k0;
    }
    for (std::int64_t j = 1; j < taps; ++j) {
        const float kj = kernel[j];
        for (std::int64_t c = 0; c < moment_channels; ++c) {
            const float* src = hsum.row(ho + j, c);
            float* acc = vrow.row(t, c);
            for (std::int64_t wo = 0; wo < out_w; ++wo) acc[wo] = acc[wo] + src[wo] * kj;
        }
    }
}

void ssim_row_sums(std::int64_t out_w, Scratch vrow, std::int64_t t, float c1, float c2,
                   float two, double& row_l_cs, double& row_cs) noexcept {
    const float* v_mu1 = vrow.row(t, 0);
    const float* v_mu2 = vrow.row(t, 1);
    const float* v_e11 = vrow.row(t, 2);
    const float* v_e22 = vrow.row(t, 3);
    const float* v_e12 = vrow.row(t, 4);
    double acc_l_cs = 0.0;
    double acc_cs = 0.0;
    for (std::int64_t wo = 0; wo < out_w; ++wo) {
        const float mu1 = v_mu1[wo], mu2 = v_mu2[wo];
        const float e11 = v_e11[wo], e22 = v_e22[wo], e12 = v_e12[wo];
        const float mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
        const float lum = (two * mu12 + c1) / ((mu11 + mu22) + c1);
        const float cs = ((e12 - mu12) * two + c2) / (((e11 - mu11) + (e22 - mu22)) + c2);
        acc_cs = acc_cs + static_cast<double>(cs);
        acc_l_cs = acc_l_cs + static_cast<double>(lum * cs);
    }
    row_l_cs = acc_l_cs;
    row_cs = acc_cs;
}

}  // namespace

void horizontal_moment_pass(ConstPlanes planes1, ConstPlanes planes2, const float* kernel,
                            std::int64_t width, std::int64_t taps, std::int64_t out_w,
                            Scratch hsum, Scratch prod, std::int64_t n, std::int64_t height,
                            int team_size) noexcept {
#pragma omp parallel num_threads(team_size)
    {
        const RowBlock rows = my_block(height);
        const std::int64_t t = omp_get_thread_num();
        for (std::int64_t h = rows.begin; h < rows.end; ++h)
            horizontal_row(planes1, planes2, kernel, width, taps, out_w, hsum, prod, n, h, t);
    }
}

void vertical_ssim_pass(const float* kernel, std::int64_t taps, std::int64_t out_w,
                        Strided3<const float> hsum, Scratch vrow, double* row_l_cs,
                        double* row_cs, float c1, float c2, float two, std::int64_t out_h,
                        int team_size) noexcept {
#pragma omp parallel num_threads(team_size)
    {
        const RowBlock rows = my_block(out_h);
        const std::int64_t t = omp_get_thread_num();
        for (std::int64_t ho = rows.begin; ho < rows.end; ++ho) {
            vertical_filter(kernel, taps, out_w, hsum, vrow, ho, t);
            ssim_row_sums(out_w, vrow, t, c1, c2, two, row_l_cs[ho], row_cs[ho]);
        }
    }
}

int scratch_rows_for(int num_threads) noexcept {
    return num_threads == 0 ? omp_get_max_threads() : num_threads;
}

int team_size_for(int scratch_rows, std::int64_t rows) noexcept {
    // A few members per processor at most: beyond that the runtime may fail to start threads,
    // and the results are the same for every team size anyway.
    const std::int64_t limit = 4 * static_cast<std::int64_t>(omp_get_num_procs());
    return static_cast<int>(std::max<std::int64_t>(1, std::min({std::int64_t{scratch_rows}, rows, limit})));
}

}  // namespace korvane
