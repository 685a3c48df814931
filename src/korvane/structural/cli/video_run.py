"""The run over pairs of videos: each pair opened and checked, its frames' rows written as their
batches are scored, its pooled statistics and stats files, then the plot and the report."""

from .input_files import STDIN, ReadError
from .interrupts import InterruptHold
from .options import PROG, BadInput
from .output_files import OutputError
from .run_outputs import (check_outputs, checked_plot, drawn, finish_results, finish_stats,
                          new_report, open_results, open_stats, pattern_paths, progress_bar,
                          quietly, say, shown, with_decibels, written_report)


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
            say(f"{PROG}: warning: the report shows no worst frames of {pair.distorted!r}: "
                 f"{error}")
            kept = {}
        report.add(summary, pair.heading(), series, kept)
    return written_report(report)


def _draw_videos(path, summaries):
    from .writers.plots import plot_videos

    return drawn(path, plot_videos, [(pair.distorted, pair.curves(), summary)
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
                writer.frame(job, with_decibels(args, pair.settings, row))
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
        quietly(writer.video_end, job, summary)
        if summary["warning"]:
            say(f"{PROG}: warning: {summary['warning']}")
    return summary


def _video_stats_paths(args, jobs):
    """The stats files of every job, by option."""
    paths = {}
    for option, attribute, _ in _VIDEO_STATS:
        pattern = getattr(args, attribute)
        if pattern is not None:
            paths[option] = ([pattern] if len(jobs) == 1 else
                             pattern_paths(option, "stats files", pattern, jobs))
    return paths


def run_videos(args, jobs, settings):
    from .video_scoring import Selection

    _check_video_run(args, jobs)
    start, stop = args.frames or (0, None)
    selection = Selection(start, stop, args.every or 1)
    stats_paths = _video_stats_paths(args, jobs)
    check_outputs(args, jobs, stats=stats_paths)
    plot = checked_plot(args.plot)
    report = new_report(args, settings, videos=True)
    pairs, headings = _open_videos(jobs, settings)
    results = open_results(args.output)
    totals = [p.total(selection) for p in pairs if not isinstance(p, str)]
    progress = progress_bar(args, None if None in totals else sum(totals), unit="frame")
    writer = _video_writer(args, results, shown(args, settings))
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
            stats = [(open_stats(stats_paths[option][index]), write_line)
                     for option, _, write_line in _VIDEO_STATS if option in stats_paths]
            with hold:
                summary = _compare_video(args, job, pair, selection, writer, progress, hold,
                                         stats)
            for file, _ in stats:
                status = max(status, finish_stats(file, True))
            summaries.append((pair, summary))
            failed += summary["error"] is not None
            if summary.get("interrupted"):
                raise KeyboardInterrupt
    except KeyboardInterrupt:
        interrupted = True
    except OutputError as error:
        say(f"{PROG}: {error}")
        status = 1
    finally:
        progress.close(interrupted)
    frames = sum(summary["frames"] for _, summary in summaries)
    compared = sum(summary["error"] is None for _, summary in summaries)
    closing = {"videos": len(jobs), "compared": compared, "failed": failed, "frames": frames}
    if interrupted:
        closing["interrupted"] = True
    quietly(writer.end, closing)
    status = finish_results(results, status)
    status = max(status, _draw_videos(plot, summaries))
    status = max(status, _report_videos(report, summaries))
    videos = f"{len(jobs)} video pair{'s' if len(jobs) != 1 else ''}"
    if interrupted:
        say(f"{PROG}: interrupted after {frames} frames")
        return 130
    if failed:
        say(f"{PROG}: {failed} of {videos} could not be compared")
        return 1
    return status
