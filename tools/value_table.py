"""Prints the values of the metrics on a fixed table of inputs, every float as its exact hex
form and every map as a digest of its bytes: one line per case. make test-versions runs it under
each interpreter and build and compares the tables byte for byte with the 3.13 build's.

    python tools/value_table.py api      # ssim and ms_ssim, values and maps
    python tools/value_table.py kernel   # the kernel module's ssim_plane_sums (3.13 only)

The inputs come from integer arithmetic on NumPy arrays, not from a random generator, so that
they are the same bits under every NumPy version that pip may pick for an interpreter.
"""

import hashlib
import sys

import numpy as np


def samples(shape, seed):
    """uint64 values of a mixing function (splitmix64) of the element index and the seed."""
    start = np.uint64(seed * 0x9E3779B97F4A7C15 % 2**64)
    z = np.arange(int(np.prod(shape)), dtype=np.uint64) + start
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return (z ^ (z >> np.uint64(31))).reshape(shape)


def unit(shape, seed):
    """float64 values in [0, 1), multiples of 2**-53."""
    return (samples(shape, seed) >> np.uint64(11)).astype(np.float64) * 2.0**-53


def image_pair(shape, seed, dtype, scale):
    """A reference and a noisy copy, as `dtype`, values scale * [0, 1) (clipped for integers)."""
    x = unit(shape, seed) * scale
    y = x + (unit(shape, seed + 1) - 0.5) * (scale / 5)
    if np.issubdtype(dtype, np.integer) or dtype == np.bool_:
        info = np.iinfo(dtype) if dtype != np.bool_ else None
        low, high = (0, 1) if info is None else (info.min, info.max)
        x, y = (np.clip(np.floor(v), low, high) for v in (x, y))
    return x.astype(dtype), y.astype(dtype)


def api_cases():
    from korvane.structural import ms_ssim, ssim

    u8 = image_pair((96, 80), 1, np.uint8, 256)
    colour = image_pair((2, 3, 64, 70), 2, np.uint8, 256)
    u16 = image_pair((120, 97), 3, np.uint16, 65536)
    tall = image_pair((700, 300), 4, np.float32, 1.0)
    wide = image_pair((3, 40, 2100), 5, np.float64, 1e6)
    i16 = tuple(v - np.int16(20000) for v in image_pair((50, 61), 6, np.int16, 40000))
    flags = image_pair((33, 41), 7, np.bool_, 2)
    half = image_pair((45, 52), 8, np.float16, 1.0)
    rgb = image_pair((90, 77, 3), 9, np.uint8, 256)
    ms = image_pair((200, 190), 10, np.uint8, 256)
    ms_batch = image_pair((3, 170, 161), 11, np.float32, 1.0)
    swapped = tuple(v.astype(">f4")[::2, ::-1] for v in image_pair((260, 230), 12, np.float32, 1.0))

    yield "ssim uint8", lambda: ssim(*u8)
    yield "ssim uint8 colour batch", lambda: ssim(*colour, channel_axis=1)
    yield "ssim uint16 uniform 7", lambda: ssim(*u16, gaussian=False, win_size=7)
    for threads in (1, 5):
        yield f"ssim float32 tall {threads} threads", lambda t=threads: ssim(
            *tall, data_range=1.0, num_threads=t)
    yield "ssim float64 wide", lambda: ssim(*wide, data_range=1e6, k1=0.02, k2=0.05, sigma=2.0,
                                            win_size=13)
    yield "ssim int16", lambda: ssim(*i16)
    yield "ssim bool", lambda: ssim(*flags, win_size=5)
    yield "ssim float16", lambda: ssim(*half, data_range=1.0)
    yield "ssim big-endian strided", lambda: ssim(*swapped, data_range=1.0)
    yield "ssim map rgb", lambda: ssim(*rgb, channel_axis=-1, full=True)
    yield "ssim map tall", lambda: ssim(*tall, data_range=1.0, full=True, num_threads=3)
    yield "ms_ssim uint8", lambda: ms_ssim(*ms)
    for threads in (1, 4):
        yield f"ms_ssim float32 batch {threads} threads", lambda t=threads: ms_ssim(
            *ms_batch, data_range=1.0, num_threads=t)
    yield "ms_ssim three scales", lambda: ms_ssim(*u16, weights=(0.2, 0.3, 0.5), win_size=7)
    yield "ms_ssim big-endian strided", lambda: ms_ssim(*swapped, data_range=1.0,
                                                        weights=(0.5, 0.5))


def kernel_cases():
    from korvane.structural._kernel._ssim_kernels import ssim_plane_sums

    # Exact in float32, so that no library's exp can change them.
    binomial = np.array([1, 10, 45, 120, 210, 252, 210, 120, 45, 10, 1], np.float32) / 1024
    uniform = np.full(7, 1 / 7, np.float32)
    small = tuple(v.astype(np.float32) for v in image_pair((3, 50, 61), 20, np.float64, 255.0))
    large = tuple(v.astype(np.float32) for v in image_pair((1, 400, 333), 21, np.float64, 1.0))
    for threads in (1, 4):
        yield f"kernel binomial {threads} threads", lambda t=threads: ssim_plane_sums(
            *small, binomial, 6.5025, 58.5225, t)
        yield f"kernel uniform {threads} threads", lambda t=threads: ssim_plane_sums(
            *large, uniform, 1e-4, 9e-4, t)


def text(value):
    if isinstance(value, tuple):
        return " ".join(text(v) for v in value)
    if isinstance(value, np.ndarray) and value.dtype == np.float32:
        return f"map{value.shape}:{hashlib.sha256(value.tobytes()).hexdigest()[:32]}"
    return " ".join(float(v).hex() for v in np.asarray(value, np.float64).ravel())


def main(part):
    cases = {"api": api_cases, "kernel": kernel_cases}[part]
    for name, compute in cases():
        print(f"{name}: {text(compute())}")


if __name__ == "__main__":
    main(*sys.argv[1:])
