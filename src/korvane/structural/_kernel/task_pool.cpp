#include "task_pool.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "openmp_team.hpp"

namespace korvane {

StopCheck::StopCheck(std::chrono::milliseconds interval)
    : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

bool StopCheck::keep_going() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return true;
    next_ = now + interval_;
    return check();
}

bool Worker::go_on() {
    if (tasks_.stopped()) return false;
    if (check_ && !check_->keep_going()) {
        tasks_.stop();
        return false;
    }
    return true;
}

bool TaskSet::has_unclaimed() const noexcept {
    return !stopped() && next_.load(std::memory_order_relaxed) < count_;
}

bool TaskSet::run_one(Worker& worker) {
    if (!worker.go_on()) return false;
    const std::int64_t task = next_.fetch_add(1, std::memory_order_relaxed);
    if (task >= count_) return false;
    run(task, worker);
    return true;
}

void TaskSet::work(Worker& worker) {
    while (run_one(worker)) {
    }
}

namespace {

// Tells the processor that this thread is waiting in a loop.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes the pool's lock, which every holder keeps for well under a microsecond. Workers that
// see a new call come for it all at once, and each that slept in the kernel until the one
// before let go would start its first task a wake-up later than that one.
void lock_soon(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < 256; ++i) {
        if (lock.try_lock()) return;
        cpu_relax();
    }
    lock.lock();
}

// The calls of run_tasks this thread is in.
thread_local int calls_on_this_thread = 0;

struct InCall {
    InCall() noexcept { ++calls_on_this_thread; }
    ~InCall() { --calls_on_this_thread; }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;
};

}  // namespace

int call_depth() noexcept { return calls_on_this_thread > 0 ? calls_on_this_thread - 1 : 0; }

int available_cores() noexcept {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The process's pool of workers (declared a friend of TaskSet). Threads computing at once,
// callers included, stay within the largest limit of the calls in progress: a process whose
// callers each allow every core gets as many threads as cores, and one whose callers each allow
// a few (a Dask worker's tasks) gets no helpers for them while they are busy themselves.
class Pool {
public:
    bool run(TaskSet& tasks, StopCheck& check);

private:
    void serve();
    void spin_for_calls(std::uint64_t seen);
    TaskSet* open_task_set(bool computing = false);
    void add_workers(int wanted);
    void close(TaskSet& tasks, StopCheck* check);

    std::mutex lock_;
    std::condition_variable wake_;  // workers wait here for tasks
    std::condition_variable left_;  // callers wait here for their helpers to leave
    std::vector<TaskSet*> open_;     // calls that take helpers, oldest first
    int workers_ = 0;
    std::atomic<int> computing_{0};  // callers in run() and helpers inside a call
    std::atomic<int> open_count_{0};  // open_.size(), read without the lock
    std::atomic<std::uint64_t> calls_opened_{0};  // calls ever opened, read without the lock
};

// The first call that has tasks left and room for one more helper, if the threads computing
// leave room for one (or the helper is one of them already); the lock is held.
TaskSet* Pool::open_task_set(bool computing) {
    int limit = 0;
    for (const TaskSet* tasks : open_) limit = std::max(limit, tasks->limit());
    if (!computing && computing_.load(std::memory_order_relaxed) >= limit) return nullptr;
    for (TaskSet* tasks : open_)
        if (tasks->has_unclaimed() && tasks->helpers_ < tasks->limit() - 1) return tasks;
    return nullptr;
}

// Workers are started as calls first want them, never more than the cores but one (the caller
// is the other); the lock is held.
void Pool::add_workers(int wanted) {
    const int target = std::min(wanted, available_cores() - 1);
    try {
        for (; workers_ < target; ++workers_) std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
        // The system would not start another thread: the ones there are will do.
    }
}

// A worker that has just finished looks for new calls a little while before it sleeps: calls
// that come one after another (frames of a video, one call per batch) then find it awake. Only a
// call opened since it last looked ends the wait early: one that is open but full or out of
// tasks would keep it spinning on the lock, taking the core from the threads that compute.
void Pool::spin_for_calls(std::uint64_t seen) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    do {
        if (calls_opened_.load(std::memory_order_relaxed) != seen) return;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
}

void Pool::serve() {
    std::unique_lock lock(lock_);
    bool spun = false;
    for (;;) {
        TaskSet* tasks = open_task_set();
        if (!tasks) {
            // After spinning it looks once more, then sleeps without letting go of the lock in
            // between: a call opened or a core left free after that look wakes it.
            if (spun) {
                spun = false;
                wake_.wait(lock);
                continue;
            }
            const std::uint64_t seen = calls_opened_.load(std::memory_order_relaxed);
            lock.unlock();
            spin_for_calls(seen);
            lock_soon(lock);
            spun = true;
            continue;
        }
        spun = false;
        ++tasks->helpers_;
        computing_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        Worker worker(*tasks, nullptr);
        tasks->work(worker);
        lock_soon(lock);
        computing_.fetch_sub(1, std::memory_order_relaxed);
        if (--tasks->helpers_ == 0) left_.notify_all();
    }
}

// Takes `tasks` off the open calls and waits until its helpers have left, asking `check` (if
// any) meanwhile whether to stop the tasks that are left. While it waits, the caller takes
// tasks of other calls in progress, one at a time: they share its thread as they share the
// workers.
void Pool::close(TaskSet& tasks, StopCheck* check) {
    std::unique_lock lock(lock_);
    std::erase(open_, &tasks);
    open_count_.store(static_cast<int>(open_.size()), std::memory_order_relaxed);
    while (tasks.helpers_ > 0) {
        if (TaskSet* other = open_task_set(true)) {
            ++other->helpers_;
            lock.unlock();
            Worker helper(*other, nullptr);
            other->run_one(helper);
            lock.lock();
            if (--other->helpers_ == 0) left_.notify_all();
        } else {
            // The helpers' last tasks mostly end within microseconds of the caller's, and a
            // caller asleep on the condition variable would wait for its wake-up besides.
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            while (tasks.helpers_.load(std::memory_order_acquire) > 0 &&
                   std::chrono::steady_clock::now() < until)
                cpu_relax();
            lock.lock();
            if (tasks.helpers_ > 0) left_.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (tasks.helpers_ == 0 || !check) continue;
        lock.unlock();
        try {
            if (!check->keep_going()) tasks.stop();
        } catch (...) {
            tasks.stop();
            close(tasks, nullptr);
            throw;
        }
        lock.lock();
    }
}

bool Pool::run(TaskSet& tasks, StopCheck& check) {
    const InCall depth;
    Worker caller(tasks, &check);
    const std::int64_t helpers = std::min<std::int64_t>(tasks.limit() - 1, tasks.count() - 1);
    // Counted while it computes, so that the helpers of other calls leave it its core.
    struct Computing {
        Pool& pool;
        explicit Computing(Pool& p) : pool(p) {
            pool.computing_.fetch_add(1, std::memory_order_relaxed);
        }
        ~Computing() {
            pool.computing_.fetch_sub(1, std::memory_order_relaxed);
            // Room for a helper, perhaps, in a call that was short of threads. Under the lock,
            // so that a worker that has just found no room cannot miss it.
            if (pool.open_count_.load(std::memory_order_relaxed) > 0) {
                std::lock_guard lock(pool.lock_);
                pool.wake_.notify_one();
            }
        }
    } computing(*this);
    if (helpers <= 0) {
        tasks.work(caller);
        return !tasks.stopped();
    }
    {
        std::lock_guard lock(lock_);
        open_.push_back(&tasks);
        open_count_.store(static_cast<int>(open_.size()), std::memory_order_relaxed);
        calls_opened_.fetch_add(1, std::memory_order_relaxed);
        add_workers(static_cast<int>(helpers));
    }
    if (helpers == 1)
        wake_.notify_one();
    else
        wake_.notify_all();
    try {
        tasks.work(caller);
    } catch (...) {
        tasks.stop();
        close(tasks, nullptr);
        throw;
    }
    close(tasks, &check);
    return !tasks.stopped();
}

namespace {

// Never destroyed: workers still wait on it while the process exits. A child made by fork()
// has none of its workers (only the forking thread goes on in the child), so it starts a pool
// of its own, whose workers run on the child's cores.
Pool* pool = new Pool;

void start_afresh_in_child() noexcept { pool = new Pool; }

// Registered while the library is loaded, before any call can start workers.
[[maybe_unused]] const bool fork_handler_registered =
    pthread_atfork(nullptr, nullptr, start_afresh_in_child) == 0;

}  // namespace

// A call's tasks on the team of an OpenMP runtime (declared a friend of TaskSet): thread 0 is
// the calling thread, in the caller's role (the stop checks, the call's depth); the others
// help as the pool's workers do. No exception leaves the region but the unwinding of a thread
// that the interpreter ends.
class TeamRegion {
public:
    TeamRegion(TaskSet& tasks, StopCheck& check, const OpenMPRuntime& runtime) noexcept
        : tasks_(tasks), check_(check), runtime_(runtime) {}

    bool run(std::int64_t threads) {
        const InCall depth;
        if (threads <= 1) {
            // No region for a call that one thread runs.
            Worker caller(tasks_, &check_);
            tasks_.work(caller);
            return !tasks_.stopped();
        }
        runtime_.parallel(&member, this, static_cast<int>(threads));
        last_run_of_this_thread() = {&runtime_, team_};
        if (error_) std::rethrow_exception(error_);
        return !tasks_.stopped();
    }

private:
    static void member(void* data) { static_cast<TeamRegion*>(data)->take_part(); }

    void take_part() {
        if (runtime_.thread_num() != 0) {
            Worker helper(tasks_, nullptr);
            try {
                tasks_.work(helper);
            } catch (...) {
                keep_error();
            }
            helpers_done_.fetch_add(1, std::memory_order_release);
            return;
        }
        team_ = runtime_.num_threads();
        Worker caller(tasks_, &check_);
        try {
            tasks_.work(caller);
        } catch (abi::__forced_unwind&) {
            // This thread's frames go, the region's with them: the team's other threads must be
            // done with the tasks first. They then wait at the region's end for a thread that
            // is gone, in an interpreter that is finishing.
            tasks_.stop();
            while (helpers_done_.load(std::memory_order_acquire) < team_ - 1)
                std::this_thread::yield();
            throw;
        } catch (...) {
            keep_error();
        }
    }

    // Stops the tasks; the first exception of the team is rethrown after the region.
    void keep_error() {
        tasks_.stop();
        const std::lock_guard lock(error_lock_);
        if (!error_) error_ = std::current_exception();
    }

    TaskSet& tasks_;
    StopCheck& check_;
    const OpenMPRuntime& runtime_;
    int team_ = 1;
    std::atomic<int> helpers_done_{0};
    std::mutex error_lock_;
    std::exception_ptr error_;
};

bool run_tasks(TaskSet& tasks, StopCheck& check) {
    last_run_of_this_thread() = {};
    const TeamRequest* team = calls_on_this_thread == 0 ? requested_openmp_team() : nullptr;
    if (!team) return pool->run(tasks, check);
    const std::int64_t threads =
        std::min<std::int64_t>({team->threads, tasks.limit(), tasks.count()});
    return TeamRegion(tasks, check, *team->runtime).run(threads);
}

}  // namespace korvane
