"""korvane-ssim --scheduler: the pairs of files scored on the workers of a Dask cluster, each
worker reading its own files, the rows in input order and the same as a local run's, and
every pair once even when a worker dies on the way."""

import contextlib
import logging
import os
import signal
import socket
import threading

import numpy as np
import pytest
from distributed import Client, LocalCluster
from PIL import Image

from cli_support import WITHOUT, json_lines, run
from korvane.structural._extras import install_hint
from korvane.structural.cli import cluster as _cluster
from korvane.structural.cli import jobs as _jobs
from korvane.structural.cli.pair_scoring import Settings, score_pair

SEED = 15


@pytest.fixture(scope="module")
def cluster():
    """A real cluster on this machine: two spawned worker processes of two threads each."""
    with LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as local:
        with Client(local, set_as_default=False) as client:
            yield local, client


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """A reference, distorted copies of it, one unreadable file, and two directories of pairs
    with a file on one side only."""
    root = tmp_path_factory.mktemp("corpus")
    rng = np.random.default_rng(SEED)
    reference = rng.integers(0, 256, (220, 240), dtype=np.uint8)
    Image.fromarray(reference).save(root / "ref.png")
    names = []
    for i in range(12):
        noisy = np.clip(reference + rng.normal(0, 4 + 3 * i, reference.shape), 0, 255)
        name = f"d{i:02d}.png"
        Image.fromarray(noisy.astype(np.uint8)).save(root / name)
        names.append(name)
    (root / "broken.png").write_text("not an image")
    for side in ("a", "b"):
        (root / side).mkdir()
        for name in names[:4]:
            Image.open(root / (name if side == "b" else "ref.png")).save(root / side / name)
    Image.fromarray(reference).save(root / "a" / "only_here.png")
    return root, names


def address_of(cluster):
    return cluster[0].scheduler_address


@pytest.mark.parametrize("layout", ["reference-against-many", "pairs", "directories"])
@pytest.mark.parametrize("output", [[], ["--json"], ["--csv"]], ids=["table", "json", "csv"])
def test_a_cluster_gives_the_rows_of_a_local_run(cluster, corpus, layout, output):
    root, names = corpus
    files = {"reference-against-many": ["ref.png", *names[:6], "broken.png"],
             "pairs": ["--pairs", "ref.png", names[3], names[7], "ref.png"],
             "directories": ["a", "b"]}[layout]
    args = ["--ms", *output, *files]
    local = run(args, root)
    remote = run(["--scheduler", address_of(cluster), *args], root)
    assert (remote.returncode, remote.stdout) == (local.returncode, local.stdout)
    assert remote.returncode == (1 if layout != "pairs" else 0), remote.stderr
    assert remote.stderr == local.stderr  # the loopback address brings no warning


def test_local_workers_started_for_the_run(corpus):
    root, names = corpus
    args = ["--json", "ref.png", *names[:5]]
    remote = run(["--scheduler", "local:2", *args], root)
    assert remote.returncode == 0, remote.stderr
    assert remote.stdout == run(args, root).stdout
    assert [r.get("distorted") for r in json_lines(remote.stdout)[:-1]] == names[:5]


def test_a_killed_worker_loses_and_repeats_no_pair(cluster, corpus):
    """The first worker seen to finish a pair is killed; the scheduler runs its pairs again
    elsewhere and every pair still has exactly one row, in input order."""
    local_cluster, client = cluster
    root, names = corpus
    paths = [str(root / n) for n in names] * 3
    jobs = _jobs.against_reference(str(root / "ref.png"), paths)
    settings = Settings(ms=True)
    pids = client.run(os.getpid)
    killed = []

    def kill_one():
        if not killed:
            killed.append(next(iter(pids.values())))
            os.kill(killed[0], signal.SIGKILL)

    rows = list(_cluster.rows(client, jobs, settings, kill_one))
    assert killed
    assert [row["distorted"] for row in rows] == paths
    expected = [score_pair(job.reference, job.distorted, settings) for job in jobs]
    assert rows == expected
    client.wait_for_workers(2, timeout=60)  # the nanny starts a new one for the next tests


@pytest.mark.parametrize(("args", "message"), [
    (["--scheduler", "local:0", "ref.png", "d00.png"], r"local:N needs a number of workers"),
    (["--scheduler", "local:x", "ref.png", "d00.png"], r"local:N needs a number of workers"),
    (["--scheduler", "local:1", "--map", "m.png", "ref.png", "d00.png"],
     r"--map is written here, not on a cluster"),
    (["--scheduler", "local:1", "-", "d00.png"], r"standard input cannot be read on a cluster"),
], ids=["no-workers", "not-a-number", "map", "stdin"])
def test_refused_scheduler_runs(corpus, args, message):
    root, _ = corpus
    done = run(args, root)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("korvane-ssim: error: ") and done.stderr.count("\n") == 1
    assert __import__("re").search(message, done.stderr), done.stderr


def test_an_address_beyond_this_machine_without_tls_is_warned_about():
    assert _cluster.exposure("tls://cluster.example:8786") is None
    assert _cluster.exposure("tcp://127.0.0.1:8786") is None
    assert _cluster.exposure("local:4") is None
    warning = _cluster.exposure("tcp://10.0.0.5:8786")
    assert "neither encrypted nor authenticated" in warning and "tls://" in warning
    assert "neither encrypted" in _cluster.exposure("scheduler.example:8786")


def test_without_dask_the_message_names_the_extra(corpus):
    root, _ = corpus
    done = run(["distributed", "--scheduler", "local:1", "ref.png", "d00.png"], root,
               code=WITHOUT)
    assert done.returncode == 2 and done.stdout == ""
    assert install_hint("dask") in done.stderr and done.stderr.count("\n") == 1


@pytest.fixture
def port_8787_taken():
    """The dashboard's usual port held, as another program on the machine may hold it."""
    import socket

    holder = socket.socket()
    try:
        holder.bind(("127.0.0.1", 8787))
        holder.listen()
    except OSError:
        pass  # taken already: the condition holds
    yield
    holder.close()


def test_a_local_cluster_binds_no_fixed_port_and_says_nothing(corpus, port_8787_taken):
    root, names = corpus
    done = run(["--json", "--scheduler", "local:1", "ref.png", names[0]], root)
    assert (done.returncode, done.stderr) == (0, "")


@pytest.fixture
def empty_scheduler():
    """A scheduler with no workers at all."""
    with LocalCluster(n_workers=0, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as local:
        yield local.scheduler_address


def test_a_scheduler_without_workers_is_one_line_and_exit_1(corpus, empty_scheduler):
    root, names = corpus
    done = run(["--scheduler", empty_scheduler, "--scheduler-timeout", "1", "ref.png",
                names[0], names[1]], root)
    assert done.returncode == 1
    assert done.stderr == ("korvane-ssim: the scheduler has had no workers for 1 s: the pairs "
                           "not compared yet are left out (--scheduler-timeout)\n")


def free_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize(("address", "message"), [
    pytest.param(lambda cluster: f"tcp://127.0.0.1:{free_port()}",
                 r"cannot reach the scheduler at 'tcp://127\.0\.0\.1:\d+': Connection refused$",
                 id="refused-port"),
    pytest.param(lambda cluster: address_of(cluster).replace("tcp://", "tls://"),
                 r"cannot reach the scheduler at 'tls://127\.0\.0\.1:\d+': \w+", id="tls-unset"),
])
def test_an_address_that_cannot_be_reached_is_one_line_at_once(cluster, corpus, address,
                                                               message):
    import time

    root, names = corpus
    started = time.monotonic()
    done = run(["--scheduler", address(cluster), "--scheduler-timeout", "60", "ref.png",
                names[0]], root)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1, done.stderr
    assert __import__("re").search(message, done.stderr.rstrip("\n")), done.stderr
    assert time.monotonic() - started < 30  # not the minute the timeout allows


@contextlib.contextmanager
def server(answer):
    """A TCP server on 127.0.0.1 that is no scheduler: every connection accepted gets
    `answer(connection)`, in a thread of its own; all closed when the block ends."""
    listener = socket.create_server(("127.0.0.1", 0))
    accepted = []

    def serve():
        with contextlib.suppress(OSError):  # the listener closed: done
            while True:
                connection, _ = listener.accept()
                accepted.append(connection)
                threading.Thread(target=answer, args=(connection,), daemon=True).start()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        listener.close()
        for connection in accepted:
            connection.close()
        thread.join(5)


def silent(connection):
    """Holds the connection open and says nothing."""


def web_server(connection):
    """Waits for a request, as HTTP servers do, and answers it."""
    with contextlib.suppress(OSError):
        if connection.recv(4096):
            connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")


RANDOM_BYTES = np.random.default_rng(SEED).bytes(4096)


def random_bytes(connection):
    with contextlib.suppress(OSError):
        connection.sendall(RANDOM_BYTES)


def no_scheduler(address):
    return f"no Dask scheduler answered at {address!r} within 2 s (--scheduler-timeout)"


def not_dask(address):
    return (f"{address!r} is not a Dask scheduler: its first bytes were "
            f"{RANDOM_BYTES[:32]!r}, not Dask's handshake")


@pytest.mark.parametrize("answer, message", [
    (silent, no_scheduler), (web_server, no_scheduler), (random_bytes, not_dask),
], ids=["silent", "web-server", "random-bytes"])
def test_a_server_that_never_speaks_dask_is_one_line(corpus, answer, message):
    root, names = corpus
    with server(answer) as address:
        done = run(["--scheduler", address, "--scheduler-timeout", "2", "ref.png", names[0]],
                   root)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"korvane-ssim: error: {message(address)}\n"


def test_ctrl_c_under_local_workers_is_one_line(corpus):
    from cli_support import interrupted_run

    root, names = corpus
    first, rest, stderr, status = interrupted_run(
        ["--json", "--scheduler", "local:2", "ref.png", *names * 200], root)
    assert status == 130
    assert __import__("re").fullmatch(r"korvane-ssim: interrupted after \d+ of 2400 pairs\n",
                                      stderr), stderr


def test_local_workers_are_capped_at_the_cores():
    cores = len(os.sched_getaffinity(0))
    assert _cluster.warnings_of(f"local:{cores}") == []
    assert _cluster.warnings_of(f"local:{cores + 1}") == [
        f"local:{cores + 1} starts {cores} workers, one per core this process may use"]
