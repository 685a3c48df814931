"""The SSIM engine: comparisons of batches of images, on a pool of native threads."""

import os
from collections.abc import Callable
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

_T = TypeVar("_T")

# (band_rows, planes_per_task, tile_columns, step_rows, group_planes); 0 is the engine's choice.
_Cut = tuple[int, int, int, int, int]
# The window's type is the precision of the passes; the maps and gradients are of that type.
_Taps = npt.NDArray[np.float32] | npt.NDArray[np.float64]

def ssim_sums(
    x: npt.NDArray[Any],
    y: npt.NDArray[Any],
    data_range: float,
    kernel: _Taps,
    c1: float,
    c2: float,
    num_threads: int | None,
    sums: npt.NDArray[np.float64],
    maps: _Taps | None,
    cut: _Cut | None,
    border: int = 0,
    errors: npt.NDArray[np.float64] | None = None,
    image_planes: int = 1,
    /,
) -> None: ...
def ms_ssim_sums(
    x: npt.NDArray[Any],
    y: npt.NDArray[Any],
    data_range: float,
    kernel: _Taps,
    c1: float,
    c2: float,
    num_threads: int | None,
    sums: npt.NDArray[np.float64],
    cut: _Cut | None,
    /,
) -> None: ...
def ssim_gradient(
    x: npt.NDArray[Any],
    y: npt.NDArray[Any],
    data_range: float,
    kernel: _Taps,
    c1: float,
    c2: float,
    num_threads: int | None,
    grads: _Taps,
    cut: _Cut | None,
    cov_norm: float,
    scale: float,
    /,
) -> None: ...
def ssim_mean_gradient(
    x: npt.NDArray[Any],
    y: npt.NDArray[Any],
    data_range: float,
    kernel: _Taps,
    c1: float,
    c2: float,
    num_threads: int | None,
    weights: npt.NDArray[np.float64],
    gx: _Taps | None,
    gy: _Taps | None,
    cut: _Cut | None,
    sums: npt.NDArray[np.float64] | None = None,
    peaks: npt.NDArray[np.float64] | None = None,
    /,
) -> None: ...
def squared_error_sums(
    x: npt.NDArray[Any],
    y: npt.NDArray[Any],
    image_planes: int,
    num_threads: int | None,
    sums: npt.NDArray[np.float64],
    squares32: bool = False,
    /,
) -> None: ...
def block_ssim(
    x: npt.NDArray[Any],
    y: npt.NDArray[Any],
    c1: float,
    c2: float,
    last_column_quirk: bool,
    num_threads: int | None,
    values: npt.NDArray[np.float64],
    band_rows: int,
    errors: npt.NDArray[np.float64] | None,
    image_planes: int,
    /,
) -> None: ...
def libvmaf_ssim(
    x: npt.NDArray[Any],
    y: npt.NDArray[Any],
    factor: int,
    scale: float,
    c1: float,
    c2: float,
    num_threads: int | None,
    values: npt.NDArray[np.float64],
    band_rows: int,
    /,
) -> None: ...
def libvmaf_ms_ssim(
    x: npt.NDArray[Any],
    y: npt.NDArray[Any],
    scale: float,
    c1: float,
    c2: float,
    num_threads: int | None,
    means: npt.NDArray[np.float64],
    band_rows: int,
    /,
) -> None: ...
def halve_planes(planes: _Taps, out: _Taps, num_threads: int | None, /) -> None: ...
def gradient_through_halves(
    grads: _Taps,
    weights: npt.NDArray[np.float64],
    coarse: _Taps | None,
    out: _Taps,
    num_threads: int | None,
    /,
) -> None: ...
def peak_magnitude(images: npt.NDArray[Any], num_threads: int | None, /) -> float: ...
def working_bytes(
    n_planes: int, height: int, width: int, taps: int, scales: int, num_threads: int | None, /
) -> int: ...
def on_openmp_team(
    runtime: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    num_threads: int | None,
    function: Callable[..., _T],
    /,
    *args: Any,
) -> _T: ...
def last_openmp_team() -> tuple[str, int] | None: ...
def cores() -> int: ...
