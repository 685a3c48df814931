"""Functions the tests run as Dask tasks; importable by the worker processes, which inherit the
test process's module search path."""

from korvane.structural.dask import task_threads


def threads_of_task():
    """The thread count the eager calls of a task get when it asks for none."""
    return task_threads()
