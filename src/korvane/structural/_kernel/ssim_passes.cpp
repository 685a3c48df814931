/*
 * Divides the rows of one plane pair among an OpenMP team, each member running a variant's row
 * kernel on its own block. The horizontal pass must finish before the vertical one starts, because
 * windows near a block's end read hsum rows that other members filled.
 */
#include "ssim_passes.hpp"

#include <omp.h>

#include <algorithm>

namespace korvane {
namespace {

// The rows of one team member under the static schedule: contiguous blocks, the first
// rows % members members taking one row more.
RowBlock static_block(std::int64_t rows, std::int64_t members, std::int64_t t) noexcept {
    const std::int64_t q = rows / members;
    const std::int64_t m = rows % members;
    // The first m members each shift later starts by one: 10 rows over 4 members give [0, 3), [3,
    // 6), [6, 8), [8, 10). With fewer rows than members, the last blocks are empty.
    const std::int64_t begin = t * q + std::min(t, m);
    return {begin, begin + q + (t < m ? 1 : 0)};
}

// Call inside the parallel region: it divides by the actual team, which may be smaller than
// requested, so no row is left out.
RowBlock my_block(std::int64_t rows) noexcept {
    return static_block(rows, omp_get_num_threads(), omp_get_thread_num());
}

}  // namespace

void run_horizontal_pass(const PassKernels& kernels, const HorizontalArgs& args,
                         std::int64_t height, int team_size) noexcept {
#pragma omp parallel num_threads(team_size)
    // The thread number selects the member's rows of prod, so prod needs team_size entries.
    kernels.horizontal_rows(args, my_block(height), omp_get_thread_num());
}

void run_vertical_pass(const PassKernels& kernels, const VerticalArgs& args, std::int64_t out_h,
                       int team_size) noexcept {
#pragma omp parallel num_threads(team_size)
    kernels.vertical_rows(args, my_block(out_h), omp_get_thread_num());
}

void run_vertical_map_pass(const PassKernels& kernels, const VerticalArgs& args,
                           std::int64_t out_h, int team_size) noexcept {
#pragma omp parallel num_threads(team_size)
    // This pointer is null in variants built without the map form.
    kernels.vertical_map_rows(args, my_block(out_h), omp_get_thread_num());
}

void horizontal_moment_pass(ConstPlanes planes1, ConstPlanes planes2, const float* kernel,
                            std::int64_t width, std::int64_t taps, std::int64_t out_w,
                            Scratch hsum, Scratch prod, std::int64_t n, std::int64_t height,
                            int team_size) noexcept {
    const HorizontalArgs args{planes1, planes2, kernel, width, taps, out_w, hsum, prod, n};
    run_horizontal_pass(selected_pass_kernels(), args, height, team_size);
}

void vertical_ssim_pass(const float* kernel, std::int64_t taps, std::int64_t out_w,
                        Strided3<const float> hsum, Scratch vrow, double* row_l_cs,
                        double* row_cs, float c1, float c2, float two, std::int64_t out_h,
                        int team_size) noexcept {
    // Map and resume keep their defaults, so row sums start at zero.
    const VerticalArgs args{kernel, taps, out_w, hsum, vrow, row_l_cs, row_cs, c1, c2, two};
    run_vertical_pass(selected_pass_kernels(), args, out_h, team_size);
}

}  // namespace korvane
