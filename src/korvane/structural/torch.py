"""SSIM and MS-SSIM of PyTorch tensors, as losses and metrics: pytorch-msssim's interface.

`ssim`, `ms_ssim` and the modules `SSIM` and `MS_SSIM` take pytorch-msssim's arguments and
follow its conventions: a Gaussian window, the valid region of each (N, C) plane, the mean
over the channels, `nonnegative_ssim`, and MS-SSIM's 2x2 average pooling whose odd sides are
padded with a zero on both ends (PyTorch's `avg_pool2d` with padding 1, counting the padding).
Each also takes `num_threads`, which never changes a value.

Tensors: (N, C, H, W) CPU tensors of float32 or float64, read in place, and float16 or
bfloat16, computed in float32; the result is of the inputs' type. The means of each plane come
from the engine in one call per batch (and per scale), and so does their gradient with respect
to whichever image requires one, of exactly the value returned, in the computation's precision
and the same bits for every thread count. MS-SSIM's pyramid is made in the engine with the
bits of PyTorch's pooling, and its gradient is carried down the pyramid there too, so that no
PyTorch operation on whole images runs between the engine's calls. Those calls run on
PyTorch's own OpenMP team where one is found (see `_openmp_runtime`), the engine's pool
elsewhere; the bits are the same either way. `SSIMMetric` and
`MSSSIMMetric` accumulate the per-image values of an evaluation loop's batches (torchmetrics'
`update`/`compute`). Importing this module is cheap; PyTorch is loaded the first time one of
its names is used.
"""

import functools
import math
import os
from typing import Any

import numpy as np

from . import _api
from ._kernel import _ssim_engine

__all__ = ["MSSSIMMetric", "MS_SSIM", "SSIM", "SSIMMetric", "ms_ssim", "ssim"]
# Subclasses of torch.nn.Module: made by __getattr__ the first time they are looked up.
SSIM: Any
MS_SSIM: Any

# pytorch-msssim's weights of the five scales.
MS_SSIM_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
_COMPUTED = {"float32": "float32", "float64": "float64", "float16": "float32",
             "bfloat16": "float32"}


@functools.cache
def _torch() -> Any:
    try:
        import torch
    except ModuleNotFoundError as error:
        from ._extras import install_hint

        raise ModuleNotFoundError(
            f"korvane.structural.torch needs PyTorch ({error.name!r} is not installed): "
            f"{install_hint('torch')}", name=error.name) from error
    return torch


def ssim(X, Y, data_range=255, size_average=True, win_size=11, win_sigma=1.5, win=None,
         K=(0.01, 0.03), nonnegative_ssim=False, num_threads=None):
    """SSIM of two (N, C, H, W) tensors: the mean of each plane's valid SSIM map, averaged
    over the channels; over the batch too when `size_average` (a 0-d tensor), else one
    value per image. `nonnegative_ssim` clamps each plane's mean at zero first."""
    torch = _torch()
    x, y, kind = _checked(X, Y)
    taps = _taps(win, win_size, win_sigma, kind)
    per_plane = _scale_means(x, y, data_range, taps, K, num_threads, 1)[0]
    if nonnegative_ssim:
        per_plane = torch.relu(per_plane)
    value = per_plane.mean() if size_average else per_plane.mean(1)
    return value.to(X.dtype)


def ms_ssim(X, Y, data_range=255, size_average=True, win_size=11, win_sigma=1.5, win=None,
            weights=None, K=(0.01, 0.03), num_threads=None):
    """MS-SSIM of two (N, C, H, W) tensors: the contrast-structure means of every scale but
    the last and the SSIM mean of the last, each clamped at zero and raised to its weight,
    multiplied per plane and averaged as by `ssim`. The sides must exceed
    (win_size - 1) * 16 pixels."""
    torch = _torch()
    x, y, kind = _checked(X, Y)
    taps = _taps(win, win_size, win_sigma, kind)
    least = (len(taps) - 1) * 2**4
    if min(x.shape[-2:]) <= least:
        raise ValueError(f"MS-SSIM with a {len(taps)}x{len(taps)} window needs images of "
                         f"more than {least} pixels a side, got {x.shape[-1]}x{x.shape[-2]}: "
                         f"pass a smaller win_size or larger images")
    exponents = torch.tensor(MS_SSIM_WEIGHTS if weights is None else weights, dtype=x.dtype)
    if exponents.ndim != 1 or exponents.numel() == 0:
        raise ValueError(f"weights must be a non-empty sequence, one per scale, got {weights!r}")
    factors = torch.relu(_scale_means(x, y, data_range, taps, K, num_threads, len(exponents)))
    per_plane = torch.prod(factors ** exponents.view(-1, 1, 1), dim=0)
    value = per_plane.mean() if size_average else per_plane.mean(1)
    return value.to(X.dtype)


class _ImageMean:
    """The mean of per-image values over every batch passed to `update` since the last
    `reset`: the values in float64, summed one by one in the order they arrived, so that the
    mean is the same bits however the images are split into batches."""

    def __init__(self, function, options):
        self._function = function
        self._options = options
        self.reset()

    def update(self, preds, target):
        """Add the values of each image of a batch of (N, C, H, W) tensors."""
        with _torch().no_grad():
            batch = self._function(preds, target, size_average=False, **self._options)
        values = batch.double().tolist()
        self._values.extend(values)
        for value in values:
            self._total += value

    def compute(self):
        """The mean over all images seen, a 0-d float64 tensor."""
        if not self._values:
            raise RuntimeError(f"{type(self).__name__}.compute() has no images to average: "
                               f"call update(preds, target) first")
        return _torch().tensor(self._total / len(self._values), dtype=_torch().float64)

    def values(self):
        """Every image's value in the order it arrived, a float64 tensor of one dimension."""
        return _torch().tensor(self._values, dtype=_torch().float64)

    def reset(self):
        """Forget every image seen."""
        self._values = []
        self._total = 0.0


class SSIMMetric(_ImageMean):
    """The mean SSIM of the images of every batch, each image's value that of
    `ssim(preds, target, size_average=False)` with these arguments."""

    def __init__(self, data_range=255, win_size=11, win_sigma=1.5, win=None, K=(0.01, 0.03),
                 nonnegative_ssim=False, num_threads=None):
        super().__init__(ssim, {"data_range": data_range, "win_size": win_size,
                                "win_sigma": win_sigma, "win": win, "K": K,
                                "nonnegative_ssim": nonnegative_ssim,
                                "num_threads": num_threads})


class MSSSIMMetric(_ImageMean):
    """The mean MS-SSIM of the images of every batch, each image's value that of
    `ms_ssim(preds, target, size_average=False)` with these arguments."""

    def __init__(self, data_range=255, win_size=11, win_sigma=1.5, win=None, weights=None,
                 K=(0.01, 0.03), num_threads=None):
        super().__init__(ms_ssim, {"data_range": data_range, "win_size": win_size,
                                   "win_sigma": win_sigma, "win": win, "weights": weights,
                                   "K": K, "num_threads": num_threads})


def _checked(X, Y):
    """Both tensors in the type of the computation, with that type's name."""
    torch = _torch()
    for name, tensor in (("X", X), ("Y", Y)):
        if not isinstance(tensor, torch.Tensor):
            raise TypeError(f"{name} must be a torch.Tensor, got {type(tensor).__name__}")
        if tensor.device.type != "cpu":
            raise ValueError(f"{name} is on {tensor.device}: korvane computes on the CPU; "
                             f"pass {name}.cpu()")
    if X.shape != Y.shape:
        raise ValueError(f"X and Y must have the same shape, got {tuple(X.shape)} and "
                         f"{tuple(Y.shape)}")
    if X.ndim != 4:
        raise ValueError(f"X and Y must be (N, C, H, W) tensors, got shape {tuple(X.shape)}"
                         + (": 5-D volumes are not supported" if X.ndim == 5 else ""))
    if X.dtype != Y.dtype:
        raise TypeError(f"X and Y must have the same dtype, got {X.dtype} and {Y.dtype}")
    kind = _COMPUTED.get(str(X.dtype).removeprefix("torch."))
    if kind is None:
        raise TypeError(f"X and Y must be float32, float64, float16 or bfloat16 tensors, got "
                        f"{X.dtype}: convert them with .float()")
    computed = getattr(torch, kind)
    return X.to(computed), Y.to(computed), kind


def _taps(win, win_size, win_sigma, kind):
    """The separable window: pytorch-msssim's `win` (one row of taps per channel, all alike)
    or the normalised Gaussian of `win_size` taps."""
    if win is None:
        return _api._window(_api._check_win_size(win_size),
                            _api._check_sigma(win_sigma, True), True, np.dtype(kind))
    rows = win.detach().cpu().reshape(-1, win.shape[-1]).to(getattr(_torch(), kind)).numpy()
    if not (rows == rows[0]).all() or rows.shape[1] % 2 == 0:
        raise ValueError("win must hold one odd-length window, the same for every channel")
    return np.ascontiguousarray(rows[0])


# The rows of the engine's sums: SSIM (lum * cs) and contrast-structure alone.
_SSIM, _CS = 0, 1


def _scale_means(x, y, data_range, taps, K, num_threads, scales):
    """Per scale of MS-SSIM's pyramid of `scales` scales (PyTorch's 2x2 average pooling, its
    odd sides padded), the mean contrast-structure of the valid map of each plane, and at the
    last scale the mean SSIM instead: (scales, N, C). One scale is SSIM's plane means."""
    if not _api._is_real_number(data_range) or not 0.0 < float(data_range) < math.inf:
        raise ValueError(f"data_range must be positive and finite, got {data_range!r}")
    if len(K) != 2:
        raise ValueError(f"K must be a pair (K1, K2), got {K!r}")
    c1, c2 = _api._constants(*K)
    threads = _api._threads(num_threads)
    runtime = _openmp_runtime()
    if runtime is not None:
        # On PyTorch's team the face follows PyTorch's thread count; a call asking for more
        # threads than that team has runs on the engine's pool, with all it asked for.
        team = _torch().get_num_threads()
        threads = team if threads is None else threads
        if threads > team:
            runtime = None
    sides = list(x.shape[-2:])
    for _ in range(scales):
        if min(sides) < len(taps):
            raise ValueError(f"images of {sides[1]}x{sides[0]} pixels are smaller than the "
                             f"{len(taps)}x{len(taps)} window: pass a smaller odd win_size")
        sides = [(side + 1) // 2 for side in sides]
    with_gradient = _torch().is_grad_enabled() and (x.requires_grad or y.requires_grad)
    return _scale_function().apply(x, y, float(data_range), taps, c1, c2, (runtime, threads),
                                   scales, with_gradient)


# The file names of the OpenMP runtimes that PyTorch's builds carry: GNU's, LLVM's, Intel's.
_OPENMP_RUNTIMES = ("libgomp", "libomp", "libiomp5")


@functools.cache
def _openmp_runtime():
    """The file of the OpenMP runtime that PyTorch runs its parallel operations on, or None:
    the libgomp, libomp or libiomp5 that the process has mapped from under torch's package
    directory (read from /proc/self/maps, so Linux only), when PyTorch's parallel backend is
    OpenMP. Right after PyTorch's operations that runtime's threads spin, waiting for more
    work; the engine's calls put them to work instead of competing with them for the cores."""
    torch = _torch()
    if "parallel backend: OpenMP" not in torch.__config__.parallel_info():
        return None
    package = os.path.dirname(os.path.realpath(torch.__file__)) + os.sep
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="surrogateescape") as maps:
            for line in maps:
                fields = line.rstrip("\n").split(maxsplit=5)
                path = fields[5] if len(fields) == 6 else ""
                name = os.path.basename(path)
                if path.startswith(package) and name.startswith(_OPENMP_RUNTIMES) and \
                        ".so" in name:
                    return path
    except OSError:
        pass
    return None


def _on_team(team, function, *args):
    """function(*args), whose engine calls run on PyTorch's OpenMP team, or on the engine's
    pool when `team` (runtime, threads) names no runtime."""
    runtime, threads = team
    if runtime is None:
        return function(*args)
    return _ssim_engine.on_openmp_team(runtime, threads, function, *args)


@functools.cache
def _scale_function():
    torch = _torch()
    function: Any = torch.autograd.Function

    class ScaleMeans(function):
        """Forward: the engine's means of every scale of one batch, and when an input requires
        grad, each scale's gradient per unit upstream weight from the same engine calls.
        Backward: those gradients scaled by the upstream weight of each (scale, image,
        channel) and carried down the pyramid, in the engine."""

        @staticmethod
        def forward(ctx, x, y, data_range, taps, c1, c2, team, scales, with_gradient):
            ctx.team = team
            return _on_team(team, ScaleMeans.means, ctx, x, y, data_range, taps, c1, c2,
                            team[1], scales, with_gradient)

        @staticmethod
        def means(ctx, x, y, data_range, taps, c1, c2, threads, scales, with_gradient):
            a, b = x.detach().numpy(), y.detach().numpy()
            # The float32 passes refuse samples so far outside the data range that they would
            # overflow: checked first without a gradient, and with one from the peaks of the
            # samples that the gradient's pass finds as it reads them.
            spans = taps.dtype == np.float32
            if spans and not with_gradient:
                _check_spans(a, b, data_range, threads)
            planes = a.shape[0] * a.shape[1]
            means = np.empty((scales, planes))
            wanted = (x.requires_grad, y.requires_grad) if with_gradient else (False, False)
            ctx.grads = []
            for scale in range(scales):
                which = _SSIM if scale == scales - 1 else _CS
                sums = np.empty((2, planes))
                positions = (a.shape[-2] - len(taps) + 1) * (a.shape[-1] - len(taps) + 1)
                if with_gradient:
                    # Each mean is its sum over the positions: the unit weight of its plane is
                    # 1 / positions, and the other mean's weight 0.
                    weights = np.zeros((2, planes))
                    weights[which] = 1.0 / positions
                    grads = [np.empty((planes,) + a.shape[-2:], a.dtype) if need else None
                             for need in wanted]
                    peaks = np.empty(2) if spans and scale == 0 else None
                    _ssim_engine.ssim_mean_gradient(a, b, data_range, taps, c1, c2, threads,
                                                    weights, grads[0], grads[1], None, sums,
                                                    peaks)
                    # Samples read as at most 2**61 lie well inside the span whatever the
                    # rounding of their division: only larger ones need the exact check.
                    if peaks is not None and not max(peaks) <= _SPAN_SCREEN:
                        _check_spans(a, b, data_range, threads)
                    ctx.grads.append(grads)
                else:
                    _ssim_engine.ssim_sums(a, b, data_range, taps, c1, c2, threads, sums, None,
                                           None)
                means[scale] = sums[which] / positions
                if scale < scales - 1:
                    a, b = (_halved(image, threads) for image in (a, b))
            ctx.settings = (tuple(x.shape), threads)
            return torch.from_numpy(means.reshape((scales,) + x.shape[:2])).to(x.dtype)

        @staticmethod
        def backward(ctx, d_means):
            # create_graph=True runs the backward pass with gradients recorded.
            if torch.is_grad_enabled():
                raise RuntimeError("korvane.structural.torch gives first derivatives only: "
                                   "call backward or autograd.grad without create_graph")
            weights = np.ascontiguousarray(d_means.to(torch.float64).reshape(len(ctx.grads), -1))
            results = _on_team(ctx.team, ScaleMeans.gradients, ctx, weights)
            return (*results, None, None, None, None, None, None, None)

        @staticmethod
        def gradients(ctx, weights):
            shape, threads = ctx.settings
            results: list[Any] = []
            for image in range(2):
                if ctx.grads[0][image] is None:
                    results.append(None)
                    continue
                # From the coarsest scale down: each scale's own term, and the gradient of the
                # scale above carried through its pooling.
                coarse = None
                for scale in reversed(range(len(ctx.grads))):
                    grads = ctx.grads[scale][image]
                    out = np.empty_like(grads)
                    _ssim_engine.gradient_through_halves(grads, weights[scale], coarse, out,
                                                         threads)
                    coarse = out
                results.append(torch.from_numpy(out.reshape(shape)))
            return results

    return ScaleMeans


# The largest magnitude of the samples as read (divided by the data range) below which no
# sample can exceed the float32 passes' span of 2**62 data ranges.
_SPAN_SCREEN = 2.0**61


def _check_spans(a, b, data_range, threads):
    _api._check_span(a, "X", data_range, threads)
    _api._check_span(b, "Y", data_range, threads)


def _halved(images, threads):
    """The next scale of (N, C, H, W) images: PyTorch's 2x2 average pooling of MS-SSIM."""
    planes = np.ascontiguousarray(images).reshape((-1,) + images.shape[-2:])
    out = np.empty(images.shape[:-2] + tuple((side + 1) // 2 for side in images.shape[-2:]),
                   images.dtype)
    _ssim_engine.halve_planes(planes, out.reshape((-1,) + out.shape[-2:]), threads)
    return out


@functools.cache
def _modules() -> dict[str, Any]:
    module: Any = _torch().nn.Module

    class SSIM(module):
        """`ssim` as a module, with pytorch-msssim's constructor arguments; `channel` sizes
        the window `win` kept on the module, and `spatial_dims` must be 2."""

        def __init__(self, data_range=255, size_average=True, win_size=11, win_sigma=1.5,
                     channel=3, spatial_dims=2, K=(0.01, 0.03), nonnegative_ssim=False,
                     num_threads=None):
            super().__init__()
            self.win = _module_window(win_size, win_sigma, channel, spatial_dims)
            self.data_range = data_range
            self.size_average = size_average
            self.K = K
            self.nonnegative_ssim = nonnegative_ssim
            self.num_threads = num_threads

        def forward(self, X, Y):
            return ssim(X, Y, data_range=self.data_range, size_average=self.size_average,
                        win=self.win, K=self.K, nonnegative_ssim=self.nonnegative_ssim,
                        num_threads=self.num_threads)

    class MS_SSIM(module):
        """`ms_ssim` as a module, with pytorch-msssim's constructor arguments."""

        def __init__(self, data_range=255, size_average=True, win_size=11, win_sigma=1.5,
                     channel=3, spatial_dims=2, weights=None, K=(0.01, 0.03),
                     num_threads=None):
            super().__init__()
            self.win = _module_window(win_size, win_sigma, channel, spatial_dims)
            self.data_range = data_range
            self.size_average = size_average
            self.weights = weights
            self.K = K
            self.num_threads = num_threads

        def forward(self, X, Y):
            return ms_ssim(X, Y, data_range=self.data_range, size_average=self.size_average,
                           win=self.win, weights=self.weights, K=self.K,
                           num_threads=self.num_threads)

    return {"SSIM": SSIM, "MS_SSIM": MS_SSIM}


def _module_window(win_size, win_sigma, channel, spatial_dims):
    if spatial_dims != 2:
        raise ValueError(f"spatial_dims must be 2 ((N, C, H, W) images), got {spatial_dims}: "
                         f"volumes are not supported")
    taps = _api._window(_api._check_win_size(win_size), _api._check_sigma(win_sigma, True),
                        True, np.dtype(np.float32))
    return _torch().from_numpy(taps.copy()).reshape(1, 1, 1, -1).repeat(channel, 1, 1, 1)


def __getattr__(name: str):
    if name in ("SSIM", "MS_SSIM"):
        value = _modules()[name]
        globals()[name] = value  # later look-ups skip this hook
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
