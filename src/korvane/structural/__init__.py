"""Structural similarity metrics: `ssim` and `ms_ssim`, with `psnr` and `mse` beside them, and
drop-ins for scikit-image's functions of the same names: `structural_similarity`,
`peak_signal_noise_ratio` and `mean_squared_error`.

Importing this package is cheap: NumPy and the compiled kernels are loaded the first time one
of the metrics is looked up.
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:  # for type checkers only: at run time the names load as they are looked up
    from ._api import ms_ssim, mse, psnr, ssim
    from ._skimage_compatible import (
        mean_squared_error,
        peak_signal_noise_ratio,
        structural_similarity,
    )

_DROP_INS = ("mean_squared_error", "peak_signal_noise_ratio", "structural_similarity")
__all__ = ["mean_squared_error", "ms_ssim", "mse", "peak_signal_noise_ratio", "psnr", "ssim",
           "structural_similarity"]


def __getattr__(name: str):
    if name in __all__:
        import importlib

        home = "._skimage_compatible" if name in _DROP_INS else "._api"
        value = getattr(importlib.import_module(home, __name__), name)
        globals()[name] = value  # later look-ups skip this hook
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
