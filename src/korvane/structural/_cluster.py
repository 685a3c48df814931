"""Scoring the pairs of a command-line run on the workers of a Dask cluster.

Each pair is one task: the worker that runs it reads both files itself, relative paths taken
from the working directory of the command (so the workers must see the same files there, as
on this machine or a shared file system), and returns the row that a local run makes.
The rows come back in input order; a worker that dies has its tasks run again elsewhere by the
scheduler, so every pair still has exactly one row.
"""

try:
    import distributed
except ModuleNotFoundError as error:
    raise ModuleNotFoundError(
        f"--scheduler needs Dask's distributed ({error.name!r} is not installed): install it "
        f"with: pip install 'korvane[dask]'", name=error.name) from error

import contextlib
import dataclasses
import ipaddress
import os
import urllib.parse
import uuid

from ._scoring import failed_row, score_pair
from .dask import task_threads

LOCAL = "local:"


class ClusterError(Exception):
    """The cluster cannot be reached or started; reported in one line."""


@contextlib.contextmanager
def session(address):
    """A client of `address` for the duration of the block: `local:N` starts a cluster of N
    worker processes on 127.0.0.1 (the cores shared among them) and stops it afterwards;
    anything else is the address of a running scheduler, reached with Dask's configured
    security (tls:// with its certificates)."""
    if address.startswith(LOCAL):
        try:
            workers = int(address[len(LOCAL):])
        except ValueError:
            workers = 0
        if workers < 1:
            raise ClusterError(f"{address!r}: local:N needs a number of workers of at least 1")
        cores = len(os.sched_getaffinity(0))
        with distributed.LocalCluster(
                n_workers=workers, threads_per_worker=max(1, cores // workers), processes=True,
                host="127.0.0.1", dashboard_address=None) as cluster:
            with distributed.Client(cluster) as client:
                yield client
        return
    try:
        client = distributed.Client(address, timeout="20s")
    except (OSError, TimeoutError, ValueError) as error:
        raise ClusterError(f"cannot reach the scheduler at {address!r}: {error}") from None
    with client:
        yield client


def exposure(address):
    """A warning for an address that travels unencrypted and unauthenticated beyond this
    machine, else None: a cluster runs whatever code its clients send it."""
    if address.startswith(LOCAL):
        return None
    parts = urllib.parse.urlsplit(address if "://" in address else f"tcp://{address}")
    if parts.scheme in ("tls", "inproc"):
        return None
    host = parts.hostname or ""
    try:
        if host == "localhost" or ipaddress.ip_address(host).is_loopback:
            return None
    except ValueError:
        pass
    return (f"{address} is neither encrypted nor authenticated: whoever can reach it can run "
            f"code on its workers and read the results; prefer tls:// with certificates "
            f"(Dask's distributed.comm.tls settings)")


def _score_on_worker(reference, distorted, settings, folder):
    """One pair, on at most the worker's threads."""
    threads = task_threads(settings.threads)
    return score_pair(reference, distorted, dataclasses.replace(settings, threads=threads),
                      folder)


def rows(client, jobs, settings, done):
    """The row of every job in input order, scored on the cluster; `done()` is called as each
    pair finishes, in whatever order they do."""
    run = uuid.uuid4().hex
    folder = os.getcwd()
    futures = {}
    for index, job in enumerate(jobs):
        if job.problem is None:
            futures[client.submit(_score_on_worker, job.reference, job.distorted, settings,
                                  folder, key=f"korvane-ssim-{run}-{index}", pure=False)] = index
    finished = {}
    next_index = 0
    try:
        pending = distributed.as_completed(futures, loop=client.loop)
        while next_index < len(jobs):
            job = jobs[next_index]
            if job.problem is not None:
                yield failed_row(job.reference, job.distorted, job.problem, settings)
                done()
                next_index += 1
                continue
            if next_index in finished:
                yield finished.pop(next_index)
                next_index += 1
                continue
            future = next(pending)
            finished[futures[future]] = _row_of(future, jobs[futures[future]], settings)
            done()
    finally:
        client.cancel(list(futures))


def _row_of(future, job, settings):
    # A result held by a worker that has died since is computed again: result() waits for it.
    try:
        return future.result()
    except Exception as error:  # noqa: BLE001 - the pair's row says what went wrong
        return failed_row(job.reference, job.distorted,
                          f"could not be compared on the cluster: {type(error).__name__}: "
                          f"{error}", settings)
