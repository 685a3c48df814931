"""Structural similarity metrics: `ssim` and `ms_ssim`, and `structural_similarity`, a drop-in for
scikit-image's function of that name.

Importing this package is cheap: NumPy and the compiled kernels are loaded the first time one
of the metrics is looked up.
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:  # for type checkers only: at run time the names load as they are looked up
    from ._api import ms_ssim, ssim
    from ._skimage_compatible import structural_similarity

__all__ = ["ms_ssim", "ssim", "structural_similarity"]


def __getattr__(name: str):
    if name in __all__:
        import importlib

        home = "._skimage_compatible" if name == "structural_similarity" else "._api"
        value = getattr(importlib.import_module(home, __name__), name)
        globals()[name] = value  # later look-ups skip this hook
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
