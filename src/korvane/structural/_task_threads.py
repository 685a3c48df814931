"""The thread count of one task's eager computation when a process runs several tasks at once.

A Dask worker, like the threaded scheduler, runs as many tasks at once as it has threads: if
each task's eager call used every core, a worker with four threads would start four teams as
large as the machine. Instead each task takes a share of the threads its process has:

- in a task of a `distributed` worker, the worker's thread count (`threads_per_worker`);
- in a process started by `multiprocessing`, such as a worker of Dask's process scheduler (one
  of a pool of processes that each run one task at a time), one thread;
- otherwise (the threaded or the synchronous scheduler, in the calling process), every core
  this process may use, which is also the size of the threaded scheduler's default pool.

A task gets an equal share of that budget among the tasks running in its process, as far as
those threads are free, and at least one. In a busy worker every task computes on one thread;
a task that runs alone (one large image) uses all of them. The values never depend on it.
"""

import contextlib
import multiprocessing
import os
import sys
import threading


class Shares:
    """Threads of one budget handed out to the tasks that run at the same time."""

    def __init__(self):
        self._lock = threading.Lock()
        self.running = 0
        self.in_use = 0

    def acquire(self, budget):
        """The share of a task that starts now; give it back with `release`."""
        with self._lock:
            self.running += 1
            share = max(1, min(budget // self.running, budget - self.in_use))
            self.in_use += share
            return share

    def release(self, share):
        with self._lock:
            self.running -= 1
            self.in_use -= share


_shares = Shares()


def process_threads():
    """The threads this process has for the tasks it runs (see the module documentation)."""
    worker = _distributed_worker()
    if worker is not None:
        return worker.state.nthreads
    if multiprocessing.parent_process() is not None:
        return 1
    return len(os.sched_getaffinity(0))


def _distributed_worker():
    # A process that has not imported distributed runs no task of a distributed worker.
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        return distributed.get_worker()
    except ValueError:  # this thread is not running a worker's task
        return None


@contextlib.contextmanager
def task_threads(num_threads=None):
    """The `num_threads` for the eager calls of one task, held while the block runs.

    An explicit `num_threads` is used as it is; None takes the task's share of the threads
    of its process and gives it back at the end of the block.
    """
    if num_threads is not None:
        yield num_threads
        return
    share = _shares.acquire(process_threads())
    try:
        yield share
    finally:
        _shares.release(share)
