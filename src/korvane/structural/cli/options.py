"""The options of korvane-ssim: their groups, types and help."""

import argparse
import math

PROG = "korvane-ssim"
MAX_THREADS = 2**31 - 1
# The window and constants of SSIM by default, by option.
WINDOW = {"--win-size": 11, "--sigma": 1.5, "--k1": 0.01, "--k2": 0.03}

USAGE = f"""\
{PROG} [options] REFERENCE DISTORTED [DISTORTED ...]
       {PROG} [options] --pairs REF DIST [REF DIST ...]
       {PROG} [options] --pairs-file FILE
       {PROG} [options] REF_DIR DIST_DIR
       {PROG} [options] REF_VIDEO DIST_VIDEO [DIST_VIDEO ...]
       {PROG} --make-samples DIR"""

DESCRIPTION = """\
Compare each DISTORTED image with REFERENCE, each DIST with the REF before it (--pairs or
--pairs-file), or the files of two directories that have the same relative path, and print
SSIM (and MS-SSIM with --ms). A row is printed as soon as its pair is computed; a pair that
cannot be compared gets a row with the reason, and the run goes on. "-" reads one of the files
from standard input.

Images are PNG, JPEG, TIFF or any other format Pillow reads (first frame; alpha is ignored),
at their stored depth (16-bit colour PNG and TIFF, floating-point TIFF included), turned
upright as their EXIF orientation says; or .npy arrays (H, W), (H, W, C), or (C, H, W) with
--channels-first. Colour images are compared per channel and the channel values averaged, or
on BT.601 luma with --luma. Images of 8 or 16 bits default to the range of their type (255,
65535), and files of different depths are compared each divided by its own full range;
floating-point and wider integer ones need --data-range.

Videos (.mp4, .mkv, .webm, .y4m, raw .yuv ...; Y4M and raw YUV are read as they are, the others
through PyAV) are compared frame by frame on their luma (Y, U, V and their size-weighted "All"
with --per-channel), at their full depth: a row per frame with its index and time stamp, then
the mean, minimum, maximum, standard deviation and harmonic mean of the frames' values and the
frames per second. A video that ends first ends the comparison, with a warning; videos of other
frame rates are not compared, and of other sizes only with --scale."""

EPILOG = """\
pairs files (--pairs-file): a REF and a DIST path per line, separated by a tab or by a comma and
read as the csv module reads its excel-tab or excel dialect: a path in double quotes may hold
the separator, a doubled "" for a quote, and spaces at its ends, which are dropped from an
unquoted path. Blank lines and lines whose first character after any spaces is # are skipped;
a UTF-8 byte-order mark at the start is ignored.

exit status: 0 every pair compared; 1 some pairs could not be compared or scored NaN (see their
rows), or an output could not be written; 2 bad input before any comparison (options, an
unreadable reference); 130 interrupted."""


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


def _percentiles(text):
    try:
        values = tuple(float(part) for part in text.split(","))
    except ValueError:
        # Without a list the option takes the next word: most often a file's name.
        raise argparse.ArgumentTypeError(
            f"not a list of numbers: {text!r} (give one, as in --percentiles 1,5,50, or put "
            f"--percentiles after the files for the default set)") from None
    if not all(0 <= value <= 100 for value in values):
        raise argparse.ArgumentTypeError(f"percentiles are from 0 to 100, got {text!r}")
    return values


# The names --metrics takes, and the setting each one turns on.
METRIC_NAMES = {"ssim": "ssim", "ms-ssim": "ms", "psnr": "psnr"}


def _metric_list(text):
    names = [part.strip().lower().replace("_", "-") for part in text.split(",")]
    unknown = [name for name in names if name not in METRIC_NAMES]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"not a list of metrics: {text!r} (give some of {', '.join(METRIC_NAMES)}, "
            f"separated by commas, as in --metrics ssim,psnr)")
    return frozenset(METRIC_NAMES[name] for name in names)


def _odd_int(text):
    value = _bounded_int(1, 2**31 - 1)(text)
    if value % 2 == 0:
        raise argparse.ArgumentTypeError(f"must be odd, got {value}")
    return value


def _number(low_open, text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (0.0 < value if low_open else 0.0 <= value) or not value < math.inf:
        kind = "positive" if low_open else "non-negative"
        raise argparse.ArgumentTypeError(f"must be {kind} and finite, got {text}")
    return value


def _positive_float(text):
    return _number(True, text)


def _non_negative_float(text):
    return _number(False, text)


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


def _size(text):
    from .readers.raw_formats import parse_size

    try:
        return parse_size(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _rate(text):
    import fractions

    try:
        rate = fractions.Fraction(text.replace(":", "/"))
    except (ValueError, ZeroDivisionError):
        rate = None
    if rate is None or not 0 < rate <= 10**6:
        raise argparse.ArgumentTypeError(f"must be frames per second, such as 25 or "
                                         f"30000/1001, got {text!r}")
    return rate


def _map_range(text):
    from .writers.maps import parse_range

    try:
        parse_range(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def _version():
    from ... import __version__

    return f"{PROG} {__version__}"


def parser():
    from .._defaults import MS_SSIM_WEIGHTS
    from .rows import PERCENTILES
    from .scaling import DEFAULT_FILTER, FILTERS
    from .readers.raw_formats import DEFAULT_PIX_FMT, PIX_FMTS

    # No abbreviations: a new option must never change what an old command line means.
    parser = _Parser(prog=PROG, usage=USAGE, description=DESCRIPTION, epilog=EPILOG,
                     formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    parser.add_argument("files", nargs="*", metavar="FILE", help=argparse.SUPPRESS)

    inputs = parser.add_argument_group("inputs")
    inputs.add_argument("--pairs", action="store_true",
                        help="the files are pairs: REF DIST [REF DIST ...]")
    inputs.add_argument("--pairs-file", metavar="FILE",
                        help="read the pairs from FILE, a REF and a DIST path per line "
                             "separated by a tab or a comma, CSV quoting allowed (\"-\": "
                             "standard input; see pairs files below)")
    inputs.add_argument("--channels-first", action="store_true",
                        help=".npy arrays of three axes are (C, H, W), not (H, W, C)")
    inputs.add_argument("--size", type=_size, metavar="WxH",
                        help="the frame size of raw YUV (.yuv) files")
    inputs.add_argument("--pix-fmt", choices=sorted(PIX_FMTS), default=DEFAULT_PIX_FMT,
                        metavar="FORMAT",
                        help=f"the pixel format of raw YUV files (default {DEFAULT_PIX_FMT}; "
                             f"yuv420p, yuv422p, yuv444p and gray, with 10le, 12le, 16le for "
                             f"more bits)")
    inputs.add_argument("--rate", type=_rate, metavar="FPS",
                        help="the frame rate of raw YUV files (e.g. 25 or 30000/1001); without it "
                             "their times are 0")

    metrics = parser.add_argument_group("comparison")
    metrics.add_argument("--metrics", type=_metric_list, metavar="M,M,...",
                         help="the metrics to compute, of ssim, ms-ssim and psnr (default "
                              "ssim; --ms and --psnr add theirs): --metrics psnr gives PSNR "
                              "alone, reading each frame once; without ssim there is no "
                              "--stats-file, --map or --like")
    metrics.add_argument("--ms", action="store_true", help="also compute MS-SSIM")
    metrics.add_argument("--like", choices=["ffmpeg", "libvmaf"],
                         help="SSIM as another tool gives it instead: ffmpeg, FFmpeg's ssim "
                              "filter's (8x8 windows on a 4-pixel grid, per plane and All as "
                              "its stats file has them); libvmaf, libvmaf's float_ssim (of "
                              "videos the luma, after its downsampling), with --ms also its "
                              "float_ms_ssim; images' channels are compared as planes; not "
                              "with --luma or other window options, nor ffmpeg with --ms")
    metrics.add_argument("--psnr", action="store_true",
                         help="also compute PSNR in dB, 10 log10(L**2 / MSE), inf for identical "
                              "images or frames; with --per-channel per plane, and for videos "
                              "FFmpeg's psnr_avg (All: the PSNR of the planes' MSE weighted by "
                              "their sizes)")
    metrics.add_argument("--scales", type=_bounded_int(1, len(MS_SSIM_WEIGHTS)), metavar="N",
                         default=len(MS_SSIM_WEIGHTS),
                         help="MS-SSIM scales, 1 to 5 (default 5: images of at least 161x161 "
                              "pixels; 4 scales: 81, 3: 41); the first N standard weights, scaled "
                              "to the sum of all five")
    metrics.add_argument("--win-size", type=_odd_int, default=WINDOW["--win-size"], metavar="N",
                         help="taps of the window, odd (default 11)")
    metrics.add_argument("--sigma", type=_positive_float, default=WINDOW["--sigma"],
                         metavar="S",
                         help="standard deviation of the Gaussian window (default 1.5)")
    metrics.add_argument("--uniform", action="store_true",
                         help="a uniform window instead of the Gaussian one (the API's "
                              "gaussian=False; SSIM only: MS-SSIM's window is Gaussian)")
    metrics.add_argument("--k1", type=_non_negative_float, default=WINDOW["--k1"], metavar="K",
                         help="the constant c1 = (K1 L)**2 (default 0.01)")
    metrics.add_argument("--k2", type=_non_negative_float, default=WINDOW["--k2"], metavar="K",
                         help="the constant c2 = (K2 L)**2 (default 0.03)")
    metrics.add_argument("--data-range", type=_positive_float, metavar="L",
                         help="value range L of the images (default: from the 8- or 16-bit "
                              "type, of videos 2**bits - 1); required for floating-point and "
                              "wider integer images")
    metrics.add_argument("--luma", action="store_true",
                         help="compare colour images on BT.601 luma 0.299 R + 0.587 G + 0.114 B "
                              "(float64, not rounded) instead of per channel; a grey image is its "
                              "own luma")
    metrics.add_argument("--per-channel", action="store_true",
                         help="also give the value of each colour channel (of videos: Y, U, V "
                              "and All)")
    metrics.add_argument("--scale", action="store_true",
                         help="scale the distorted image or video to the reference's size")
    metrics.add_argument("--scale-filter", choices=FILTERS, default=DEFAULT_FILTER, metavar="NAME",
                         help=f"the filter of --scale (default {DEFAULT_FILTER})")
    metrics.add_argument("--threads", type=_bounded_int(1, MAX_THREADS), metavar="N",
                         help="threads to use (default: every core this process may use)")

    videos = parser.add_argument_group("videos")
    videos.add_argument("--frames", type=_frame_range, metavar="A:B",
                        help="compare frames A to B - 1 (B itself is not compared), counted "
                             "from 0; A: to the end, :B the first B frames")
    videos.add_argument("--every", type=_bounded_int(1, MAX_THREADS), metavar="N",
                        help="compare every Nth frame (from the first selected)")
    videos.add_argument("--summary-only", action="store_true",
                        help="write each video's pooled statistics, not its frames")
    videos.add_argument("--percentiles", type=_percentiles, nargs="?", const=PERCENTILES,
                        metavar="P,P,...",
                        help="also pool each metric's percentiles of the frames' values, "
                             "or of image pairs' (nearest rank: the value of a frame or pair, "
                             "at least P%% of them at or below it); without a list "
                             f"{','.join(f'{p:g}' for p in PERCENTILES)}")

    outputs = parser.add_argument_group("outputs")
    formats = outputs.add_mutually_exclusive_group()
    formats.add_argument("--csv", action="store_true",
                         help="write CSV rows instead of the table")
    formats.add_argument("--json", action="store_true",
                         help="write JSON Lines instead of the table: one object per pair, then a "
                              "summary object")
    outputs.add_argument("-o", "--output", metavar="FILE",
                         help="write the results to FILE instead of standard output")
    outputs.add_argument("--db", action="store_true",
                         help="also give SSIM (and MS-SSIM) in dB, -10 log10(1 - SSIM), as FFmpeg "
                              "prints it (inf for 1)")
    outputs.add_argument("--stats-file", metavar="FILE",
                         help="also write FFmpeg's ssim stats-file lines (n:1 Y:... U:... V:... "
                              "All:... (dB)): of images one line per pair, of videos a file per "
                              "pair, FILE holding {name} or {index} for several")
    outputs.add_argument("--psnr-stats-file", metavar="FILE",
                         help="also write FFmpeg's psnr stats-file lines (n:1 mse_avg:... "
                              "mse_y:... psnr_avg:... psnr_y:...; implies --psnr): of images "
                              "one line per pair, of videos a file per pair, FILE holding "
                              "{name} or {index} for several")
    outputs.add_argument("--map", metavar="FILE",
                         help="write each pair's SSIM map to FILE: a colour PNG with a legend, "
                              "or the raw float32 values in .npy; for several pairs FILE holds "
                              "{name} (the distorted file's name without extension) or {index}")
    outputs.add_argument("--map-range", type=_map_range, default="0:1", metavar="LO:HI",
                         help="the SSIM values the PNG map's colours span (default 0:1), or "
                              "auto: from the map's own 1st to 99.5th percentile")
    outputs.add_argument("--plot", metavar="FILE",
                         help="draw the per-frame values of videos, or the values of the pairs, "
                              "with their mean into a PNG, SVG or PDF file (needs matplotlib)")
    outputs.add_argument("--report", metavar="FILE.html",
                         help="also write a page that opens in a browser with no network: "
                              "per-frame charts, pooled statistics and the worst frames of "
                              "videos, or a sortable table of the pairs with thumbnails and "
                              "SSIM maps (needs the report extra)")
    outputs.add_argument("--report-worst", type=_bounded_int(0, 1000), default=5, metavar="N",
                         help="the worst frames of each video the report shows with their "
                              "maps (default 5); they are read again after the run")
    outputs.add_argument("--progress", action=argparse.BooleanOptionalAction,
                         help="progress bar on stderr, by tqdm: rate and time left (default: on a "
                              "terminal, for 2+ pairs and for videos)")

    cluster = parser.add_argument_group("cluster")
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="score the pairs of image files on a Dask cluster: the address of "
                              "its scheduler, or local:N for N worker processes on this machine "
                              "(needs the dask extra)")
    cluster.add_argument("--scheduler-timeout", type=_positive_float, default=60.0,
                         metavar="SECONDS",
                         help="how long to wait for the scheduler, and for a worker while none is "
                              "there (default 60)")

    other = parser.add_argument_group("other")
    other.add_argument("--make-samples", metavar="DIR",
                       help="write a reference and noise, blur and JPEG distortions into DIR, "
                            "and a short clip ref.y4m with a noisy copy dist.y4m")
    other.add_argument("--version", action="version", version=_version())
    return parser
