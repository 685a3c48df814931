"""Structural similarity metrics: `ssim` and `ms_ssim`.

Importing this package is cheap: NumPy and the compiled kernels are loaded the first time one
of the metrics is looked up.
"""

__all__ = ["ms_ssim", "ssim"]


def __getattr__(name: str):
    if name in __all__:
        from . import _api

        value = getattr(_api, name)
        globals()[name] = value  # later look-ups skip this hook
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
