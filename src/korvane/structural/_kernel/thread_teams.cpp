#include "thread_teams.hpp"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace korvane {
namespace {

// GNU OpenMP's thread pool does not survive fork(): in the child, a team of more than one
// member waits forever for pool threads that were not copied. Whether the parent had made a
// pool cannot be asked of the runtime, and the pool is shared by every module of ours that
// links it, so every forked child runs its teams on the calling thread alone. The results are
// the same bits for every team size.
std::atomic<bool> forked_child{false};

void mark_forked_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// Registered while the library is loaded, before any team can start.
const bool fork_guard_registered = pthread_atfork(nullptr, nullptr, mark_forked_child) == 0;

}  // namespace

bool is_forked_child() noexcept {
    static_cast<void>(fork_guard_registered);
    return forked_child.load(std::memory_order_relaxed);
}

int scratch_rows_for(int num_threads) noexcept {
    return num_threads == 0 ? omp_get_max_threads() : num_threads;
}

int team_size_for(int scratch_rows, std::int64_t rows) noexcept {
    if (is_forked_child()) return 1;
    // A few members per processor at most: beyond that the runtime may fail to start threads,
    // and the results are the same for every team size anyway.
    const std::int64_t limit = 4 * static_cast<std::int64_t>(omp_get_num_procs());
    return static_cast<int>(
        std::max<std::int64_t>(1, std::min({std::int64_t{scratch_rows}, rows, limit})));
}

}  // namespace korvane
