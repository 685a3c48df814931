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
    from .._extras import install_hint

    raise ModuleNotFoundError(
        f"--scheduler needs Dask's distributed ({error.name!r} is not installed): "
        f"{install_hint('dask')}", name=error.name) from error

import asyncio
import contextlib
import dataclasses
import ipaddress
import logging
import os
import queue
import signal
import socket
import time
import urllib.parse
import uuid
import warnings

from .pair_scoring import failed_row, score_pair
from ..dask import task_threads

LOCAL = "local:"


class ClusterError(Exception):
    """The cluster cannot be reached or started; reported in one line."""


# Schemes a scheduler's address may have; a bare host:port is tcp.
_SCHEMES = ("tcp", "tls", "inproc")
_POLL_SECONDS = 0.5


def checked_address(address):
    """The address as given, checked without reaching it: local:N (N from 1 to the cores,
    capped there with a warning), or scheme://host:port of a scheme Dask can reach."""
    if address == "local":
        raise ClusterError(f"--scheduler local needs a number of workers: local:N, N from 1 to "
                           f"{_cores()}")
    if address.startswith(LOCAL):
        _workers(address)
        return address
    parts = urllib.parse.urlsplit(address if "://" in address else f"tcp://{address}")
    if parts.scheme not in _SCHEMES:
        raise ClusterError(f"--scheduler {address!r}: the scheme {parts.scheme}:// is not one "
                           f"korvane-ssim reaches; give tcp://HOST:PORT, tls://HOST:PORT (with "
                           f"Dask's distributed.comm.tls settings) or local:N")
    try:
        port = parts.port
    except ValueError:
        port = None
    if parts.scheme != "inproc" and (not parts.hostname or port is None):
        raise ClusterError(f"--scheduler {address!r} has no port: give HOST:PORT (Dask's "
                           f"schedulers listen on 8786), or local:N for N workers on this "
                           f"machine")
    return address


def warnings_of(address):
    """Lines to warn of before the run: an address open to others, a local:N capped."""
    found = []
    exposed = exposure(address)
    if exposed:
        found.append(exposed)
    if address.startswith(LOCAL):
        workers, cores = _workers(address), _cores()
        if workers > cores:
            found.append(f"{address} starts {cores} workers, one per core this process may use")
    return found


def _cores():
    return len(os.sched_getaffinity(0))


def _workers(address):
    try:
        workers = int(address[len(LOCAL):])
    except ValueError:
        workers = 0
    if workers < 1:
        raise ClusterError(f"{address!r}: local:N needs a number of workers of at least 1")
    return workers


@contextlib.contextmanager
def session(address, timeout=60.0):
    """A client of `address` for the duration of the block: `local:N` starts a cluster of N
    worker processes on 127.0.0.1 (at most one per core, the cores shared among them) and
    stops it afterwards; anything else is the address of a running scheduler, reached with
    Dask's configured security (tls:// with its certificates). Dask's own warnings and logs
    stay out of the output: a failure is one ClusterError line."""
    with _quiet_dask():
        if address.startswith(LOCAL):
            workers = min(_workers(address), _cores())
            with _ignoring_ctrl_c():
                # Started with Ctrl-C ignored, which the spawned workers inherit: the command
                # reports the interrupt, not every worker its own traceback.
                cluster = distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=max(1, _cores() // workers),
                    processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                    silence_logs=_SILENT)
            with cluster, distributed.Client(cluster) as client:
                yield client
            return
        _check_speaks_dask(address, timeout)
        try:
            client = distributed.Client(address, timeout=f"{timeout}s")
        except Exception as error:  # noqa: BLE001 - every way a connection fails, in one line
            raise ClusterError(f"cannot reach the scheduler at {address!r}: "
                               f"{_reason(error)}") from None
        with client:
            yield client


def _reason(error):
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text[:200]}" if text else type(error).__name__


# How much of what a server that is not a scheduler sent is shown.
_SHOWN_BYTES = 32


def _check_speaks_dask(address, timeout):
    """A scheduler that refuses the connection is reported at once; a server that stays
    silent (a web server waits for a request) after `timeout` seconds; one that answers
    with something else than Dask's handshake by what it sent. The client itself may wait
    forever on such servers, or try to allocate the size that garbage announces."""
    parts = urllib.parse.urlsplit(address if "://" in address else f"tcp://{address}")
    deadline = time.monotonic() + timeout
    received = b""
    if parts.scheme in ("tcp", "tls"):
        received = _first_bytes(address, parts, timeout, listen=parts.scheme == "tcp")
        if parts.scheme == "tcp" and not received:
            # A scheduler speaks first: its handshake comes as soon as it accepts.
            raise _no_answer(address, timeout)
    try:
        asyncio.run(asyncio.wait_for(_handshake(address),
                                     max(deadline - time.monotonic(), 0.1)))
    except TimeoutError:
        if received:
            raise _not_dask(address, received) from None
        raise _no_answer(address, timeout) from None
    except Exception as error:  # noqa: BLE001 - every way a handshake fails, in one line
        if received:
            raise _not_dask(address, received) from None
        raise ClusterError(f"cannot reach the scheduler at {address!r}: "
                           f"{_reason(error)}") from None


def _first_bytes(address, parts, timeout, listen):
    """What the server sends unasked within `timeout` seconds (b"" for nothing), with
    `listen`; else just whether it accepts (a TLS server waits for the client's hello)."""
    try:
        with socket.create_connection((parts.hostname, parts.port), timeout=timeout) as sock:
            try:
                return sock.recv(_SHOWN_BYTES) if listen else b""
            except TimeoutError:
                return b""
    except OSError as error:
        raise ClusterError(f"cannot reach the scheduler at {address!r}: "
                           f"{error.strerror or _reason(error)}") from None


async def _handshake(address):
    security = distributed.security.Security()
    comm = await distributed.comm.connect(address, **security.get_connection_args("client"))
    await comm.close()


def _no_answer(address, timeout):
    return ClusterError(f"no Dask scheduler answered at {address!r} within {timeout:g} s "
                        f"(--scheduler-timeout)")


def _not_dask(address, received):
    return ClusterError(f"{address!r} is not a Dask scheduler: its first bytes were "
                        f"{received[:_SHOWN_BYTES]!r}, not Dask's handshake")


@contextlib.contextmanager
def _ignoring_ctrl_c():
    try:
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:  # not the main thread: nothing to pass on
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


# Above every level Dask logs at, CRITICAL included (a closed connection at Ctrl-C).
_SILENT = logging.CRITICAL + 10


@contextlib.contextmanager
def _quiet_dask():
    """Dask's warnings (a port taken, say) and log lines kept from the user's terminal, for
    the rest of the command: its threads still log while the cluster shuts down."""
    logging.getLogger("distributed").setLevel(_SILENT)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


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


def rows(client, jobs, settings, done, timeout=60.0):
    """The row of every job in input order, scored on the cluster; `done()` is called as each
    pair finishes, in whatever order they do. A cluster that has had no worker for `timeout`
    seconds raises ClusterError."""
    run = uuid.uuid4().hex
    folder = os.getcwd()
    futures = {}
    for index, job in enumerate(jobs):
        if job.problem is None:
            futures[client.submit(_score_on_worker, job.reference, job.distorted, settings,
                                  folder, key=f"korvane-ssim-{run}-{index}", pure=False)] = index
    finished: dict[int, dict] = {}
    next_index = 0
    try:
        pending: queue.SimpleQueue = queue.SimpleQueue()  # the futures done, as they finish
        for future in futures:
            future.add_done_callback(pending.put)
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
            future = _next_done(client, pending, timeout)
            finished[futures[future]] = _row_of(future, jobs[futures[future]], settings)
            done()
    finally:
        client.cancel(list(futures))


def _next_done(client, pending, timeout):
    """The next future done, waited for while the cluster has workers to do it."""
    idle_since = None
    while True:
        try:
            return pending.get(timeout=_POLL_SECONDS)
        except queue.Empty:
            pass
        if client.scheduler_info(n_workers=-1).get("workers"):
            idle_since = None
        elif idle_since is None:
            idle_since = time.monotonic()
        elif time.monotonic() - idle_since > timeout:
            raise ClusterError(f"the scheduler has had no workers for {timeout:g} s: the pairs "
                               f"not compared yet are left out (--scheduler-timeout)")


def _row_of(future, job, settings):
    # A result held by a worker that has died since is computed again: result() waits for it.
    try:
        return future.result()
    except Exception as error:  # noqa: BLE001 - the pair's row says what went wrong
        return failed_row(job.reference, job.distorted,
                          f"could not be compared on the cluster: {type(error).__name__}: "
                          f"{error}", settings)
