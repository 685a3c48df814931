"""korvane-ssim: SSIM and MS-SSIM of image files and videos; the runs that wire the readers,
the pairing of files, the scoring and the writers together.

Exit status 0 when every pair was compared, 1 when some could not be (each has its own row with
the reason) or an output could not be written, 2 for bad input before any comparison (one line
on stderr, no traceback), 130 when interrupted (the finished rows are kept).
"""

import contextlib
import dataclasses
import os
import re
import sys

from .._extras import install_hint
from .input_files import STDIN, STDIN_CLOSED, ReadError, open_input, read_stdin, stdin_closed
from .interrupts import InterruptHold
from .jobs import (NPY_SUFFIX, PairsFileError, against_reference, from_directories, from_pair_list,
                   from_pairs, read_pairs_file)
from .options import PROG, BadInput, parser
from .output_files import OutputError, Results, check_not_inputs
from .rows import asked, decibels
from .tally import Tally
from .terminal import inert



def _say(line):
    """A line on stderr; the names it holds cannot drive the terminal."""
    print(inert(line), file=sys.stderr, flush=True)


def _settings(args):
    from .._api import MS_SSIM_WEIGHTS
    from .pair_scoring import Settings
    from .readers.raw_formats import RawFormat

    chosen = args.metrics or {"ssim"}
    ssim, ms = "ssim" in chosen, args.ms or "ms" in chosen
    psnr = args.psnr or args.psnr_stats_file is not None or "psnr" in chosen
    _check_without_ssim(args, ssim, ms)
    if args.uniform and ms:
        raise BadInput("MS-SSIM always uses the Gaussian window: leave out --uniform or --ms")
    # libvmaf has an MS-SSIM of its own, of five scales; FFmpeg has none.
    if args.like is not None and (args.uniform or args.win_size != 11 or args.sigma != 1.5
                                  or (ms and (args.like == "ffmpeg"
                                                   or args.scales != len(MS_SSIM_WEIGHTS)))):
        owner = {"ffmpeg": "FFmpeg's", "libvmaf": "libvmaf's"}[args.like]
        leave = "--scales" if args.like == "libvmaf" else "--ms"
        raise BadInput(f"--like {args.like} has {owner} own window: leave out {leave}, "
                       f"--uniform, --win-size and --sigma")
    if args.like is not None and args.map is not None:
        raise BadInput(f"--like {args.like} gives values but no SSIM map: leave out --map")
    raw = None
    if args.size is not None:
        width, height = args.size
        raw = RawFormat(width, height, args.pix_fmt, args.rate)
    # The stats files have a value per plane, so the planes are compared as with
    # --per-channel.
    stats_files = args.stats_file is not None or args.psnr_stats_file is not None
    return Settings(data_range=args.data_range, ssim=ssim, ms=ms, psnr=psnr, like=args.like,
                    percentiles=args.percentiles or (), luma=args.luma,
                    per_channel=args.per_channel or stats_files,
                    win_size=args.win_size, sigma=args.sigma, scales=args.scales,
                    threads=args.threads, channels_first=args.channels_first,
                    gaussian=not args.uniform, k1=args.k1, k2=args.k2,
                    scale=args.scale_filter if args.scale else None, raw=raw)


def _check_without_ssim(args, ssim, ms):
    """What a run without SSIM cannot give, refused before any file is read."""
    if ssim:
        return
    for option, given in (("--stats-file", args.stats_file), ("--map", args.map)):
        if given is not None:
            raise BadInput(f"{option} writes SSIM values: add ssim to --metrics or leave out "
                           f"{option}")
    if ms:
        return
    defaults = parser().parse_args([])
    window = [option for option in ("--like", "--uniform", "--win-size", "--sigma", "--k1",
                                    "--k2", "--scales")
              if getattr(args, option[2:].replace("-", "_"))
              != getattr(defaults, option[2:].replace("-", "_"))]
    if window:
        raise BadInput(f"{', '.join(window)} set{'s' if len(window) == 1 else ''} how SSIM is "
                       f"computed, and --metrics asks for PSNR alone: leave "
                       f"{'it' if len(window) == 1 else 'them'} out")
    if args.plot is not None:
        raise BadInput("--plot draws SSIM and MS-SSIM, and --metrics asks for PSNR alone: "
                       "leave out --plot, or see PSNR's curve with --report")


def _shown(args, settings):
    """The settings the writers show: per channel only when asked for."""
    return dataclasses.replace(settings, per_channel=args.per_channel)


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


def _heading(reference, settings):
    from .pair_scoring import PairError, load_reference, reference_summary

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


def _filled(pattern, name, index):
    return re.sub(r"\{(name|index)\}", lambda m: name if m[1] == "name" else str(index), pattern)


def _pattern_paths(option, noun, pattern, jobs):
    """The file of every job from a pattern holding {name} or {index}; names that two jobs
    would share are refused."""
    paths = [_filled(pattern, job.name, index) for index, job in enumerate(jobs, 1)]
    seen: dict[str, str] = {}
    for job, path in zip(jobs, paths):
        if path in seen:
            hint = "{index}" if "{name}" in pattern else "{name} or {index}"
            raise BadInput(f"{option} {pattern!r} names the {noun} of {seen[path]!r} and "
                           f"{job.distorted!r} alike: put {hint} in it")
        seen[path] = job.distorted
    return paths


def _map_paths(pattern, jobs):
    """The map file of every job, from the --map pattern; None without --map."""
    if pattern is None:
        return None
    from .readers.images import pillow
    from .writers.maps import PNG_SUFFIX, SUFFIXES

    if not pattern.lower().endswith(SUFFIXES):
        raise BadInput(f"--map writes .png or .npy files, got {pattern!r}")
    if pattern.lower().endswith(PNG_SUFFIX) and pillow() is None:
        raise BadInput(f"--map writes PNG files with Pillow; {install_hint('cli')}, or write .npy "
                       f"maps")
    return _pattern_paths("--map", "maps", pattern, jobs)


def _check_outputs(args, jobs, maps=None, stats=None):
    """No output may be an input of the run, nor two outputs one file; `stats`: the stats
    files of each option."""
    outputs = [("-o", args.output), ("--plot", args.plot), ("--report", args.report)]
    for option, paths in (stats or {}).items():
        outputs += [(option, path) for path in paths]
    if maps is not None:
        outputs += [("--map", path) for path in maps]
    inputs = [path for job in jobs for path in (job.reference, job.distorted) if path != STDIN]
    try:
        check_not_inputs([(what, path) for what, path in outputs if path is not None], inputs)
    except OutputError as error:
        raise BadInput(str(error)) from None


def _writer(args, out, jobs, settings, heading):
    if args.csv:
        from .writers.csv_file import CsvWriter

        return CsvWriter(out, settings, db=args.db)
    if args.json:
        from .writers.json_lines import JsonLinesWriter

        return JsonLinesWriter(out)
    from .writers.table import TableWriter

    return TableWriter(out, jobs, settings, heading=heading,
                       pairs=args.pairs or args.pairs_file is not None, db=args.db)


def _progress(args, total, unit="pair"):
    """The progress bar: by default on a terminal, for two or more pairs or for videos."""
    from .progress import Progress, tqdm_available

    if args.progress and not tqdm_available():
        raise BadInput(f"--progress needs tqdm; {install_hint('cli')}")
    worth_it = unit == "frame" or total > 1
    enabled = args.progress if args.progress is not None else (
        worth_it and sys.stderr.isatty() and tqdm_available())
    return Progress(total, enabled, unit)


def _results(path):
    try:
        return Results(path)
    except OutputError as error:
        raise BadInput(str(error)) from None


def _finish_results(results, status):
    """Put the results file in place (the rows written are whole, also after Ctrl-C), or say
    why they could not be written; returns the exit status."""
    try:
        results.close(keep=True)
    except OutputError as error:
        _say(f"{PROG}: {error}")
        return max(status, 1)
    if results.failed and results.path is None:
        # What is left in stdout's buffer would fail again at exit: let it go nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return status


def _caption(job, row, metrics):
    values = "  ".join(f"{metric.title} {row[metric.key]:.6f}" for metric in metrics)
    return (values, f"{job.distorted} against {job.reference}")


def _score(job, settings, map_path, map_bounds, report=None):
    from .pair_scoring import failed_row, score_pair, score_pair_with_map

    if job.problem is not None:
        row = failed_row(job.reference, job.distorted, job.problem, settings)
        if report is not None:
            report.add(row, None, None)
        return row
    if map_path is None and report is None:
        return score_pair(job.reference, job.distorted, settings)
    row, ssim_map = score_pair_with_map(job.reference, job.distorted, settings)
    if report is not None:
        report.add(row, _report_pixels(job, row, settings), ssim_map)
    if ssim_map is not None and map_path is not None:
        from .writers.maps import write_map

        try:
            write_map(map_path, ssim_map, row["height"], row["width"], map_bounds,
                      _caption(job, row, asked(settings)))
        except OutputError as error:
            row["error"] = f"cannot write the map {map_path!r}: {str(error).split(': ', 1)[-1]}"
    return row


def _report_pixels(job, row, settings):
    """The distorted image again for the report's thumbnail (None from standard input, which
    cannot be read twice)."""
    from .readers.images import read_image

    if row["error"] is not None or job.distorted == STDIN:
        return None
    try:
        return read_image(job.distorted, settings.channels_first).pixels
    except ReadError:
        return None


def _local_rows(jobs, settings, map_paths, map_bounds, progress, report):
    for index, job in enumerate(jobs):
        yield _score(job, settings, map_paths and map_paths[index], map_bounds, report)
        progress.step()


def _check_scheduler(args):
    """What a run on a cluster cannot do, refused before any file is read."""
    for option, given in (("--map", args.map), ("--report", args.report)):
        if given is not None:
            raise BadInput(f"{option} is written here, not on a cluster: leave out --scheduler")
    if "-" in args.files:
        raise BadInput("standard input cannot be read on a cluster: leave out --scheduler")


def _cluster(args):
    """The module that scores on a cluster; None without --scheduler."""
    if args.scheduler is None:
        return None
    try:
        from . import cluster
    except ModuleNotFoundError as error:
        raise BadInput(str(error)) from None
    try:
        address = cluster.checked_address(args.scheduler)
    except cluster.ClusterError as error:
        raise BadInput(str(error)) from None
    for warning in cluster.warnings_of(address):
        _say(f"{PROG}: warning: {warning}")
    return cluster, address


def _stats_writer(path):
    from .writers.stats_file import StatsFileWriter

    try:
        return StatsFileWriter(path)
    except OutputError as error:
        raise BadInput(str(error)) from None


# The stats files of image pairs: their option, its attribute, and the writer's method that
# writes a pair's line.
_IMAGE_STATS = (("--stats-file", "stats_file", "image_line"),
                ("--psnr-stats-file", "psnr_stats_file", "image_psnr_line"))


def _decibels(args, settings, row):
    """The row with each value's dB beside it, with --db."""
    if not args.db or row.get("error") is not None:
        return row
    for metric in asked(settings):
        if metric.has_db:
            row[f"{metric.key}_db"] = decibels(row[metric.key])
    return row


def _run(args, jobs, settings, heading):
    map_paths = _map_paths(args.map, jobs)
    stats_paths = {option: getattr(args, attribute) for option, attribute, _ in _IMAGE_STATS
                   if getattr(args, attribute) is not None}
    _check_outputs(args, jobs, maps=map_paths,
                   stats={option: [path] for option, path in stats_paths.items()})
    map_bounds = _map_bounds(args)
    plot = _plot_check(args.plot)
    report = _report(args, settings, heading)
    cluster = _cluster(args)
    results = _results(args.output)
    stats = [(_stats_writer(stats_paths[option]), method)
             for option, _, method in _IMAGE_STATS if option in stats_paths]
    progress = _progress(args, len(jobs))
    writer = _writer(args, results, jobs, _shown(args, settings), heading)
    tally = Tally(len(jobs), asked(settings), settings.percentiles)
    interrupted, status = False, 0
    try:
        with contextlib.ExitStack() as stack:
            if cluster is None:
                rows = _local_rows(jobs, settings, map_paths, map_bounds, progress, report)
            else:
                module, address = cluster
                try:
                    client = stack.enter_context(module.session(address,
                                                                args.scheduler_timeout))
                except module.ClusterError as error:
                    raise BadInput(str(error)) from None
                rows = module.rows(client, jobs, settings, progress.step,
                                   args.scheduler_timeout)
            stack.callback(rows.close)
            with progress.writing():
                writer.begin()
            hold = stack.enter_context(InterruptHold())
            # Rows first: a local run counts a pair on its progress bar when asked for the next.
            for number, (row, job) in enumerate(zip(rows, jobs), 1):
                with hold.held():
                    tally.add(number, job, row)
                    with progress.writing():
                        writer.row(job, _decibels(args, settings, row))
                    for file, method in stats if row["error"] is None else ():
                        getattr(file, method)(number, row)
            with progress.writing():
                writer.end(tally.summary(False))
    except KeyboardInterrupt:
        interrupted = True
        _quietly(writer.end, tally.summary(True))
    except OutputError as error:
        _say(f"{PROG}: {error}")
        status = 1
    except _cluster_error() as error:
        _say(f"{PROG}: {error}")
        status = 1
    finally:
        progress.close(interrupted)
    status = _finish_results(results, status)
    for file, _ in stats:
        status = max(status, _finish_stats(file, status == 0 or interrupted))
    from .writers.plots import plot_pairs

    status = max(status, _drawn(plot, plot_pairs, tally.numbers, tally.labels, tally.values))
    status = max(status, _written_report(report))
    pairs = f"{tally.total} pair{'s' if tally.total != 1 else ''}"
    if interrupted:
        _say(f"{PROG}: interrupted after {tally.done()} of {pairs}")
        return 130
    if tally.failed:
        _say(f"{PROG}: {tally.failed} of {pairs} could not be compared")
        status = max(status, 1)
    if tally.nan:
        _say(f"{PROG}: {tally.nan} of {pairs} scored NaN (their images hold NaN or infinite "
             f"values)")
        status = max(status, 1)
    return status


def _cluster_error():
    module = sys.modules.get(f"{__package__}.cluster")
    return module.ClusterError if module is not None else ()


def _quietly(action, *data):
    """Write what closes the output after Ctrl-C, unless the output has failed."""
    with contextlib.suppress(OutputError):
        action(*data)


def _finish_stats(stats, keep):
    if stats is None:
        return 0
    try:
        stats.close(keep)
    except OutputError as error:
        _say(f"{PROG}: {error}")
        return 1
    return 0


def _map_bounds(args):
    from .writers.maps import parse_range

    return parse_range(args.map_range)


def _plot_check(path):
    """The --plot file, checked before any work: a format matplotlib writes, and matplotlib."""
    if path is None:
        return None
    from .writers.plots import SUFFIXES, matplotlib_available

    if not path.lower().endswith(SUFFIXES):
        raise BadInput(f"--plot writes {', '.join(SUFFIXES)} files, got {path!r}")
    if not matplotlib_available():
        raise BadInput(f"--plot needs matplotlib; {install_hint('plot')}")
    return path


def _report(args, settings, heading=None, videos=False):
    """The report to fill, checked before any work: an HTML file name, and Bokeh; None
    without --report."""
    if args.report is None:
        return None
    from .writers.report import SUFFIXES, ImageReport, VideoReport, bokeh_available

    if not args.report.lower().endswith(SUFFIXES):
        raise BadInput(f"--report writes an .html file, got {args.report!r}")
    if not bokeh_available():
        raise BadInput(f"--report needs Bokeh; {install_hint('report')}")
    from ... import __version__

    shown = _shown(args, settings)
    if videos:
        return VideoReport(args.report, shown, args.report_worst, __version__)
    return ImageReport(args.report, shown, asked(settings), heading, __version__)


def _written_report(report):
    """Exit status of writing the report: 0, or 1 (with a line on stderr)."""
    if report is None:
        return 0
    try:
        report.write()
    except OutputError as error:
        _say(f"{PROG}: {error}")
        return 1
    return 0


def _report_videos(report, summaries):
    """Fill the report with every video compared, its worst frames read again; returns the
    exit status of writing it."""
    if report is None:
        return 0
    from .pair_scoring import PairError
    from .writers.report import worst_frames

    for pair, summary in summaries:
        if not summary["frames"]:
            continue
        series = pair.series()
        try:
            kept = pair.frames_with_maps(worst_frames(series[0], series[2][pair.metrics[0]],
                                                      report.worst_count))
        except (ReadError, PairError) as error:
            _say(f"{PROG}: warning: the report shows no worst frames of {pair.distorted!r}: "
                 f"{error}")
            kept = {}
        report.add(summary, pair.heading(), series, kept)
    return _written_report(report)


def _drawn(path, draw, *data):
    """Exit status of drawing the plot: 0, or 1 (with a line on stderr) when it cannot be
    written."""
    if path is None:
        return 0
    try:
        draw(path, *data)
    except OutputError as error:
        _say(f"{PROG}: cannot write the plot {path!r}: {str(error).split(': ', 1)[-1]}")
        return 1
    return 0


def _draw_videos(path, summaries):
    from .writers.plots import plot_videos

    return _drawn(path, plot_videos, [(pair.distorted, pair.curves(), summary)
                                      for pair, summary in summaries if summary["frames"]])


def _check_video_run(args, jobs):
    if any(STDIN in (job.reference, job.distorted) for job in jobs):
        raise BadInput("videos are read from files, not from standard input")
    if args.map is not None:
        raise BadInput("--map writes the maps of images; videos are compared frame by frame")
    if args.scheduler is not None:
        raise BadInput("--scheduler scores image files; videos are scored here")


def _open_videos(jobs, settings):
    """The pairs of videos, opened and checked (a pair that cannot be compared: its error),
    and the heading of every reference; a reference that cannot be read is bad input."""
    from .pair_scoring import PairError
    from .video_scoring import VideoPair, describe_reference, open_reference

    headings: dict[str, str] = {}
    references: dict[str, object] = {}
    pairs: list[VideoPair | str] = []
    for job in jobs:
        if job.reference not in headings:
            try:
                references[job.reference] = open_reference(job.reference, settings)
                headings[job.reference] = describe_reference(references[job.reference],
                                                             settings)
            except (ReadError, PairError) as error:
                raise BadInput(str(error)) from None
        try:
            pairs.append(VideoPair(references[job.reference], job.distorted, settings))
        except (ReadError, PairError, ValueError) as error:
            pairs.append(str(error))
    return pairs, headings


def _video_writer(args, out, settings):
    if args.csv:
        from .writers.csv_file import VideoCsvWriter

        return VideoCsvWriter(out, settings, db=args.db, summary_only=args.summary_only)
    if args.json:
        from .writers.json_lines import JsonLinesWriter

        return JsonLinesWriter(out, summary_only=args.summary_only)
    from .writers.table import VideoTableWriter

    return VideoTableWriter(out, settings, db=args.db, summary_only=args.summary_only)


def _ssim_stats_line(stats, row):
    from .writers.stats_file import plane_letters

    values = row["ssim_per_channel"]
    combined = row.get("ssim_all", row["ssim"])
    stats.line(row["frame"] + 1, plane_letters(len(values)), values, combined)


def _psnr_stats_line(stats, row):
    from .writers.stats_file import plane_letters

    mse, psnr = row["mse_per_channel"], row["psnr_per_channel"]
    stats.psnr_line(row["frame"] + 1, plane_letters(len(mse)), mse, psnr,
                    row.get("mse_all", mse[0]), row.get("psnr_all", psnr[0]))


# The stats files of videos: their option, its attribute, and how a frame's line is written.
_VIDEO_STATS = (("--stats-file", "stats_file", _ssim_stats_line),
                ("--psnr-stats-file", "psnr_stats_file", _psnr_stats_line))


def _compare_video(args, job, pair, selection, writer, progress, hold, stats):
    """Write the rows of one pair of videos and its pooled statistics; returns the summary
    (with "interrupted" after Ctrl-C: the statistics of the rows written)."""
    from .pair_scoring import PairError

    with progress.writing():
        writer.video(job, pair.heading(), pair.notes, pair.planes)
    error, interrupted, rows = None, False, None
    try:
        with hold.held():
            rows = pair.rows(selection)
        for row in rows:
            with hold.held(), progress.writing():
                writer.frame(job, _decibels(args, pair.settings, row))
                pair.add(row)
                for file, write_line in stats:
                    write_line(file, row)
            progress.step()
    except (ReadError, PairError) as failure:
        error = str(failure)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        if rows is not None:
            rows.close()  # stops the decoding threads
    summary = pair.summary(error, None if interrupted else selection)
    if interrupted:
        summary["interrupted"] = True
    with progress.writing():
        _quietly(writer.video_end, job, summary)
        if summary["warning"]:
            _say(f"{PROG}: warning: {summary['warning']}")
    return summary


def _video_stats_paths(args, jobs):
    """The stats files of every job, by option."""
    paths = {}
    for option, attribute, _ in _VIDEO_STATS:
        pattern = getattr(args, attribute)
        if pattern is not None:
            paths[option] = ([pattern] if len(jobs) == 1 else
                             _pattern_paths(option, "stats files", pattern, jobs))
    return paths


def _run_videos(args, jobs, settings):
    from .video_scoring import Selection

    _check_video_run(args, jobs)
    start, stop = args.frames or (0, None)
    selection = Selection(start, stop, args.every or 1)
    stats_paths = _video_stats_paths(args, jobs)
    _check_outputs(args, jobs, stats=stats_paths)
    plot = _plot_check(args.plot)
    report = _report(args, settings, videos=True)
    pairs, headings = _open_videos(jobs, settings)
    results = _results(args.output)
    totals = [p.total(selection) for p in pairs if not isinstance(p, str)]
    progress = _progress(args, None if None in totals else sum(totals), unit="frame")
    writer = _video_writer(args, results, _shown(args, settings))
    summaries, failed, interrupted, status = [], 0, False, 0
    try:
        hold = InterruptHold()
        with progress.writing():
            writer.begin()
        for index, (job, pair) in enumerate(zip(jobs, pairs)):
            if isinstance(pair, str):
                failed += 1
                with progress.writing():
                    writer.video_failed(job, headings[job.reference], pair)
                continue
            stats = [(_stats_writer(stats_paths[option][index]), write_line)
                     for option, _, write_line in _VIDEO_STATS if option in stats_paths]
            with hold:
                summary = _compare_video(args, job, pair, selection, writer, progress, hold,
                                         stats)
            for file, _ in stats:
                status = max(status, _finish_stats(file, True))
            summaries.append((pair, summary))
            failed += summary["error"] is not None
            if summary.get("interrupted"):
                raise KeyboardInterrupt
    except KeyboardInterrupt:
        interrupted = True
    except OutputError as error:
        _say(f"{PROG}: {error}")
        status = 1
    finally:
        progress.close(interrupted)
    frames = sum(summary["frames"] for _, summary in summaries)
    compared = sum(summary["error"] is None for _, summary in summaries)
    closing = {"videos": len(jobs), "compared": compared, "failed": failed, "frames": frames}
    if interrupted:
        closing["interrupted"] = True
    _quietly(writer.end, closing)
    status = _finish_results(results, status)
    status = max(status, _draw_videos(plot, summaries))
    status = max(status, _report_videos(report, summaries))
    videos = f"{len(jobs)} video pair{'s' if len(jobs) != 1 else ''}"
    if interrupted:
        _say(f"{PROG}: interrupted after {frames} frames")
        return 130
    if failed:
        _say(f"{PROG}: {failed} of {videos} could not be compared")
        return 1
    return status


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
    settings = _settings(args)
    jobs, one_reference = _jobs_of(args)
    from .readers.videos import is_video

    if is_video(jobs[0].reference):
        return _run_videos(args, jobs, settings)
    if args.scheduler is not None:
        _check_scheduler(args)
    for option, given in (("--frames", args.frames), ("--every", args.every),
                          ("--summary-only", args.summary_only or None)):
        if given is not None:
            raise BadInput(f"{option} selects or pools frames of videos")
    heading = _heading(jobs[0].reference, settings) if one_reference else None
    return _run(args, jobs, settings, heading)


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
            _say(f"{PROG}: error: {error}")
            return 2
        except KeyboardInterrupt:
            return 130
    except BrokenPipeError:
        # The reader of the results went away (e.g. `| head`): stop quietly, and let the
        # interpreter's final flush of stdout go nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
