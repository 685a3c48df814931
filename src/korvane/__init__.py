"""korvane: fast, bitwise reproducible structural similarity (SSIM, MS-SSIM)."""

__version__ = "0.1.0"
