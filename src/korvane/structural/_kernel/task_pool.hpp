// One pool of native worker threads per process, shared by every call of the engine. A call's
// work is a set of tasks; the calling thread runs them itself, and idle workers join in and take
// the tasks that are left, one at a time. Nobody waits for a thread that is not running: a call
// ends as soon as its tasks are done, whoever ran them, so it finishes on the calling thread
// alone when no worker gets a core. Python-free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvane {

// Asked on the calling thread, between pieces of work, whether the call goes on (a pending
// Ctrl-C says no). `keep_going` is cheap: it asks `check` at most once per interval.
class StopCheck {
public:
    explicit StopCheck(std::chrono::milliseconds interval = std::chrono::milliseconds(20));
    virtual ~StopCheck() = default;
    StopCheck(const StopCheck&) = delete;
    StopCheck& operator=(const StopCheck&) = delete;

    bool keep_going();

protected:
    // May throw: the interpreter ends a thread that takes the lock back during finalisation by
    // unwinding it, and that unwinding goes on through the pool.
    virtual bool check() = 0;

private:
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_;
};

// A StopCheck that never stops, for callers without an interpreter.
class NeverStop final : public StopCheck {
protected:
    bool check() override { return true; }
};

class TaskSet;

// One thread taking part in a call.
class Worker {
public:
    Worker(TaskSet& tasks, StopCheck* check) noexcept : tasks_(tasks), check_(check) {}
    // Whether to go on with the current task: false once the call is stopping. On the calling
    // thread this is also where a stop is asked for.
    bool go_on();

private:
    TaskSet& tasks_;
    StopCheck* check_;  // the caller's; null on pool workers
};

// The tasks of one call: run(i) for every i < count(), each exactly once, on the calling thread
// and on at most limit() - 1 pool workers at a time.
class TaskSet {
public:
    TaskSet(std::int64_t count, int limit) noexcept : count_(count), limit_(limit) {}
    virtual ~TaskSet() = default;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // One task. Long tasks ask `worker.go_on()` between their pieces and return early when it
    // says no; only the calling thread's go_on may throw.
    virtual void run(std::int64_t task, Worker& worker) = 0;

    std::int64_t count() const noexcept { return count_; }
    int limit() const noexcept { return limit_; }
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }
    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }

private:
    friend class Pool;
    friend class TeamRegion;
    // Runs one task, if one is left to take and the call goes on; false otherwise.
    bool run_one(Worker& worker);
    // Runs tasks until none is left to take or the call stops.
    void work(Worker& worker);
    bool has_unclaimed() const noexcept;

    const std::int64_t count_;
    const int limit_;
    std::atomic<std::int64_t> next_{0};
    std::atomic<bool> stopped_{false};
    // Pool workers inside work(): changed under the pool's lock, read without it by a caller
    // waiting for them.
    std::atomic<int> helpers_{0};
};

// Runs every task of `tasks` on the calling thread and on up to tasks.limit() - 1 workers of the
// process's pool, or, when this thread asked for an OpenMP team (openmp_team.hpp) and is in no
// other call, on at most that many threads of the team, the calling thread among them; a call
// that a signal handler makes in the middle of another runs on the pool. Returns false if `check` stopped the call, after every task that had started
// has returned. Tasks that were not started then never run.
bool run_tasks(TaskSet& tasks, StopCheck& check);

// The number of processors this process may run on.
int available_cores() noexcept;

// How deep in calls of run_tasks this thread is, 0 outside any and on pool workers. The calling
// thread runs the interpreter's signal handlers between pieces of a task, and a handler may make
// a call of its own: the tasks it then runs on this thread are one level deeper than the task
// it interrupted.
int call_depth() noexcept;

// This thread's scratch of type S for the tasks it runs at its present depth, kept from call to
// call. A task interrupted by a handler keeps its scratch whatever the handler's call does with
// its own, and a pool worker runs one task at a time, so each is only ever used by one task.
// Throws std::bad_alloc.
template <typename S>
S& scratch_of_this_depth() {
    thread_local std::vector<std::unique_ptr<S>> depths;
    const auto depth = static_cast<std::size_t>(call_depth());
    while (depths.size() <= depth) depths.push_back(std::make_unique<S>());
    return *depths[depth];
}

}  // namespace korvane
