"""Structural similarity metrics: `ssim` and `ms_ssim`, and `structural_similarity`, a drop-in for
scikit-image's function of that name.

Importing this package is cheap: NumPy and the compiled kernels are loaded the first time one
of the metrics is looked up.
"""

__all__ = ["ms_ssim", "ssim", "structural_similarity"]


def __getattr__(name: str):
    if name in __all__:
        if name == "structural_similarity":
            from . import _skimage_compatible as module
        else:
            from . import _api as module

        value = getattr(module, name)
        globals()[name] = value  # later look-ups skip this hook
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
