"""korvane-ssim: SSIM, MS-SSIM and PSNR of image files and videos; the command that pairs the
files, and hands them with the settings to the run of images or of videos.

Exit status 0 when every pair was compared, 1 when some could not be (each has its own row with
the reason) or an output could not be written, 2 for bad input before any comparison (one line
on stderr, no traceback), 130 when interrupted (the finished rows are kept).
"""

import os
import sys

from .._extras import install_hint
from .input_files import STDIN, STDIN_CLOSED, ReadError, open_input, read_stdin, stdin_closed
from .jobs import (NPY_SUFFIX, PairsFileError, against_reference, from_directories, from_pair_list,
                   from_pairs, read_pairs_file)
from .options import PROG, BadInput, parser
from .run_outputs import say
from .run_settings import settings_of
from .terminal import inert


def _image_suffixes():
    from .readers.images import pillow

    image_module = pillow()
    suffixes = set(image_module.registered_extensions()) if image_module else set()
    return suffixes | {NPY_SUFFIX}


def _pairs_file(path):
    name = "standard input" if path == STDIN else repr(path)
    try:
        if path == STDIN:
            data = read_stdin()
        else:
            with open_input(path, name) as source:
                data = source.read()
        return from_pair_list(read_pairs_file(data.decode("utf-8"), name))
    except UnicodeDecodeError:
        raise BadInput(f"--pairs-file {name} is not UTF-8 text") from None
    except (ReadError, PairsFileError) as error:
        raise BadInput(f"--pairs-file: {error}") from None


def _jobs_of(args):
    """The jobs of the run, and whether the references are given as one (a heading)."""
    files = args.files
    if stdin_closed() and STDIN in (*files, args.pairs_file):
        raise BadInput(STDIN_CLOSED)
    if args.pairs_file is not None:
        if files or args.pairs:
            raise BadInput("--pairs-file takes the pairs from the file: give no files and no "
                           "--pairs besides")
        jobs = _pairs_file(args.pairs_file)
        if args.pairs_file == STDIN and any(STDIN in (j.reference, j.distorted) for j in jobs):
            raise BadInput("standard input holds the pairs file, so no pair can read it ('-')")
        return jobs, False
    if files.count(STDIN) > 1:
        raise BadInput("standard input ('-') can stand for one file only")
    if args.pairs:
        if not files or len(files) % 2:
            raise BadInput(f"--pairs takes files in pairs, REF DIST [REF DIST ...], got "
                           f"{len(files)} file{'s' if len(files) != 1 else ''}")
        return from_pairs(files), False
    if len(files) < 2:
        raise BadInput(f"give a REFERENCE and at least one DISTORTED image "
                       f"(see {PROG} --help)")
    if os.path.isdir(files[0]):
        if len(files) == 2 and os.path.isdir(files[1]):
            jobs = from_directories(files[0], files[1], _image_suffixes())
            if not jobs:
                raise BadInput(f"no image files in {files[0]!r} or {files[1]!r}")
            return jobs, False
        if len(files) == 2 and not os.path.exists(files[1]):
            raise BadInput(f"{files[1]!r} does not exist: give two directories to compare the "
                           f"files they share")
        raise BadInput(f"{files[0]!r} is a directory: give two directories to compare the files "
                       f"they share, or a reference file and distorted files")
    return against_reference(files[0], files[1:]), True


def _make_samples(directory):
    from .readers.images import pillow

    if pillow() is None:
        raise BadInput(f"--make-samples writes PNG and JPEG files and needs Pillow; "
                       f"{install_hint('cli')}")
    from .samples import write_samples

    try:
        paths = write_samples(directory)
    except OSError as error:
        raise BadInput(f"cannot write the samples into {directory!r}: "
                       f"{error.strerror or error}") from None
    for path in paths:
        print(inert(path))


def _command(argv):
    args = parser().parse_intermixed_args(argv)
    if args.make_samples is not None:
        if args.files:
            raise BadInput("--make-samples takes no image files")
        _make_samples(args.make_samples)
        return 0
    settings = settings_of(args)
    jobs, one_reference = _jobs_of(args)
    from .readers.videos import is_video

    if is_video(jobs[0].reference):
        from .video_run import run_videos

        return run_videos(args, jobs, settings)
    from .image_run import run_images

    return run_images(args, jobs, settings, one_reference)


def _one_blas_thread():
    """Ask NumPy's OpenBLAS for one thread unless the user chose: it starts a thread per
    core as NumPy is imported, which costs a run tens of milliseconds and over a second of
    processor time on a large machine, and nothing here does linear algebra. Only a process
    that has not imported NumPy yet can still choose."""
    if "numpy" not in sys.modules:
        os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def main(argv=None):
    """Run the command line; returns the exit status."""
    _one_blas_thread()
    try:
        try:
            return _command(argv)
        except BadInput as error:
            say(f"{PROG}: error: {error}")
            return 2
        except KeyboardInterrupt:
            return 130
    except BrokenPipeError:
        # The reader of the results went away (e.g. `| head`): stop quietly, and let the
        # interpreter's final flush of stdout go nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


def console():
    """The console script: `main`, then the process ends at once with its exit status, once
    what it wrote to stdout and stderr is flushed. Tearing the interpreter down (every
    module's objects freed one by one, NumPy's and PyAV's too) costs a video run over 10 ms
    and has nothing left to do: every output file is committed or discarded by then, and the
    threads still there are daemons. A run on a Dask cluster ends as usual, so that the
    clean-up its libraries registered with atexit runs."""
    status = main()
    if f"{__package__}.cluster" in sys.modules:
        return status
    try:
        sys.stdout.flush()
    except OSError:
        status = max(status, 1)
    sys.stderr.flush()
    os._exit(status)
