"""One comparison of two videos: frame rows as they are computed, pooled statistics at the end.

Each video is decoded on a thread of its own into a bounded queue, so that decoding goes on
while the frames before are compared, and no more than a few batches of frames are held,
whatever the length. The frames are compared in batches through the API: the Y planes of a
batch as one (N, H, W) array, and with `per_channel` the U and V planes at their own size.
"""

import array
import dataclasses
import math
import queue
import threading
import time

import numpy as np

from .. import _api
from .readers.images import ReadError
from .memory import shortage
from .pair_scoring import PairError, memory_needed
from .readers.frames import stacked_planes
from .readers.videos import open_video
from .rows import PLANE_NAMES, STATISTICS, asked, percentile_keys, psnr_of

# Frames compared in one call: enough for the API to keep every core busy on small frames,
# few enough that rows still come out as they are computed.
BATCH_FRAMES = 8
# Decoded frames waiting in each video's queue: two batches, so that one is being decoded
# while one is compared.
QUEUE_FRAMES = 2 * BATCH_FRAMES
_POLL_SECONDS = 0.1


@dataclasses.dataclass(frozen=True)
class Selection:
    """Frames start, start + step, ... before stop (None: to the end)."""

    start: int = 0
    stop: int | None = None
    step: int = 1

    def count(self, frames):
        """How many of `frames` frames are selected (None when `frames` is not known)."""
        if frames is None:
            return None
        end = frames if self.stop is None else min(self.stop, frames)
        return len(range(self.start, end, self.step))


def open_reference(path, settings):
    """The reference video, checked on its own; raises ReadError or PairError."""
    source = open_video(path, settings.raw)
    _check_sizes(source, settings)
    _data_ranges(source, None, settings)
    _check_memory(source, settings)
    return source


def _check_memory(source, settings):
    """Refuse, before any frame is decoded, videos whose frames would not fit in memory: the
    two queues and the batches of both videos, and the comparison of a batch."""
    info = source.info
    itemsize = 1 if info.bits <= 8 else 2
    frame = sum(w * h for w, h in info.plane_sizes) * itemsize
    held = 2 * frame * (QUEUE_FRAMES + 2 * BATCH_FRAMES)
    comparing = memory_needed((info.height, info.width, BATCH_FRAMES), 8, settings)
    short = shortage(held + comparing)
    if short:
        raise PairError(f"not enough memory to compare the frames of {source.name} "
                        f"({info.width}x{info.height}: {short})")


class VideoPair:
    """Two opened videos that can be compared: their description, their frames' rows and the
    pooled statistics of the rows added so far. The reference is a source from
    `open_reference`, which may serve several pairs."""

    def __init__(self, ref, distorted, settings):
        self.reference, self.distorted, self.settings = ref.path, distorted, settings
        self.ref = ref
        self.dist = open_video(distorted, settings.raw)
        _check_memory(self.dist, settings)
        self.notes = []
        _check_pair(self.ref, self.dist, settings)
        self.data_range, rescale = _data_ranges(self.ref, self.dist, settings)
        if (self.dist.info.width, self.dist.info.height) != (self.ref.info.width,
                                                             self.ref.info.height):
            from .scaling import ScaledSource

            self.notes.append(f"scaled from {self.dist.info.width}x{self.dist.info.height} to "
                              f"{self.ref.info.width}x{self.ref.info.height}, {settings.scale}")
            self.dist = ScaledSource(self.dist, self.ref.info, settings.scale)
        if rescale and settings.like is not None:
            raise PairError(f"{distorted} is {self.dist.info.bits}-bit but the reference is "
                            f"{self.ref.info.bits}-bit: --like {settings.like} compares samples of "
                            f"one depth, as that tool does")
        if rescale:
            self.notes.append(f"{self.dist.info.bits}-bit against the {self.ref.info.bits}-bit "
                              f"reference: each divided by its full range "
                              f"({2 ** self.dist.info.bits - 1}, {self.data_range:g})")
            self.dist = _Rescaled(self.dist, self.data_range / (2 ** self.dist.info.bits - 1))
        self.planes = len(self.ref.info.plane_sizes) if settings.per_channel else 1
        self.metrics = [metric.key for metric in asked(settings)]
        # PSNR's rows also carry the MSE it comes from, which FFmpeg's pooled PSNR needs.
        self.stored = self.metrics + (["mse"] if settings.psnr else [])
        # FFmpeg's "All": the planes' values weighted by their sizes.
        sizes = self.ref.info.plane_sizes[:self.planes]
        self.plane_weights = [w * h / sum(a * b for a, b in sizes) for w, h in sizes]
        self.options = {"data_range": self.data_range, "k1": settings.k1, "k2": settings.k2,
                        "num_threads": settings.threads}
        self.ssim_options = ({"like": settings.like} if settings.like else
                             {"win_size": settings.win_size, "sigma": settings.sigma,
                              "gaussian": settings.gaussian})
        self.indices = array.array("q")
        self.times = array.array("d")
        self.values = {key: array.array("d") for key in self._columns()}
        self.warning = None
        self.seconds = 0.0
        self._batches = {}

    def _columns(self):
        for metric in self.stored:
            yield metric
            if self.settings.per_channel:
                for plane in range(self.planes):
                    yield f"{metric}_{plane}"
                if self.planes > 1:
                    yield f"{metric}_all"

    def total(self, selection):
        """The number of frames that will be compared, where the containers say it."""
        counts = [s.info.frames for s in (self.ref, self.dist)]
        return selection.count(None if None in counts else min(counts))

    def rows(self, selection):
        """Starts decoding both videos and returns the rows of every frame compared, as its
        batch is done; the caller `add`s each row it has used to the pooled statistics, and
        closes the rows (which stops the decoding) when it is done with them, even if it
        never took one. The threads start here rather than at the first row, so that the
        caller can hold Ctrl-C while they start: `Thread.start` waits in Python code that
        a KeyboardInterrupt would leave in disorder."""
        started = time.perf_counter()
        decoders = [_Decoder(s, selection, self.planes) for s in (self.ref, self.dist)]
        return _Rows(self._rows(decoders, started), decoders)

    def _rows(self, decoders, started):
        try:
            while True:
                batch, ended, failure = _next_batch(*decoders)
                if batch:
                    yield from self._compare(batch)
                if failure is not None:
                    raise failure  # after the whole frames read before it
                if ended is not None:
                    self._note_end(ended)
                    return
        finally:
            self.seconds = time.perf_counter() - started

    def _note_end(self, ended):
        """Warn when one video ended while the other went on (the frames both have count)."""
        if ended is _BOTH_ENDED:
            return
        shorter, longer = ((self.distorted, self.reference) if ended == 1
                           else (self.reference, self.distorted))
        last = f"after frame {self.indices[-1]}" if self.indices else "before any frame"
        self.warning = (f"{shorter!r} ends {last}, but {longer!r} goes on: compared the "
                        f"{len(self.indices)} frames both have")

    def _compare(self, batch):
        per_plane = self._values(batch)
        for k, (ref_frame, _) in enumerate(batch):
            row = {"reference": self.reference, "distorted": self.distorted,
                   "frame": ref_frame.index, "time": ref_frame.time}
            for metric, planes in per_plane.items():
                # The headline value is the luma's, with or without the chroma planes.
                row[metric] = float(planes[0][k])
                if self.settings.per_channel:
                    row[f"{metric}_per_channel"] = [float(p[k]) for p in planes]
                    if self.planes > 1:
                        row[f"{metric}_all"] = math.fsum(
                            w * float(p[k]) for w, p in zip(self.plane_weights, planes))
            if "mse" in row:
                self._add_psnr(row)
            row["error"] = None
            yield row

    def _add_psnr(self, row):
        """PSNR from the row's MSE; its "All" is FFmpeg's psnr_avg, the PSNR of the planes'
        MSE weighted by their sizes."""
        row["psnr"] = psnr_of(row["mse"], self.data_range)
        if "mse_per_channel" in row:
            row["psnr_per_channel"] = [psnr_of(m, self.data_range)
                                       for m in row["mse_per_channel"]]
        if "mse_all" in row:
            row["psnr_all"] = psnr_of(row["mse_all"], self.data_range)

    def _values(self, batch):
        """Per metric, the values of every plane of the batch: one call of the API per plane
        and metric, whose engine shares the cores with the decoding threads (its tasks go to
        whichever of its threads is running)."""
        ref_frames, dist_frames = zip(*batch)
        options = dict(self.options)
        per_plane: dict[str, list] = {metric: [] for metric in self.stored if metric != "psnr"}
        for plane in range(self.planes):
            x = self._batch(0, plane, ref_frames)
            y = self._batch(1, plane, dist_frames)
            if self.settings.ssim and self.settings.psnr:
                # One reading of the frames for both.
                ssim_value, mse = _api.ssim_and_mse(x, y, **options, **self.ssim_options)
                per_plane["ssim"].append(ssim_value)
                per_plane["mse"].append(mse)
            elif self.settings.ssim:
                per_plane["ssim"].append(_api.ssim(x, y, **options, **self.ssim_options))
            elif self.settings.psnr:
                per_plane["mse"].append(_api.mse(x, y, num_threads=self.settings.threads))
            if self.settings.ms and self.settings.like:
                per_plane["ms_ssim"].append(_api.ms_ssim(x, y, like=self.settings.like,
                                                         **options))
            elif self.settings.ms:
                per_plane["ms_ssim"].append(_api.ms_ssim(
                    x, y, weights=self.settings.weights(), win_size=self.settings.win_size,
                    sigma=self.settings.sigma, **options))
        return per_plane

    def _batch(self, video, plane, frames):
        """One plane of a batch of frames as an (N, H, W) array: the frames of a mapped file
        as they lie in it, others copied into an array kept from one batch to the next:
        filling memory already in use is several times faster than filling new memory, whose
        pages the system must first provide."""
        planes = [frame.planes[plane] for frame in frames]
        view = stacked_planes(planes)
        if view is not None:
            return view
        key = (video, plane)
        held = self._batches.get(key)
        if held is None:
            held = self._batches[key] = np.empty((BATCH_FRAMES, *planes[0].shape),
                                                 planes[0].dtype)
        for k, one in enumerate(planes):
            held[k] = one
        return held[:len(planes)]

    def add(self, row):
        """Count a row in the pooled statistics: the caller adds each row once it has used
        it (written it), so that an interrupt in between leaves it out of both."""
        self.indices.append(row["frame"])
        self.times.append(row["time"])
        for metric in self.stored:
            self.values[metric].append(row[metric])
            if self.settings.per_channel:
                for plane, value in enumerate(row[f"{metric}_per_channel"]):
                    self.values[f"{metric}_{plane}"].append(value)
                if self.planes > 1:
                    self.values[f"{metric}_all"].append(row[f"{metric}_all"])

    def summary(self, error=None, selection=None):
        """What the comparison gave: the videos, the frames compared and how fast, and the
        pooled statistics of every metric (and of every plane with `per_channel`). A pair of
        which no frame was compared has failed: its error says why."""
        info = self.ref.info
        frames = len(self.indices)
        if not frames and error is None and selection is not None:
            first = f"frame {selection.start}, the first selected" if selection.start else \
                "their first frame"
            error = f"no frame compared: the videos end before {first}"
        summary = {"reference": self.reference, "distorted": self.distorted,
                   "width": info.width, "height": info.height,
                   "frame_rate": float(info.frame_rate) if info.frame_rate else None,
                   "chroma": info.chroma, "bits": info.bits, "mode": self.mode(),
                   "data_range": self.data_range, "frames": frames,
                   "seconds": self.seconds,
                   "frames_per_second": frames / self.seconds if self.seconds > 0 else None}
        indices = np.frombuffer(self.indices, np.int64) if frames else np.empty(0, np.int64)
        for metric in self.metrics:
            summary[metric] = self._pooled(metric, metric, indices)
            if self.settings.per_channel:
                summary[f"{metric}_per_channel"] = [
                    self._pooled(metric, f"{metric}_{plane}", indices)
                    for plane in range(self.planes)]
                if self.planes > 1:
                    summary[f"{metric}_all"] = self._pooled(metric, f"{metric}_all", indices)
        summary["notes"] = self.notes
        summary["warning"] = self.warning
        summary["error"] = error
        return summary

    def _pooled(self, metric, key, indices):
        """The pooled statistics of one column; PSNR's also FFmpeg's pooled value, the PSNR
        of the frames' mean MSE ("of_mean_mse")."""
        stats = pooled(self._array(key), indices, self.settings.percentiles)
        if metric == "psnr":
            mse = self._array(key.replace("psnr", "mse", 1))
            stats["of_mean_mse"] = (psnr_of(math.fsum(mse) / mse.size, self.data_range)
                                    if mse.size else None)
        return stats

    def curves(self):
        """The frames compared and the values of every metric at them, for plots."""
        indices = np.frombuffer(self.indices, np.int64) if len(self.indices) else np.empty(0)
        return indices, {metric: self._array(metric) for metric in self.metrics}

    def series(self):
        """The frames compared, their times and every column of every metric asked for (per
        plane and their combination with `per_channel`), for the report."""
        frames = np.frombuffer(self.indices, np.int64) if len(self.indices) else np.empty(0)
        times = np.frombuffer(self.times, np.float64) if len(self.times) else np.empty(0)
        columns = {key: self._array(key) for key in self._columns()
                   if not key.startswith("mse")}
        return frames, times, columns

    def frames_with_maps(self, indices):
        """The Y planes of reference and distorted and the SSIM map of each frame of
        `indices`, read again from the files after the run (only those frames are compared
        again): {index: (ref plane, dist plane, map)}. The videos are read from the first
        of them to the last."""
        wanted = set(int(i) for i in indices)
        if not wanted:
            return {}
        start, stop = min(wanted), max(wanted) + 1
        found = {}
        pairs = zip(self.ref.frames(start, stop, 1, 1), self.dist.frames(start, stop, 1, 1))
        for ref_frame, dist_frame in pairs:
            if ref_frame.index not in wanted:
                continue
            x, y = ref_frame.planes[0], dist_frame.planes[0]
            if self.settings.like is not None or not self.settings.ssim:
                ssim_map = None  # no SSIM, or a tool whose windows make no map of the grid
            else:
                ssim_map = _api.ssim(x, y, full=True, **self.options, **self.ssim_options)[1]
            found[ref_frame.index] = (x, y, ssim_map)
        return found

    def _array(self, key):
        values = self.values[key]
        return np.frombuffer(values, np.float64) if len(values) else np.empty(0)

    def mode(self):
        return _mode(self.ref, self.settings)

    def heading(self):
        return describe_reference(self.ref, self.settings, self.data_range)


def _mode(source, settings):
    if len(source.info.plane_sizes) == 1:
        return "grey"
    return "Y, U, V" if settings.per_channel else "luma"


def describe_reference(source, settings, data_range=None):
    """The reference's size, chroma, depth, rate and frames, and how it is compared."""
    if data_range is None:
        data_range = _data_ranges(source, None, settings)[0]
    return f"{source.info.describe()}; {_mode(source, settings)}, data range {data_range:g}"


def pooled(values, indices, percentiles=()):
    """Mean, minimum and its frame, maximum and its frame, standard deviation (of the
    population), harmonic mean and `percentiles` ("p5": nearest rank, a frame's value) of
    per-frame values; all None when there are none. Frames
    whose value is NaN (NaN samples) are counted apart ("nan") and left out of the others.

    The harmonic mean is the one video quality tools pool with, 1 / mean(1 / (1 + v)) - 1:
    the plain one has no value when a frame scores 0 or less, as SSIM can.
    """
    known = ~np.isnan(values)
    nan = int(values.size - np.count_nonzero(known))
    values, indices = values[known], indices[known]
    if values.size == 0:
        return dict(dict.fromkeys((*STATISTICS, *percentile_keys(percentiles))), nan=nan)
    low, high = int(np.argmin(values)), int(np.argmax(values))
    shifted = 1.0 + values
    # PSNR is inf for identical frames: then its std is NaN, and of all-identical frames the
    # harmonic mean inf, without a warning.
    with np.errstate(divide="ignore", invalid="ignore"):
        if np.any(shifted <= 0.0):
            harmonic = -1.0  # a frame of SSIM -1 outweighs every other
        else:
            harmonic = float(1.0 / np.mean(1.0 / shifted) - 1.0)
        std = float(np.std(values))
    return {"mean": float(np.mean(values)), "min": float(values[low]),
            "min_frame": int(indices[low]), "max": float(values[high]),
            "max_frame": int(indices[high]), "std": std,
            "harmonic_mean": harmonic, "nan": nan,
            **{key: float(np.percentile(values, p, method="inverted_cdf"))
               for key, p in zip(percentile_keys(percentiles), percentiles)}}


def _check_sizes(source, settings):
    """Every plane that is compared holds a window (at every scale for MS-SSIM)."""
    least = settings.least_side()
    sizes = source.info.plane_sizes if settings.per_channel else source.info.plane_sizes[:1]
    for name, (width, height) in zip(PLANE_NAMES, sizes):
        if width >= least and height >= least:
            continue
        taps = f"{settings.win_size}x{settings.win_size}"
        metric = "MS-SSIM" if settings.ms else "SSIM"
        what = (f"{metric} like {settings.like}" if settings.like is not None else
                f"MS-SSIM with {settings.scales} scales and a {taps} window" if settings.ms
                else f"SSIM with a {taps} window")
        plane = "its frames are" if name == "Y" else f"its {name} planes are"
        raise PairError(f"{what} needs planes of at least {least}x{least} pixels: "
                        f"{plane} {width}x{height} in {source.name}"
                        f"{_smaller_hint(settings, min(width, height))}")


def _smaller_hint(settings, side):
    if settings.like is not None:
        # The tool's window and scales are fixed: only leaving MS-SSIM out shrinks the need.
        return ": leave out --ms" if settings.ms else ""
    if not settings.ms:
        return ": pass a smaller --win-size"
    # The most scales whose coarsest one holds a window: (taps - 1) * 2**(s - 1) < side.
    scales = (max(side - 1, 0) // max(settings.win_size - 1, 1)).bit_length()
    return f": pass --scales {scales}" if scales >= 1 else ": pass a smaller --win-size"


def _check_pair(ref, dist, settings):
    a, b = ref.info, dist.info
    if (a.width, a.height) != (b.width, b.height) and settings.scale is None:
        raise PairError(f"{dist.name} is {b.width}x{b.height} but the reference {ref.name} is "
                        f"{a.width}x{a.height}: pass --scale to scale it to the reference's "
                        f"size")
    if a.frame_rate and b.frame_rate and a.frame_rate != b.frame_rate:
        raise PairError(f"{dist.name} has {_rate(b.frame_rate)} frames/s but the reference "
                        f"{ref.name} has {_rate(a.frame_rate)}: frames of the same index would "
                        f"show different moments; convert one to the rate of the other")
    if settings.per_channel and settings.scale is None and a.plane_sizes != b.plane_sizes:
        raise PairError(f"{dist.name} is {b.chroma} but the reference {ref.name} is "
                        f"{a.chroma}: --per-channel compares planes of the same sizes")


def _rate(rate):
    return f"{float(rate):.6g}"


def _data_ranges(ref, dist, settings):
    """The data range of the pair, and whether the distorted video's samples are rescaled to
    it: videos of different bit depths are compared on one scale, each divided by its own
    full range (2**bits - 1), as video tools treat depth; one given range cannot be right for
    both."""
    mixed = dist is not None and dist.info.bits != ref.info.bits
    if settings.data_range is not None:
        if mixed:
            raise PairError(f"bit depths differ: {dist.name} is {dist.info.bits}-bit but the "
                            f"reference {ref.name} is {ref.info.bits}-bit, and one --data-range "
                            f"would compare their raw values; leave it out to divide each by "
                            f"its own full range")
        return settings.data_range, False
    return float(2 ** ref.info.bits - 1), mixed


class _Rescaled:
    """A source whose samples are multiplied by `factor` (float64), to the scale of another."""

    def __init__(self, source, factor):
        self.source, self.factor = source, factor
        self.info, self.name = source.info, source.name

    def frames(self, start, stop, step, planes):
        for frame in self.source.frames(start, stop, step, planes):
            yield dataclasses.replace(frame, planes=tuple(
                p.astype(np.float64) * self.factor for p in frame.planes))


class _Rows:
    """The rows of one comparison; `close` stops its decoding threads."""

    def __init__(self, rows, decoders):
        self._rows, self._decoders = rows, decoders

    def __iter__(self):
        return self._rows

    def close(self):
        self._rows.close()
        for decoder in self._decoders:
            decoder.stop()


class _Failure:
    def __init__(self, error):
        self.error = error


_END = object()
_BOTH_ENDED = object()


class _Decoder:
    """A video's frames decoded on a thread of its own, at most QUEUE_FRAMES ahead.

    Ctrl-C raises KeyboardInterrupt in the thread that takes the frames, wherever it is;
    landing inside `queue.Queue`, whose lock is taken and released in Python code, it can
    leave that lock held, and the next call on the queue then waits for ever. So the
    taking side calls only `SimpleQueue` methods, each one C call: the frames come in one,
    and a permit for each frame the decoder may run ahead goes back in another."""

    def __init__(self, source, selection, planes):
        self._frames: queue.SimpleQueue = queue.SimpleQueue()
        self._permits: queue.SimpleQueue = queue.SimpleQueue()
        for _ in range(QUEUE_FRAMES):
            self._permits.put(None)
        # A plain flag, not an Event, whose set() takes a lock in Python code.
        self._stopping = False
        self._thread = threading.Thread(
            target=self._run, args=(source, selection, planes), daemon=True,
            name=f"korvane-decode {source.name}")
        self._thread.start()

    def _run(self, source, selection, planes):
        try:
            for frame in source.frames(selection.start, selection.stop, selection.step, planes):
                if not self._permitted():
                    return
                self._frames.put(frame)
            self._frames.put(_END)
        except MemoryError:
            self._frames.put(_Failure(ReadError(f"not enough memory to decode {source.name}")))
        except OSError as error:
            self._frames.put(_Failure(ReadError(f"cannot read {source.name}: "
                                                f"{error.strerror or error}")))
        except Exception as error:  # raised again where the frames are taken
            self._frames.put(_Failure(error))

    def _permitted(self):
        """Waits until the frame may be queued; False once the decoder is stopped."""
        while not self._stopping:
            try:
                self._permits.get(timeout=_POLL_SECONDS)
                return True
            except queue.Empty:
                continue
        return False

    def get(self):
        frame = self._frames.get()
        self._permits.put(None)
        return frame

    def stop(self):
        """End the thread: it sees the flag at its next frame, or while it waits for a
        permit."""
        self._stopping = True
        self._thread.join()


def _next_batch(ref_decoder, dist_decoder):
    """Up to BATCH_FRAMES pairs of frames, which video ended (0 the reference, 1 the
    distorted, _BOTH_ENDED, or None while both go on), and the error that stopped a video
    (None): the frames paired before it are still compared."""
    batch: list[tuple] = []
    while len(batch) < BATCH_FRAMES:
        ref_frame = ref_decoder.get()
        if isinstance(ref_frame, _Failure):
            return batch, None, ref_frame.error
        dist_frame = dist_decoder.get()
        if isinstance(dist_frame, _Failure):
            return batch, None, dist_frame.error
        if ref_frame is _END or dist_frame is _END:
            if ref_frame is _END and dist_frame is _END:
                return batch, _BOTH_ENDED, None
            # The one that has not ended gave a frame: it is the longer.
            return batch, 0 if ref_frame is _END else 1, None
        batch.append((ref_frame, dist_frame))
    return batch, None, None
