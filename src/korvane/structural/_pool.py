"""A pool of Python threads that runs the chunks of one computation side by side.

The compiled calls release the interpreter lock, so chunks run in parallel on these threads.
The calling thread takes part in its own computation; persistent helper threads join it, so
that a call starts no threads once the pool has grown. Chunks are taken in order by whichever
thread is free. A failing chunk stops the computation: the chunks not yet started are dropped
and its exception is raised in the caller. Pending signals (Ctrl-C) are handled between the
chunks the caller runs, and a KeyboardInterrupt stops the computation the same way.

The caller waits only in `SimpleQueue.get`, one C call: a KeyboardInterrupt raised inside
the Python code of `threading.Condition` (which `Event` and `queue.Queue` wait on) can leave
its lock held, and whoever takes that lock next then waits for ever.
"""

import os
import queue
import threading


class _Computation:
    """The chunks of one call and how far they have got."""

    def __init__(self, chunks):
        self._chunks = chunks
        self._claimed = 0
        self._running = 0
        self._stopped = False
        self.error = None
        self._lock = threading.Lock()
        self._idle = queue.SimpleQueue()

    def _claim(self):
        with self._lock:
            if self._stopped or self._claimed == len(self._chunks):
                return None
            chunk = self._chunks[self._claimed]
            self._claimed += 1
            self._running += 1
            return chunk

    def _finish(self, error):
        with self._lock:
            self._running -= 1
            if error is not None and self.error is None:
                self.error = error
                self._stopped = True
            if self._running == 0 and (self._stopped or self._claimed == len(self._chunks)):
                self._idle.put(None)

    def work(self):
        """Runs chunks until none is left or the computation has stopped."""
        while (chunk := self._claim()) is not None:
            error = None
            try:
                chunk()
            except BaseException as exc:  # noqa: BLE001 - re-raised in the caller
                error = exc
            finally:
                self._finish(error)
            if error is not None:
                return

    def stop(self):
        with self._lock:
            self._stopped = True

    def wait(self):
        """Until every chunk that was started has finished; called once no chunk is left to
        claim, so the last one to finish has said so."""
        with self._lock:
            if self._running == 0:
                return
        self._idle.get()


class _Helpers:
    """Persistent daemon threads, each running the computations put on the shared queue."""

    def __init__(self):
        self._queue = queue.SimpleQueue()
        self._threads = 0
        self._lock = threading.Lock()

    def offer(self, computation, helpers):
        with self._lock:
            while self._threads < helpers:
                self._threads += 1
                threading.Thread(target=self._serve, name=f"korvane-{self._threads}",
                                 daemon=True).start()
        for _ in range(helpers):
            self._queue.put(computation)

    def _serve(self):
        while True:
            self._queue.get().work()


_helpers = _Helpers()

# Each OpenMP team belongs to the thread that starts it, so callers on many threads would
# start a team each, many times the cores; one call at a time may use teams, and the calls
# made meanwhile share the pool. A forked child's teams have one member: it uses the pool.
_team_slot = threading.Lock()
_forked = False


class TeamSlot:
    """`with TeamSlot() as teams:` teams is True when the work inside may compute on OpenMP
    teams; while it is held, the calls of other threads (and those made inside) use the
    pool."""

    def __enter__(self):
        self._held = None if _forked or not _team_slot.acquire(blocking=False) else _team_slot
        return self._held is not None

    def __exit__(self, *failure):
        if self._held is not None:
            self._held.release()


def _after_fork():
    # A forked child has only the thread that forked: the helpers stayed behind, and so did
    # the call that may have held the slot.
    global _helpers, _team_slot, _forked
    _helpers = _Helpers()
    _team_slot = threading.Lock()
    _forked = True


os.register_at_fork(after_in_child=_after_fork)


class Gate:
    """Lets chunks wait for others of the same computation: `waiting(chunk)` runs only once
    every chunk made by `opening(chunk)` has finished (or failed, which stops the computation
    anyway). The chunks that open the gate must come first in the list given to `run`, so
    that they have all been started by the time a waiting chunk is. Each waiting chunk has a
    pass of its own, handed out when the gate opens."""

    def __init__(self, count):
        self._left = count
        self._waiting = 0
        self._lock = threading.Lock()
        self._passes = queue.SimpleQueue()

    def _passed(self):
        with self._lock:
            self._left -= 1
            if self._left == 0:
                for _ in range(self._waiting):
                    self._passes.put(None)

    def opening(self, chunk):
        def run_then_pass():
            try:
                chunk()
            finally:
                self._passed()
        return run_then_pass

    def waiting(self, chunk):
        with self._lock:
            self._waiting += 1
            if self._left == 0:
                self._passes.put(None)

        def wait_then_run():
            self._passes.get()
            chunk()
        return wait_then_run


def run(chunks, threads):
    """Runs the callables `chunks` on up to `threads` threads, the caller's among them, and
    returns when all have run; raises the first exception a chunk raised."""
    helpers = min(threads, len(chunks)) - 1
    if helpers <= 0:
        for chunk in chunks:
            chunk()
        return
    computation = _Computation(chunks)
    _helpers.offer(computation, helpers)
    try:
        computation.work()
        computation.wait()
    except BaseException:
        # Interrupted while waiting: the chunks that are running finish on their own.
        computation.stop()
        raise
    if computation.error is not None:
        raise computation.error
