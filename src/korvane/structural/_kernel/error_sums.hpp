// The engine's sums of squared differences, for MSE and PSNR: one sum per image of a batch,
// the same for every thread count and cut. Python-free.
#pragma once

#include <cstdint>
#include <vector>

#include "plane_preparation.hpp"
#include "ssim_engine.hpp"
#include "task_pool.hpp"

// Loops over samples compiled again for AVX2 where the processor has it, picked when the module
// loads: the same operations per lane (no contraction), so the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KORVANE_WIDE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KORVANE_WIDE_CLONES
#endif

namespace korvane {

// The exact sum of the squared differences of `width` adjacent integers of up to two bytes
// (int32 holding such samples too), the exact sum of squared_errors; for uint8, int8, uint16,
// int16 and int32.
template <typename T>
ExactSum row_squared_errors(const T* a, const T* b, std::int64_t width) noexcept;

// The squared-error sums of the rows of all planes of x and y (numbered plane after plane), each
// row's in its own slot, so that an image's sum is its rows' added in one fixed order whoever
// computed them: the sums of squared_error_sums, from rows that the other passes of a call read.
class RowErrors {
public:
    // Throws std::bad_alloc.
    RowErrors(const SourceImages& x, const SourceImages& y, bool squares32);

    // Rows first .. first + rows - 1; each row is added by one task only.
    void add(std::int64_t first, std::int64_t rows) noexcept;

    // Row `row`'s exact sum, where a pass has made it (samples that sums_exactly admits).
    void set_exact(std::int64_t row, ExactSum sum) noexcept {
        rows_[static_cast<std::size_t>(row)] = {sum, 0.0};
    }

    // Per image of `image_planes` consecutive planes, its rows' sums, into sums[image].
    void fold(std::int64_t image_planes, double* sums) const noexcept;

private:
    const SourceImages& x_;
    const SourceImages& y_;
    bool squares32_;
    std::vector<ErrorSum> rows_;
};

// Per image of x and y (of the same shape; `image_planes` consecutive planes each) the sum of
// the squared differences of all its samples, into sums[image]: for integers of up to four
// bytes (and bools) the exact sum, rounded once to float64; for other samples the float64 sum
// of the rows' sums (see ErrorSum) in plane and row order, of float32 squares with
// `squares32` (see squared_errors).
Outcome squared_error_sums(const SourceImages& x, const SourceImages& y,
                           std::int64_t image_planes, bool squares32, int threads, double* sums,
                           StopCheck& check);

}  // namespace korvane
