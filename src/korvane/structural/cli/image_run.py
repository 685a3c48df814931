"""The run over pairs of image files: each pair read, scored (here or on a cluster) and its row
written as it is done, then the pooled statistics, the plot and the report."""

import contextlib
import sys

from .._extras import install_hint
from .input_files import STDIN, ReadError
from .interrupts import InterruptHold
from .options import PROG, BadInput
from .output_files import OutputError
from .rows import asked
from .run_outputs import (check_outputs, checked_plot, drawn, finish_results, finish_stats,
                          new_report, open_results, open_stats, pattern_paths, progress_bar,
                          quietly, say, shown, with_decibels, written_report)
from .tally import Tally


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
    return pattern_paths("--map", "maps", pattern, jobs)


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
        say(f"{PROG}: warning: {warning}")
    return cluster, address


# The stats files of image pairs: their option, its attribute, and the writer's method that
# writes a pair's line.
_IMAGE_STATS = (("--stats-file", "stats_file", "image_line"),
                ("--psnr-stats-file", "psnr_stats_file", "image_psnr_line"))


def _check_image_run(args):
    """What a run over images cannot do, refused before any file is read."""
    if args.scheduler is not None:
        _check_scheduler(args)
    for option, given in (("--frames", args.frames), ("--every", args.every),
                          ("--summary-only", args.summary_only or None)):
        if given is not None:
            raise BadInput(f"{option} selects or pools frames of videos")


def run_images(args, jobs, settings, one_reference):
    """Compare the pairs of image files of `jobs`, whose references are one file when
    `one_reference` (the heading names it); returns the exit status."""
    _check_image_run(args)
    heading = _heading(jobs[0].reference, settings) if one_reference else None
    map_paths = _map_paths(args.map, jobs)
    stats_paths = {option: getattr(args, attribute) for option, attribute, _ in _IMAGE_STATS
                   if getattr(args, attribute) is not None}
    check_outputs(args, jobs, maps=map_paths,
                  stats={option: [path] for option, path in stats_paths.items()})
    map_bounds = _map_bounds(args)
    plot = checked_plot(args.plot)
    report = new_report(args, settings, heading)
    cluster = _cluster(args)
    results = open_results(args.output)
    stats = [(open_stats(stats_paths[option]), method)
             for option, _, method in _IMAGE_STATS if option in stats_paths]
    progress = progress_bar(args, len(jobs))
    writer = _writer(args, results, jobs, shown(args, settings), heading)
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
                        writer.row(job, with_decibels(args, settings, row))
                    for file, method in stats if row["error"] is None else ():
                        getattr(file, method)(number, row)
            with progress.writing():
                writer.end(tally.summary(False))
    except KeyboardInterrupt:
        interrupted = True
        quietly(writer.end, tally.summary(True))
    except OutputError as error:
        say(f"{PROG}: {error}")
        status = 1
    except _cluster_error() as error:
        say(f"{PROG}: {error}")
        status = 1
    finally:
        progress.close(interrupted)
    status = finish_results(results, status)
    for file, _ in stats:
        status = max(status, finish_stats(file, status == 0 or interrupted))
    from .writers.plots import plot_pairs

    status = max(status, drawn(plot, plot_pairs, tally.numbers, tally.labels, tally.values))
    status = max(status, written_report(report))
    pairs = f"{tally.total} pair{'s' if tally.total != 1 else ''}"
    if interrupted:
        say(f"{PROG}: interrupted after {tally.done()} of {pairs}")
        return 130
    if tally.failed:
        say(f"{PROG}: {tally.failed} of {pairs} could not be compared")
        status = max(status, 1)
    if tally.nan:
        say(f"{PROG}: {tally.nan} of {pairs} scored NaN (their images hold NaN or infinite "
             f"values)")
        status = max(status, 1)
    return status


def _cluster_error():
    module = sys.modules.get(f"{__package__}.cluster")
    return module.ClusterError if module is not None else ()


def _map_bounds(args):
    from .writers.maps import parse_range

    return parse_range(args.map_range)
