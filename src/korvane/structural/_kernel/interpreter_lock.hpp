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

}  // namespace korvane
