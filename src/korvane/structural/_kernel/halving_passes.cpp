#include "halving_passes.hpp"

#include <algorithm>
#include <new>

#include "task_pool.hpp"

namespace korvane {
namespace {

// Tasks of consecutive output rows of the whole batch, a few per thread.
template <typename Rows>
class RowTasks final : public TaskSet {
public:
    RowTasks(const Rows& rows, std::int64_t total, int limit)
        : TaskSet(std::max<std::int64_t>(1, std::min<std::int64_t>(total, 4 * limit)), limit),
          rows_(rows),
          total_(total) {}

    void run(std::int64_t task, Worker& worker) override {
        const std::int64_t first = total_ * task / count(), end = total_ * (task + 1) / count();
        for (std::int64_t r = first; r < end && worker.go_on(); ++r) rows_.row(r);
    }

private:
    const Rows& rows_;
    std::int64_t total_;
};

int thread_limit(int threads) noexcept {
    const int cores = available_cores();
    return threads <= 0 ? cores : std::min(threads, cores);
}

template <typename T>
struct Halving {
    HalvingShape s;
    const T* planes;
    T* out;

    // Output row r of the batch (plane r / out_h).
    void row(std::int64_t r) const noexcept {
        const std::int64_t h = s.height, w = s.width, ow = s.out_w();
        const std::int64_t p = r / s.out_h(), i = r % s.out_h();
        const std::int64_t pad_w = w % 2, top = 2 * i - h % 2;
        const T* rows[2] = {nullptr, nullptr};
        int count = 0;
        for (std::int64_t k = top; k < top + 2; ++k)
            if (k >= 0 && k < h) rows[count++] = planes + (p * h + k) * w;
        T* __restrict dst = out + r * ow;
        // Block j reads columns 2 j - pad_w and the one after, those within the row.
        const auto edge = [&](std::int64_t j) noexcept {
            T sum = 0;
            for (int k = 0; k < count; ++k)
                for (std::int64_t c = 2 * j - pad_w; c < 2 * j - pad_w + 2; ++c)
                    if (c >= 0 && c < w) sum = sum + rows[k][c];
            dst[j] = sum / T(4);
        };
        // Past an odd row's first block every block lies within the row.
        const std::int64_t first = pad_w;
        if (pad_w) edge(0);
        const T* __restrict a = rows[0];
        if (count == 2) {
            const T* __restrict b = rows[1];
            for (std::int64_t j = first; j < ow; ++j) {
                const std::int64_t c = 2 * j - pad_w;
                dst[j] = ((((T(0) + a[c]) + a[c + 1]) + b[c]) + b[c + 1]) / T(4);
            }
        } else {
            for (std::int64_t j = first; j < ow; ++j) {
                const std::int64_t c = 2 * j - pad_w;
                dst[j] = ((T(0) + a[c]) + a[c + 1]) / T(4);
            }
        }
    }
};

template <typename T>
struct ThroughHalves {
    HalvingShape s;
    const T* grads;
    const double* weights;
    const T* coarse;
    T* out;

    // Row r of the batch (plane r / height).
    void row(std::int64_t r) const noexcept {
        const std::int64_t w = s.width, ow = s.out_w();
        const std::int64_t p = r / s.height, k = r % s.height;
        const T weight = static_cast<T>(weights[p]);
        const T* __restrict g = grads + r * w;
        T* __restrict dst = out + r * w;
        if (!coarse) {
            for (std::int64_t c = 0; c < w; ++c) dst[c] = weight * g[c];
            return;
        }
        const std::int64_t pad_w = w % 2;
        const T* __restrict up = coarse + (p * s.out_h() + (k + s.height % 2) / 2) * ow;
        for (std::int64_t c = 0; c < w; ++c) dst[c] = weight * g[c] + up[(c + pad_w) / 2] / T(4);
    }
};

template <typename Rows>
Outcome run_rows(const Rows& rows, std::int64_t total, int threads, StopCheck& check) {
    try {
        RowTasks<Rows> tasks(rows, total, thread_limit(threads));
        return run_tasks(tasks, check) ? Outcome::done : Outcome::stopped;
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

}  // namespace

template <typename T>
Outcome halve_planes(const HalvingShape& s, const T* planes, T* out, StopCheck& check) {
    const Halving<T> rows{s, planes, out};
    return run_rows(rows, s.planes * s.out_h(), s.threads, check);
}

template <typename T>
Outcome gradient_through_halves(const HalvingShape& s, const T* grads, const double* weights,
                                const T* coarse, T* out, StopCheck& check) {
    const ThroughHalves<T> rows{s, grads, weights, coarse, out};
    return run_rows(rows, s.planes * s.height, s.threads, check);
}

template Outcome halve_planes(const HalvingShape&, const float*, float*, StopCheck&);
template Outcome halve_planes(const HalvingShape&, const double*, double*, StopCheck&);
template Outcome gradient_through_halves(const HalvingShape&, const float*, const double*,
                                         const float*, float*, StopCheck&);
template Outcome gradient_through_halves(const HalvingShape&, const double*, const double*,
                                         const double*, double*, StopCheck&);

}  // namespace korvane
