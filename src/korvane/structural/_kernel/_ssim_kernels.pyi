"""Compiled kernels for the structural similarity metrics."""

from typing import Any

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

__test__: dict[str, Any]

def ssim_plane_sums(
    planes1: Buffer | None,
    planes2: Buffer | None,
    kernel: Buffer | None,
    c1: float,
    c2: float,
    num_threads: int,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Per plane pair of the float32 batches (N, H, W), the sums of luminance times
    contrast-structure and of contrast-structure over the valid window positions."""
