// The tasks of a pass cut into bands of output rows: one task per band of each plane, run by
// `work.band(plane, first_row, end_row, worker)`. A task cannot throw into the pool, so running
// out of memory stops the call and is reported after it. Python-free.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "task_pool.hpp"

namespace korvane {

template <typename Work>
class BandTasks final : public TaskSet {
public:
    BandTasks(const Work& work, std::int64_t planes, int limit)
        : TaskSet(planes * work.bands_per_plane, limit), work_(work) {}

    void run(std::int64_t task, Worker& worker) override {
        try {
            const std::int64_t p = task / work_.bands_per_plane;
            const std::int64_t r0 = (task % work_.bands_per_plane) * work_.band_rows;
            work_.band(p, r0, std::min(work_.height, r0 + work_.band_rows), worker);
        } catch (const std::bad_alloc&) {
            out_of_memory_.store(true, std::memory_order_relaxed);
            stop();
        }
    }

    bool out_of_memory() const noexcept { return out_of_memory_.load(std::memory_order_relaxed); }

private:
    const Work& work_;
    std::atomic<bool> out_of_memory_{false};
};

}  // namespace korvane
