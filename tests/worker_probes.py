"""Functions the tests run as Dask tasks; importable by the worker processes, which inherit the
test process's module search path."""

from korvane.structural._task_threads import task_threads


def lone_share():
    """The thread share of a task that runs alone in its process."""
    with task_threads() as share:
        return share


def share_while_held(entered, release, timeout=60):
    """The share of this task, held until the distributed Event `release` is set (if given);
    the Event `entered` is set once the share is taken."""
    from distributed import Event

    with task_threads() as share:
        Event(entered).set()
        if release is not None and not Event(release).wait(timeout):
            raise TimeoutError(f"event {release!r} was not set within {timeout} s")
    return share
