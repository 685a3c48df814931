"""What the image and video runs share about their outputs: each checked and opened before any
work (results, stats files, plot, report, progress bar), and closed after it with the exit
status it leaves."""

import contextlib
import dataclasses
import os
import re
import sys

from .._extras import install_hint
from .options import PROG, BadInput
from .output_files import OutputError, Results, check_not_inputs
from .input_files import STDIN
from .rows import asked, decibels
from .terminal import inert


def say(line):
    """A line on stderr; the names it holds cannot drive the terminal."""
    print(inert(line), file=sys.stderr, flush=True)


def shown(args, settings):
    """The settings the writers show: per channel only when asked for."""
    return dataclasses.replace(settings, per_channel=args.per_channel)


def _filled(pattern, name, index):
    return re.sub(r"\{(name|index)\}", lambda m: name if m[1] == "name" else str(index), pattern)


def pattern_paths(option, noun, pattern, jobs):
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


def check_outputs(args, jobs, maps=None, stats=None):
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


def progress_bar(args, total, unit="pair"):
    """The progress bar: by default on a terminal, for two or more pairs or for videos."""
    from .progress import Progress, tqdm_available

    if args.progress and not tqdm_available():
        raise BadInput(f"--progress needs tqdm; {install_hint('cli')}")
    worth_it = unit == "frame" or total > 1
    enabled = args.progress if args.progress is not None else (
        worth_it and sys.stderr.isatty() and tqdm_available())
    return Progress(total, enabled, unit)


def open_results(path):
    try:
        return Results(path)
    except OutputError as error:
        raise BadInput(str(error)) from None


def finish_results(results, status):
    """Put the results file in place (the rows written are whole, also after Ctrl-C), or say
    why they could not be written; returns the exit status."""
    try:
        results.close(keep=True)
    except OutputError as error:
        say(f"{PROG}: {error}")
        return max(status, 1)
    if results.failed and results.path is None:
        # What is left in stdout's buffer would fail again at exit: let it go nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return status


def open_stats(path):
    from .writers.stats_file import StatsFileWriter

    try:
        return StatsFileWriter(path)
    except OutputError as error:
        raise BadInput(str(error)) from None


def with_decibels(args, settings, row):
    """The row with each value's dB beside it, with --db."""
    if not args.db or row.get("error") is not None:
        return row
    for metric in asked(settings):
        if metric.has_db:
            row[f"{metric.key}_db"] = decibels(row[metric.key])
    return row


def quietly(action, *data):
    """Write what closes the output after Ctrl-C, unless the output has failed."""
    with contextlib.suppress(OutputError):
        action(*data)


def finish_stats(stats, keep):
    if stats is None:
        return 0
    try:
        stats.close(keep)
    except OutputError as error:
        say(f"{PROG}: {error}")
        return 1
    return 0


def checked_plot(path):
    """The --plot file, checked before any work: a format matplotlib writes, and matplotlib."""
    if path is None:
        return None
    from .writers.plots import SUFFIXES, matplotlib_available

    if not path.lower().endswith(SUFFIXES):
        raise BadInput(f"--plot writes {', '.join(SUFFIXES)} files, got {path!r}")
    if not matplotlib_available():
        raise BadInput(f"--plot needs matplotlib; {install_hint('plot')}")
    return path


def new_report(args, settings, heading=None, videos=False):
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

    settings_shown = shown(args, settings)
    if videos:
        return VideoReport(args.report, settings_shown, args.report_worst, __version__)
    return ImageReport(args.report, settings_shown, asked(settings), heading, __version__)


def written_report(report):
    """Exit status of writing the report: 0, or 1 (with a line on stderr)."""
    if report is None:
        return 0
    try:
        report.write()
    except OutputError as error:
        say(f"{PROG}: {error}")
        return 1
    return 0


def drawn(path, draw, *data):
    """Exit status of drawing the plot: 0, or 1 (with a line on stderr) when it cannot be
    written."""
    if path is None:
        return 0
    try:
        draw(path, *data)
    except OutputError as error:
        say(f"{PROG}: cannot write the plot {path!r}: {str(error).split(': ', 1)[-1]}")
        return 1
    return 0
