"""korvane-ssim: SSIM and MS-SSIM of image files against a reference.

Exit status 0 on success, 2 for bad input (one line on stderr, no traceback).
"""

import argparse
import json
import math
import os
import sys

PROG = "korvane-ssim"
WIN_SIZE = 11
MS_SCALES = 5
BT601 = (0.299, 0.587, 0.114)
PILLOW_HINT = "install Pillow with: pip install 'korvane[cli]'"

USAGE = f"""\
{PROG} [options] REFERENCE DISTORTED [DISTORTED ...]
       {PROG} --make-samples DIR"""

DESCRIPTION = """\
Compare each DISTORTED image with REFERENCE and print SSIM (and MS-SSIM with --ms).
Images are PNG, JPEG, TIFF or any other format Pillow reads (first frame; alpha is ignored),
or .npy arrays of shape (H, W) or (H, W, C). Colour images are compared per channel and the
channel values averaged, or on BT.601 luma with --luma. Integer images default to the range of
their type (255 for 8-bit); floating-point ones need --data-range."""


class BadInput(Exception):
    """A problem with the command line or the files: reported in one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise BadInput(f"{message} (see {self.prog} --help)")


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"must be positive and finite, got {text}")
    return value


def _parser():
    parser = _Parser(prog=PROG, usage=USAGE, description=DESCRIPTION,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", metavar="FILE", help=argparse.SUPPRESS)
    parser.add_argument("--ms", action="store_true", help="also compute MS-SSIM (5 scales)")
    parser.add_argument("--data-range", type=_positive_float, metavar="L",
                        help="value range of the images (default: from the integer type)")
    parser.add_argument("--threads", type=_positive_int, metavar="N",
                        help="threads to use (default: every core this process may use)")
    parser.add_argument("--luma", action="store_true",
                        help="compare colour images on BT.601 luma 0.299 R + 0.587 G + 0.114 B")
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction,
                        help="progress bar on stderr (default: on a terminal, for 2+ files)")
    parser.add_argument("--make-samples", metavar="DIR",
                        help="write a reference and noise, blur and JPEG distortions into DIR")
    return parser


def _pillow():
    try:
        from PIL import Image
    except ImportError:
        return None
    return Image


def _read_npy(path, np):
    try:
        array = np.load(path, allow_pickle=False)
    except OSError as error:
        raise BadInput(f"cannot read {path!r}: {error.strerror or error}") from None
    except ValueError:
        raise BadInput(f"cannot read {path!r}: not a .npy file of numbers") from None
    if not isinstance(array, np.ndarray):
        raise BadInput(f"cannot read {path!r}: not a .npy file of numbers")
    if array.dtype.kind not in "biuf":
        raise BadInput(f"{path!r} holds {array.dtype} values; only real numbers can be compared")
    if array.ndim not in (2, 3):
        raise BadInput(f"{path!r} has shape {array.shape}; expected (H, W) or (H, W, C)")
    return array


# Pillow modes read as they are; every other mode is converted to RGB or L first.
_DIRECT_MODES = {"L", "RGB", "I", "I;16", "I;16B", "I;16L", "F"}
_GREY_MODES = {"1", "LA", "La"}


def _read_picture(path, np):
    image_module = _pillow()
    if image_module is None:
        raise BadInput(f"reading {path!r} needs Pillow; {PILLOW_HINT}, or use .npy files")
    try:
        with image_module.open(path) as image:
            if image.mode not in _DIRECT_MODES:
                image = image.convert("L" if image.mode in _GREY_MODES else "RGB")
            return np.array(image)
    except image_module.UnidentifiedImageError:
        raise BadInput(f"cannot read {path!r}: not an image format Pillow knows") from None
    except image_module.DecompressionBombError as error:
        raise BadInput(f"cannot read {path!r}: {error}") from None
    except OSError as error:
        raise BadInput(f"cannot read {path!r}: {error.strerror or error}") from None


def _read(path, np):
    """The image in `path` as an (H, W) or (H, W, C) array."""
    if path.lower().endswith(".npy"):
        array = _read_npy(path, np)
    else:
        array = _read_picture(path, np)
    if array.ndim == 3 and array.shape[2] == 1:
        array = array[:, :, 0]
    return array


def _describe(array):
    size = f"{array.shape[0]}x{array.shape[1]}"
    return size if array.ndim == 2 else f"{size} with {array.shape[2]} channels"


def _luma(array, path, np):
    if array.ndim == 2:
        return array.astype(np.float64)
    if array.shape[2] != 3:
        raise BadInput(f"--luma needs RGB images, {path!r} has {array.shape[2]} channels")
    return array.astype(np.float64) @ np.array(BT601)


def _default_range(array, path, np):
    if array.dtype.kind == "f":
        raise BadInput(f"{path!r} holds {array.dtype} values, whose range cannot be told from "
                       f"the file: pass --data-range (e.g. 1.0 for values in [0, 1])")
    if array.dtype.kind == "b":
        return 1.0
    info = np.iinfo(array.dtype)
    return float(int(info.max) - int(info.min))


def _check_size(array, path, ms):
    least = WIN_SIZE if not ms else (WIN_SIZE - 1) * 2 ** (MS_SCALES - 1) + 1
    height, width = array.shape[:2]
    if height < least or width < least:
        what = "MS-SSIM needs" if ms else "SSIM with an 11x11 window needs"
        raise BadInput(f"{what} images of at least {least}x{least} pixels, {path!r} is "
                       f"{height}x{width}")


class _Progress:
    def __init__(self, total, enabled, stream):
        self.total, self.enabled, self.stream, self.done = total, enabled, stream, 0

    def step(self):
        self.done += 1
        if not self.enabled:
            return
        filled = 30 * self.done // self.total
        bar = "#" * filled + "." * (30 - filled)
        end = "\n" if self.done == self.total else ""
        self.stream.write(f"\r{PROG} [{bar}] {self.done}/{self.total}{end}")
        self.stream.flush()


def _compare(args):
    import numpy as np

    from . import _api

    reference_path, distorted_paths = args.files[0], args.files[1:]
    for path in args.files:
        if not os.path.exists(path):
            raise BadInput(f"cannot read {path!r}: no such file")
    reference = _read(reference_path, np)
    _check_size(reference, reference_path, args.ms)
    data_range = args.data_range or _default_range(reference, reference_path, np)
    prepared_reference = _luma(reference, reference_path, np) if args.luma else reference
    colour = prepared_reference.ndim == 3
    mode = "luma" if args.luma and reference.ndim == 3 else "per channel" if colour else "grey"
    options = {"data_range": data_range, "channel_axis": -1 if colour else None,
               "num_threads": args.threads}
    show = args.progress if args.progress is not None else (
        len(distorted_paths) > 1 and sys.stderr.isatty())
    progress = _Progress(len(distorted_paths), show, sys.stderr)
    results = []
    for path in distorted_paths:
        distorted = _read(path, np)
        if distorted.shape != reference.shape:
            raise BadInput(f"{path!r} is {_describe(distorted)} but the reference "
                           f"{reference_path!r} is {_describe(reference)}")
        if args.data_range is None and distorted.dtype != reference.dtype:
            raise BadInput(f"{path!r} holds {distorted.dtype} values but the reference "
                           f"{reference_path!r} holds {reference.dtype}: pass --data-range")
        prepared = _luma(distorted, path, np) if args.luma else distorted
        row = {"file": path, "ssim": _api.ssim(prepared_reference, prepared, **options)}
        if args.ms:
            row["ms_ssim"] = _api.ms_ssim(prepared_reference, prepared, **options)
        results.append(row)
        progress.step()
    return {"reference": reference_path, "size": _describe(reference), "channels": mode,
            "data_range": data_range, "results": results}


def _print_table(report, out):
    print(f"reference {report['reference']} ({report['size']}, {report['channels']}, "
          f"data range {report['data_range']:g})", file=out)
    columns = [("SSIM", "ssim"), ("MS-SSIM", "ms_ssim")]
    columns = [c for c in columns if c[1] in report["results"][0]]
    width = max(len("distorted"), *(len(r["file"]) for r in report["results"]))
    print("distorted".ljust(width) + "".join(f"  {title:>9}" for title, _ in columns), file=out)
    for row in report["results"]:
        print(row["file"].ljust(width) + "".join(f"  {row[key]:9.6f}" for _, key in columns),
              file=out)


def _json_number(value):
    return value if math.isfinite(value) else None


def _print_json(report, out):
    report = dict(report, results=[{k: v if k == "file" else _json_number(v) for k, v in r.items()}
                                   for r in report["results"]])
    json.dump(report, out, indent=2)
    out.write("\n")


def _make_samples(directory):
    if _pillow() is None:
        raise BadInput(f"--make-samples writes PNG and JPEG files and needs Pillow; {PILLOW_HINT}")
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
        args = _parser().parse_args(argv)
        if args.make_samples is not None:
            if args.files:
                raise BadInput("--make-samples takes no image files")
            _make_samples(args.make_samples)
            return 0
        if len(args.files) < 2:
            raise BadInput(f"give a REFERENCE and at least one DISTORTED image "
                           f"(see {PROG} --help)")
        report = _compare(args)
    except BadInput as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    (_print_json if args.json else _print_table)(report, sys.stdout)
    return 0
