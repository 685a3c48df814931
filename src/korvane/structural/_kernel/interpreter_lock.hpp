// Native work with the interpreter lock released.
#pragma once

#include <Python.h>

#include <cxxabi.h>

namespace korvane {

// Runs `work` without the interpreter lock, then takes the lock back. If the interpreter has
// begun to finalise by then, CPython ends this thread inside PyEval_RestoreThread with
// pthread_exit, and its forced unwinding would run destructors that touch Python objects
// without the lock while the collector runs. `abandon` first makes the objects of the call
// forget what they own (they are leaked, as the process is ending); the unwinding goes on.
template <typename Work, typename Abandon>
void run_without_lock(Work&& work, Abandon&& abandon) {
    PyThreadState* const thread = PyEval_SaveThread();
    work();
    try {
        PyEval_RestoreThread(thread);
    } catch (abi::__forced_unwind&) {
        abandon();
        throw;
    }
}

// As run_without_lock, for work that takes a StopCheck-like `check` (made here from the thread
// state, which it may use to take the lock back now and then) and returns a value.
template <typename Check, typename Work, typename Abandon>
auto run_without_lock_checked(Work&& work, Abandon&& abandon) {
    PyThreadState* thread = PyEval_SaveThread();
    try {
        Check check(thread);
        auto result = work(check);
        PyEval_RestoreThread(thread);
        return result;
    } catch (abi::__forced_unwind&) {
        abandon();
        throw;
    }
}

}  // namespace korvane
