// The engine's tasks on the team of an OpenMP runtime that another library of the process has
// loaded (PyTorch's), instead of on the engine's pool. Right after that library's parallel
// operations its team's threads are awake and spinning: a call on the pool would compete with
// them for the cores, one on their team puts them to work. Every task's bits are the same
// whoever runs it. The engine links no OpenMP runtime for this: it binds at run time to one
// already loaded, and never loads one. Python-free.
#pragma once

#include <string>

namespace korvane {

// The entry points of a loaded OpenMP runtime that the engine uses, and a reference to the
// library that keeps it loaded while they may be called.
class OpenMPRuntime {
public:
    // The runtime loaded from `path`, or null when the process has not loaded that library or
    // it lacks an entry point. Bound once per path and kept for the life of the process: calls
    // on other threads may be in its regions at any time.
    static const OpenMPRuntime* bound(const std::string& path);

    ~OpenMPRuntime();
    OpenMPRuntime(const OpenMPRuntime&) = delete;
    OpenMPRuntime& operator=(const OpenMPRuntime&) = delete;

    const std::string& path() const noexcept { return path_; }
    // Runs member(data) on a team of at most `threads` threads, the calling thread as thread
    // 0, and returns when all have returned. `member` must not throw.
    void parallel(void (*member)(void*), void* data, int threads) const;
    // Inside a region: this thread's number and the size of its team.
    int thread_num() const { return thread_num_(); }
    int num_threads() const { return num_threads_(); }

private:
    OpenMPRuntime(std::string path, void* handle) noexcept;

    std::string path_;
    void* handle_;
    void (*parallel_)(void (*)(void*), void*, unsigned, unsigned) = nullptr;
    int (*thread_num_)() = nullptr;
    int (*num_threads_)() = nullptr;
};

// The team a calling thread asked run_tasks for, set for the extent of one scope on that thread.
struct TeamRequest {
    const OpenMPRuntime* runtime;
    int threads;  // the most threads of its team to run a call on
};

// Asks for `request` on this thread until the scope ends, then for what was asked before.
class UseOpenMPTeam {
public:
    explicit UseOpenMPTeam(TeamRequest request) noexcept;
    ~UseOpenMPTeam();
    UseOpenMPTeam(const UseOpenMPTeam&) = delete;
    UseOpenMPTeam& operator=(const UseOpenMPTeam&) = delete;

private:
    const TeamRequest* previous_;
    TeamRequest request_;
};

// This thread's request, or null. A forked child's calls never run on a team of a runtime bound
// before the fork: OpenMP runtimes do not promise a working team in the child.
const TeamRequest* requested_openmp_team() noexcept;

// Where this thread's latest call of run_tasks ran its tasks: on the team of
// `runtime` (of `team` threads), or, runtime null, on the pool or the calling thread alone.
struct LastRun {
    const OpenMPRuntime* runtime = nullptr;
    int team = 0;
};
LastRun& last_run_of_this_thread() noexcept;

}  // namespace korvane
