"""korvane-ssim: SSIM and MS-SSIM of image files and videos; the options, and the runs that
wire the readers, the pairing of files, the scoring and the writers together.

Exit status 0 when every pair was compared, 1 when some could not be (each has its own row with
the reason), 2 for bad input before any comparison (one line on stderr, no traceback), 130 when
interrupted (the finished rows are kept).
"""

import argparse
import contextlib
import math
import os
import re
import signal
import sys

from . import _jobs
from ._readers import STDIN, ReadError, pillow

PROG = "korvane-ssim"
CLI_HINT = "install it with: pip install 'korvane[cli]'"
MAX_THREADS = 2**31 - 1

USAGE = f"""\
{PROG} [options] REFERENCE DISTORTED [DISTORTED ...]
       {PROG} [options] --pairs REF DIST [REF DIST ...]
       {PROG} [options] REF_DIR DIST_DIR
       {PROG} [options] REF_VIDEO DIST_VIDEO [DIST_VIDEO ...]
       {PROG} --make-samples DIR"""

DESCRIPTION = """\
Compare each DISTORTED image with REFERENCE, each DIST with the REF before it (--pairs), or the
files of two directories that have the same relative path, and print SSIM (and MS-SSIM with
--ms). A row is printed as soon as its pair is computed; a pair that cannot be compared gets a
row with the reason, and the run goes on. "-" reads one of the files from standard input.

Images are PNG, JPEG, TIFF or any other format Pillow reads (first frame; alpha is ignored),
at their stored depth (16-bit colour PNG and TIFF included), turned upright as their EXIF
orientation says; or .npy arrays (H, W), (H, W, C), or (C, H, W) with --channels-first.
Colour images are compared per channel and the channel values averaged, or on BT.601 luma with
--luma. Images of 8 or 16 bits default to the range of their type (255, 65535); floating-point
and wider integer ones need --data-range.

Videos (.mp4, .mkv, .webm, .y4m ...; Y4M is read as it is, the others through PyAV) are
compared frame by frame on their luma (Y, U and V with --per-channel): a row per frame with
its index and time stamp, then the mean, minimum, maximum, standard deviation and harmonic
mean of the frames' values and the frames per second. A video that ends first ends the
comparison, with a warning; videos of other sizes or frame rates are not compared."""

EPILOG = """\
exit status: 0 every pair compared; 1 some pairs could not be compared (see their rows), or
the plot could not be written; 2 bad input before any comparison (options, an unreadable
reference); 130 interrupted."""


class BadInput(Exception):
    """A problem with the command line or the reference: one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise BadInput(f"{message} (see {self.prog} --help)")


def _bounded_int(low, high):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be between {low} and {high}, got {value}")
        return value
    return parse


def _odd_int(text):
    value = _bounded_int(1, 2**31 - 1)(text)
    if value % 2 == 0:
        raise argparse.ArgumentTypeError(f"must be odd, got {value}")
    return value


def _positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"must be positive and finite, got {text}")
    return value


def _frame_range(text):
    start, colon, stop = text.partition(":")
    try:
        if not colon:
            raise ValueError
        first = int(start) if start.strip() else 0
        end = int(stop) if stop.strip() else None
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be A:B, frames A to B - 1 counted from 0 (A: "
                                         f"to the end, :B from the start), got {text!r}") from None
    if first < 0 or (end is not None and end <= first):
        raise argparse.ArgumentTypeError(f"must be A:B with 0 <= A < B, got {text!r}")
    return first, end


def _version():
    from importlib.metadata import version

    return f"{PROG} {version('korvane')}"


def _parser():
    from ._api import MS_SSIM_WEIGHTS

    parser = _Parser(prog=PROG, usage=USAGE, description=DESCRIPTION, epilog=EPILOG,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", metavar="FILE", help=argparse.SUPPRESS)
    parser.add_argument("--pairs", action="store_true",
                        help="the files are pairs: REF DIST [REF DIST ...]")
    parser.add_argument("--ms", action="store_true", help="also compute MS-SSIM")
    parser.add_argument("--scales", type=_bounded_int(1, len(MS_SSIM_WEIGHTS)), metavar="N",
                        default=len(MS_SSIM_WEIGHTS),
                        help="MS-SSIM scales (default 5: images of at least 161x161 pixels); "
                             "the first N standard weights, scaled to the sum of all five")
    parser.add_argument("--win-size", type=_odd_int, default=11, metavar="N",
                        help="taps of the Gaussian window, odd (default 11)")
    parser.add_argument("--sigma", type=_positive_float, default=1.5, metavar="S",
                        help="standard deviation of the Gaussian window (default 1.5)")
    parser.add_argument("--data-range", type=_positive_float, metavar="L",
                        help="value range of the images (default: from the 8- or 16-bit type)")
    parser.add_argument("--threads", type=_bounded_int(1, MAX_THREADS), metavar="N",
                        help="threads to use (default: every core this process may use)")
    parser.add_argument("--luma", action="store_true",
                        help="compare colour images on BT.601 luma 0.299 R + 0.587 G + 0.114 B")
    parser.add_argument("--per-channel", action="store_true",
                        help="also give the value of each colour channel (of videos: Y, U, V)")
    parser.add_argument("--channels-first", action="store_true",
                        help=".npy arrays of three axes are (C, H, W), not (H, W, C)")
    formats = parser.add_mutually_exclusive_group()
    formats.add_argument("--csv", action="store_true", help="write CSV rows")
    formats.add_argument("--json", action="store_true",
                         help="write JSON Lines: one object per pair, then a summary object")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the results to FILE instead of standard output")
    parser.add_argument("--map", metavar="FILE",
                        help="write each pair's SSIM map to FILE: a colour PNG with a legend, or "
                             "the raw float32 values in .npy; for several pairs FILE holds "
                             "{name} (the distorted file's name without extension) or {index}")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction,
                        help="progress bar on stderr (default: on a terminal, for 2+ pairs)")
    parser.add_argument("--plot", metavar="FILE",
                        help="draw the per-frame values of videos, or the values of the pairs, "
                             "with their mean into a PNG (needs matplotlib)")
    parser.add_argument("--frames", type=_frame_range, metavar="A:B",
                        help="compare frames A to B - 1 of videos, counted from 0")
    parser.add_argument("--every", type=_bounded_int(1, MAX_THREADS), metavar="N",
                        help="compare every Nth frame of videos (from the first selected)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="score the pairs of image files on a Dask cluster: the address of "
                             "its scheduler, or local:N for N worker processes on this machine "
                             "(needs the dask extra)")
    parser.add_argument("--make-samples", metavar="DIR",
                        help="write a reference and noise, blur and JPEG distortions into DIR")
    parser.add_argument("--version", action="version", version=_version())
    return parser


def _settings(args):
    from ._scoring import Settings

    return Settings(data_range=args.data_range, ms=args.ms, luma=args.luma,
                    per_channel=args.per_channel, win_size=args.win_size, sigma=args.sigma,
                    scales=args.scales, threads=args.threads,
                    channels_first=args.channels_first)


def _image_suffixes():
    image_module = pillow()
    suffixes = set(image_module.registered_extensions()) if image_module else set()
    return suffixes | {_jobs.NPY_SUFFIX}


def _is_video_run(args):
    from ._video_readers import is_video

    return bool(args.files) and len(args.files) >= 2 and is_video(args.files[0])


def _plan(args, settings):
    """The jobs and the heading of the run (None when the pairs have no one reference)."""
    files = args.files
    if files.count(STDIN) > 1:
        raise BadInput("standard input ('-') can stand for one file only")
    if args.pairs:
        if not files or len(files) % 2:
            raise BadInput(f"--pairs takes files in pairs, REF DIST [REF DIST ...], got "
                           f"{len(files)} file{'s' if len(files) != 1 else ''}")
        return _jobs.from_pairs(files), None
    if len(files) < 2:
        raise BadInput(f"give a REFERENCE and at least one DISTORTED image "
                       f"(see {PROG} --help)")
    if os.path.isdir(files[0]):
        if len(files) == 2 and os.path.isdir(files[1]):
            jobs = _jobs.from_directories(files[0], files[1], _image_suffixes())
            if not jobs:
                raise BadInput(f"no image files in {files[0]!r} or {files[1]!r}")
            return jobs, None
        raise BadInput(f"{files[0]!r} is a directory: give two directories to compare the files "
                       f"they share, or a reference file and distorted files")
    return _jobs.against_reference(files[0], files[1:]), _heading(files[0], settings)


def _heading(reference, settings):
    from ._scoring import PairError, load_reference, reference_summary

    try:
        picture = load_reference(reference, settings)
        summary = reference_summary(picture, reference, settings)
    except (ReadError, PairError) as error:
        raise BadInput(str(error)) from None
    size = f"{summary['width']}x{summary['height']}"
    if summary["channels"] > 1:
        size += f" with {summary['channels']} channels"
    if picture.orientation != 1:
        size += f", upright after EXIF orientation {picture.orientation}"
    name = "standard input" if reference == STDIN else reference
    return f"reference {name} ({size}, {summary['mode']}, data range {summary['data_range']:g})"


def _map_paths(pattern, jobs):
    """The map file of every job, from the --map pattern; None without --map."""
    if pattern is None:
        return None
    from ._map_writer import PNG_SUFFIX, SUFFIXES

    if not pattern.lower().endswith(SUFFIXES):
        raise BadInput(f"--map writes .png or .npy files, got {pattern!r}")
    if pattern.lower().endswith(PNG_SUFFIX) and pillow() is None:
        raise BadInput(f"--map writes PNG files with Pillow; {CLI_HINT}, or write .npy maps")
    fields = re.compile(r"\{(name|index)\}")
    paths = [fields.sub(lambda m: job.name if m[1] == "name" else str(index), pattern)
             for index, job in enumerate(jobs, 1)]
    seen = {}
    inputs = _input_files(jobs)
    for job, path in zip(jobs, paths):
        if path in seen:
            hint = "{index}" if "{name}" in pattern else "{name} or {index}"
            raise BadInput(f"--map {pattern!r} names the maps of {seen[path]!r} and "
                           f"{job.distorted!r} alike: put {hint} in it")
        if os.path.realpath(path) in inputs:
            raise BadInput(f"--map {pattern!r} would write the map of {job.distorted!r} over "
                           f"the input file {path!r}")
        seen[path] = job.distorted
    return paths


def _input_files(jobs):
    """The real paths of the files a run reads, which it must not write over."""
    return {os.path.realpath(path) for job in jobs for path in (job.reference, job.distorted)
            if path != STDIN}


def _writer(args, out, jobs, settings, heading):
    if args.csv:
        from ._csv_writer import CsvWriter

        return CsvWriter(out, settings)
    if args.json:
        from ._json_writer import JsonLinesWriter

        return JsonLinesWriter(out)
    from ._table_writer import TableWriter

    return TableWriter(out, jobs, settings, heading=heading, pairs=args.pairs)


def _progress(args, total, unit="pair"):
    """The progress bar: by default on a terminal, for two or more pairs or for videos."""
    from ._progress import Progress, tqdm_available

    if args.progress and not tqdm_available():
        raise BadInput(f"--progress needs tqdm; {CLI_HINT}")
    worth_it = unit == "frame" or total > 1
    enabled = args.progress if args.progress is not None else (
        worth_it and sys.stderr.isatty() and tqdm_available())
    return Progress(total, enabled, unit)


def _open_output(path):
    if path is None:
        return sys.stdout
    try:
        return open(path, "w", encoding="utf-8", newline="")
    except OSError as error:
        raise BadInput(f"cannot write {path!r}: {error.strerror or error}") from None


class _Tally:
    """What the run has done so far, and its summary."""

    def __init__(self, total, ms):
        self.total, self.failed, self.values = total, 0, {"ssim": []}
        self.labels = []  # of the pairs compared
        if ms:
            self.values["ms_ssim"] = []

    def add(self, job, row):
        if row["error"] is not None:
            self.failed += 1
            return
        self.labels.append(job.label)
        for metric, values in self.values.items():
            values.append(row[metric])

    def done(self):
        return self.failed + len(self.values["ssim"])

    def summary(self, interrupted):
        summary = {"pairs": self.total, "compared": len(self.values["ssim"]),
                   "failed": self.failed}
        for metric, values in self.values.items():
            summary[f"{metric}_mean"] = math.fsum(values) / len(values) if values else None
            summary[f"{metric}_min"] = min(values) if values else None
        if interrupted:
            summary["interrupted"] = True
        return summary


def _score(job, settings, map_path):
    from ._scoring import failed_row, score_pair, score_pair_with_map

    if job.problem is not None:
        return failed_row(job.reference, job.distorted, job.problem, settings)
    if map_path is None:
        return score_pair(job.reference, job.distorted, settings)
    row, ssim_map = score_pair_with_map(job.reference, job.distorted, settings)
    if ssim_map is not None:
        from ._map_writer import write_map

        try:
            write_map(map_path, ssim_map, row["height"], row["width"])
        except OSError as error:
            row["error"] = f"cannot write the map {map_path!r}: {error.strerror or error}"
    return row


def _local_rows(jobs, settings, map_paths, progress):
    for index, job in enumerate(jobs):
        yield _score(job, settings, map_paths and map_paths[index])
        progress.step()


def _check_scheduler(args):
    """What a run on a cluster cannot do, refused before any file is read."""
    if args.map is not None:
        raise BadInput("--map is written here, not on a cluster: leave out --scheduler")
    if "-" in args.files:
        raise BadInput("standard input cannot be read on a cluster: leave out --scheduler")


def _cluster(args):
    """The module that scores on a cluster; None without --scheduler."""
    if args.scheduler is None:
        return None
    try:
        from . import _cluster
    except ModuleNotFoundError as error:
        raise BadInput(str(error)) from None
    warning = _cluster.exposure(args.scheduler)
    if warning:
        print(f"{PROG}: warning: {warning}", file=sys.stderr)
    return _cluster


def _run(args, jobs, settings, heading):
    map_paths = _map_paths(args.map, jobs)
    plot = _plot_check(args.plot, jobs)
    cluster = _cluster(args)
    out = _open_output(args.output)
    progress = _progress(args, len(jobs))
    writer = _writer(args, out, jobs, settings, heading)
    tally = _Tally(len(jobs), settings.ms)
    interrupted = False
    try:
        with contextlib.ExitStack() as stack:
            if cluster is None:
                rows = _local_rows(jobs, settings, map_paths, progress)
            else:
                try:
                    client = stack.enter_context(cluster.session(args.scheduler))
                except cluster.ClusterError as error:
                    raise BadInput(str(error)) from None
                rows = cluster.rows(client, jobs, settings, progress.step)
            stack.callback(rows.close)
            with progress.writing():
                writer.begin()
            # Rows first: a local run counts a pair on its progress bar when asked for the next.
            for row, job in zip(rows, jobs):
                tally.add(job, row)
                with progress.writing():
                    writer.row(job, row)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        progress.close()
    writer.end(tally.summary(interrupted))
    if out is not sys.stdout:
        out.close()
    from ._plot_writer import plot_pairs

    status = _drawn(plot, plot_pairs, tally.labels, tally.values)
    pairs = f"{tally.total} pair{'s' if tally.total != 1 else ''}"
    if interrupted:
        print(f"{PROG}: interrupted after {tally.done()} of {pairs}", file=sys.stderr)
        return 130
    if tally.failed:
        print(f"{PROG}: {tally.failed} of {pairs} could not be compared", file=sys.stderr)
        return 1
    return status


PLOT_HINT = "install it with: pip install 'korvane[plot]'"


def _plot_check(path, jobs):
    """The --plot file, checked before any work: a format matplotlib writes, no input file, and
    matplotlib."""
    if path is None:
        return None
    from ._plot_writer import SUFFIXES, matplotlib_available

    if not path.lower().endswith(SUFFIXES):
        raise BadInput(f"--plot writes {', '.join(SUFFIXES)} files, got {path!r}")
    if os.path.realpath(path) in _input_files(jobs):
        raise BadInput(f"--plot {path!r} would write over an input file")
    if not matplotlib_available():
        raise BadInput(f"--plot needs matplotlib; {PLOT_HINT}")
    return path


def _drawn(path, draw, *data):
    """Exit status of drawing the plot: 0, or 1 (with a line on stderr) when it cannot be
    written."""
    if path is None:
        return 0
    try:
        draw(path, *data)
    except OSError as error:
        print(f"{PROG}: cannot write the plot {path!r}: {error.strerror or error}",
              file=sys.stderr)
        return 1
    return 0


def _draw_videos(path, summaries):
    from ._plot_writer import plot_videos

    return _drawn(path, plot_videos, [(pair.distorted, pair.curves(), summary)
                                      for pair, summary in summaries if summary["frames"]])


def _video_jobs(args):
    files = args.files
    if STDIN in files:
        raise BadInput("videos are read from files, not from standard input")
    if args.map is not None:
        raise BadInput("--map writes the maps of images; videos are compared frame by frame")
    if args.pairs:
        if len(files) % 2:
            raise BadInput(f"--pairs takes files in pairs, REF DIST [REF DIST ...], got "
                           f"{len(files)} files")
        return _jobs.from_pairs(files)
    return _jobs.against_reference(files[0], files[1:])


def _open_videos(jobs, settings):
    """The pairs of videos, opened and checked (a pair that cannot be compared: its error),
    and the heading of every reference; a reference that cannot be read is bad input."""
    from ._scoring import PairError
    from ._video_scoring import VideoPair, describe_reference, open_reference

    headings, pairs = {}, []
    for job in jobs:
        if job.reference not in headings:
            try:
                headings[job.reference] = describe_reference(
                    open_reference(job.reference, settings), settings)
            except (ReadError, PairError) as error:
                raise BadInput(str(error)) from None
        try:
            pairs.append(VideoPair(job.reference, job.distorted, settings))
        except (ReadError, PairError) as error:
            pairs.append(str(error))
    return pairs, headings


def _video_writer(args, out, settings):
    if args.csv:
        from ._csv_writer import VideoCsvWriter

        return VideoCsvWriter(out, settings)
    if args.json:
        from ._json_writer import JsonLinesWriter

        return JsonLinesWriter(out)
    from ._table_writer import VideoTableWriter

    return VideoTableWriter(out, settings)


class _InterruptHold:
    """Ctrl-C held back while a row is written and pooled, so that the statistics count
    exactly the rows written; it takes effect as soon as the row is done. (Blocking the signal
    would not do: any thread may take it, and the interpreter then interrupts the main one.)"""

    def __init__(self):
        self.holding = self.pending = False
        self.previous = None

    def __enter__(self):
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self.previous = signal.signal(signal.SIGINT, self._handler)
        return self

    def __exit__(self, *failure):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)

    def _handler(self, signum, frame):
        if self.holding:
            self.pending = True
            return
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self):
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt


def _compare_video(job, pair, selection, writer, progress, hold):
    """Write the rows of one pair of videos and its pooled statistics; returns the summary
    (with "interrupted" after Ctrl-C: the statistics of the rows written)."""
    from ._scoring import PairError

    with progress.writing():
        writer.video(job, pair.heading())
    error, interrupted, rows = None, False, None
    try:
        with hold.held():
            rows = pair.rows(selection)
        for row in rows:
            with hold.held(), progress.writing():
                writer.frame(job, row)
                pair.add(row)
            progress.step()
    except (ReadError, PairError) as failure:
        error = str(failure)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        if rows is not None:
            rows.close()  # stops the decoding threads
    summary = pair.summary(error)
    if interrupted:
        summary["interrupted"] = True
    with progress.writing():
        writer.video_end(job, summary)
        if summary["warning"]:
            print(f"{PROG}: warning: {summary['warning']}", file=sys.stderr, flush=True)
    return summary


def _run_videos(args, settings):
    from ._video_scoring import Selection

    jobs = _video_jobs(args)
    start, stop = args.frames or (0, None)
    selection = Selection(start, stop, args.every or 1)
    plot = _plot_check(args.plot, jobs)
    pairs, headings = _open_videos(jobs, settings)
    out = _open_output(args.output)
    totals = [p.total(selection) for p in pairs if not isinstance(p, str)]
    progress = _progress(args, None if None in totals else sum(totals), unit="frame")
    writer = _video_writer(args, out, settings)
    summaries, failed, interrupted = [], 0, False
    try:
        hold = _InterruptHold()
        with progress.writing():
            writer.begin()
        for job, pair in zip(jobs, pairs):
            if isinstance(pair, str):
                failed += 1
                with progress.writing():
                    writer.video_failed(job, headings[job.reference], pair)
                continue
            with hold:
                summary = _compare_video(job, pair, selection, writer, progress, hold)
            summaries.append((pair, summary))
            failed += summary["error"] is not None
            if summary.get("interrupted"):
                raise KeyboardInterrupt
    except KeyboardInterrupt:
        interrupted = True
    finally:
        progress.close()
    frames = sum(summary["frames"] for _, summary in summaries)
    compared = sum(summary["error"] is None for _, summary in summaries)
    closing = {"videos": len(jobs), "compared": compared, "failed": failed, "frames": frames}
    if interrupted:
        closing["interrupted"] = True
    writer.end(closing)
    if out is not sys.stdout:
        out.close()
    status = _draw_videos(plot, summaries)
    videos = f"{len(jobs)} video pair{'s' if len(jobs) != 1 else ''}"
    if interrupted:
        print(f"{PROG}: interrupted after {frames} frames", file=sys.stderr)
        return 130
    if failed:
        print(f"{PROG}: {failed} of {videos} could not be compared", file=sys.stderr)
        return 1
    return status


def _make_samples(directory):
    if pillow() is None:
        raise BadInput(f"--make-samples writes PNG and JPEG files and needs Pillow; {CLI_HINT}")
    from ._samples import write_samples

    try:
        paths = write_samples(directory)
    except OSError as error:
        raise BadInput(f"cannot write the samples into {directory!r}: "
                       f"{error.strerror or error}") from None
    for path in paths:
        print(path)


def main(argv=None):
    """Run the command line; returns the exit status."""
    try:
        try:
            args = _parser().parse_intermixed_args(argv)
            if args.make_samples is not None:
                if args.files:
                    raise BadInput("--make-samples takes no image files")
                _make_samples(args.make_samples)
                return 0
            settings = _settings(args)
            if _is_video_run(args):
                if args.scheduler is not None:
                    raise BadInput("--scheduler scores image files; videos are scored here")
                return _run_videos(args, settings)
            if args.scheduler is not None:
                _check_scheduler(args)
            if args.frames is not None or args.every is not None:
                raise BadInput("--frames and --every select frames of videos")
            jobs, heading = _plan(args, settings)
            return _run(args, jobs, settings, heading)
        except BadInput as error:
            print(f"{PROG}: error: {error}", file=sys.stderr)
            return 2
        except KeyboardInterrupt:
            return 130
    except BrokenPipeError:
        # The reader of the results went away (e.g. `| head`): stop quietly, and let the
        # interpreter's final flush of stdout go nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
