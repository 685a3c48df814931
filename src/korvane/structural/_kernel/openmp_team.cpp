#include "openmp_team.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane {
namespace {

// The runtimes bound so far, never freed (see OpenMPRuntime::bound).
std::mutex bound_lock;
auto* runtimes = new std::vector<std::unique_ptr<OpenMPRuntime>>;

// Set in a child made by fork(): only the forking thread goes on there, and a runtime's team of
// the parent may not (GNU libgomp's waits for threads that no longer exist).
bool forked = false;

void after_fork_in_child() noexcept { forked = true; }

[[maybe_unused]] const bool fork_handler_registered =
    pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;

thread_local const TeamRequest* request_of_this_thread = nullptr;
thread_local LastRun last_run;

// dlsym's object pointer as the function pointer it is.
template <typename F>
F symbol(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

OpenMPRuntime::OpenMPRuntime(std::string path, void* handle) noexcept
    : path_(std::move(path)), handle_(handle) {
    parallel_ = symbol<decltype(parallel_)>(handle, "GOMP_parallel");
    thread_num_ = symbol<decltype(thread_num_)>(handle, "omp_get_thread_num");
    num_threads_ = symbol<decltype(num_threads_)>(handle, "omp_get_num_threads");
}

OpenMPRuntime::~OpenMPRuntime() { dlclose(handle_); }

const OpenMPRuntime* OpenMPRuntime::bound(const std::string& path) {
    std::lock_guard lock(bound_lock);
    for (const auto& runtime : *runtimes)
        if (runtime->path() == path) return runtime.get();
    // RTLD_NOLOAD: a reference to a library already loaded, or nothing; never a new load.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    std::unique_ptr<OpenMPRuntime> runtime(new OpenMPRuntime(path, handle));
    if (!runtime->parallel_ || !runtime->thread_num_ || !runtime->num_threads_) return nullptr;
    runtimes->push_back(std::move(runtime));
    return runtimes->back().get();
}

void OpenMPRuntime::parallel(void (*member)(void*), void* data, int threads) const {
    parallel_(member, data, static_cast<unsigned>(threads), 0);
}

UseOpenMPTeam::UseOpenMPTeam(TeamRequest request) noexcept
    : previous_(request_of_this_thread), request_(request) {
    request_of_this_thread = &request_;
}

UseOpenMPTeam::~UseOpenMPTeam() { request_of_this_thread = previous_; }

const TeamRequest* requested_openmp_team() noexcept {
    return forked ? nullptr : request_of_this_thread;
}

LastRun& last_run_of_this_thread() noexcept { return last_run; }

}  // namespace korvane
