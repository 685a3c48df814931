// The size of every OpenMP team our modules start, and the guard that keeps a forked child
// from waiting for threads that no longer exist. Python-free.
#pragma once

#include <cstdint>

namespace korvane {

// The team size actually requested for a pass over `rows` rows: never more members than rows
// to share, nor more than the runtime can reasonably start, and at least one. In a process
// made by fork() it is always one.
int team_size_for(int scratch_rows, std::int64_t rows) noexcept;

// The number of per-thread scratch rows for a thread count: 0 means the OpenMP default.
int scratch_rows_for(int num_threads) noexcept;

// Whether this process is a child made by fork() after this library was loaded.
bool is_forked_child() noexcept;

}  // namespace korvane
