"""ssim(like="libvmaf") against libvmaf's float_ssim, run as a black box through the FFmpeg
binary of the imageio-ffmpeg wheel on raw clips made here: every frame within 1e-4 (libvmaf's
log shows six decimals), on 8-, 10- and 12-bit clips whose sizes meet each downsampling
factor, odd sides and flat areas."""

import re

import numpy as np
import pytest

import libvmaf_model
from korvane.structural import ssim
from libvmaf_tool import libvmaf_ssim, needs_libvmaf

GOAL = 1e-4


def clip(rng, width, height, bits):
    """Frames of a smooth pattern with noise, of random samples, and of flat mid-grey with a
    little noise (where the window's taps, summing to more than 1, show)."""
    peak = 2**bits - 1
    rows, cols = np.mgrid[0:height, 0:width]
    smooth = (np.sin(cols / 7.0) * np.cos(rows / 9.0) * 0.4 + 0.5) * peak
    flat = np.full((height, width), (peak + 1) / 2)
    reference, distorted = [], []
    for base, noise in ((smooth, peak / 25), (rng.uniform(0, peak, (height, width)), peak / 6),
                        (flat, peak / 80)):
        reference.append(np.rint(base))
        distorted.append(np.clip(np.rint(base + rng.normal(0, noise, base.shape)), 0, peak))
    dtype = np.uint8 if bits == 8 else np.uint16
    return ([r.astype(dtype) for r in reference], [d.astype(dtype) for d in distorted])


# (id, width, height, bits): the factor is round(min(H, W) / 256), halves up.
CLIPS = [
    ("factor 1, 64x48", 64, 48, 8),
    ("factor 1, 400x383", 400, 383, 8),
    ("factor 2, 384x384", 384, 384, 8),
    ("factor 2, odd sides", 515, 513, 8),
    ("factor 3, 640 rounds up", 700, 640, 8),
    ("factor 3, odd width 3k", 771, 768, 8),
    ("factor 4, 1080p", 1920, 1080, 8),
    ("factor 4, odd sides", 1027, 1025, 8),
    ("10-bit factor 1", 100, 60, 10),
    ("10-bit factor 2, odd width", 517, 512, 10),
    ("12-bit factor 1", 90, 70, 12),
]


@needs_libvmaf
@pytest.mark.parametrize(("width", "height", "bits"), [c[1:] for c in CLIPS],
                         ids=[c[0] for c in CLIPS])
def test_every_frame_is_libvmafs(tmp_path, rng, width, height, bits):
    reference, distorted = clip(rng, width, height, bits)
    theirs = libvmaf_ssim(tmp_path, reference, distorted, bits)
    assert len(theirs) == len(reference)
    for frame, (a, b, value) in enumerate(zip(distorted, reference, theirs)):
        ours = ssim(a, b, like="libvmaf", data_range=2**bits - 1)
        assert abs(ours - value) <= GOAL, (frame, ours, value)


# (id, width, height, bits): libvmaf's own factor of each size, through the API.
MODEL_CLIPS = [("factor 1, 10-bit", 200, 150, 10), ("factor 2, odd sides", 385, 401, 8),
               ("factor 3, 12-bit", 641, 700, 12)]


@pytest.mark.parametrize(("width", "height", "bits"), [c[1:] for c in MODEL_CLIPS],
                         ids=[c[0] for c in MODEL_CLIPS])
def test_values_are_the_models_for_every_thread_count(rng, width, height, bits):
    reference, distorted = (np.stack(frames) for frames in clip(rng, width, height, bits))
    expected = libvmaf_model.plane_ssim(distorted, reference, 0.01, 0.03, bits)
    for threads in (1, 2, 3, None):
        got = ssim(distorted, reference, like="libvmaf", data_range=2**bits - 1,
                   num_threads=threads)
        np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64))


def test_a_batch_gives_each_images_value(rng):
    reference, distorted = clip(rng, 400, 390, 8)
    batch = ssim(np.stack(distorted), np.stack(reference), like="libvmaf")
    single = [ssim(a, b, like="libvmaf") for a, b in zip(distorted, reference)]
    np.testing.assert_array_equal(batch, single)


GREY = np.zeros((64, 64), np.uint8)

# (id, x, keyword arguments, error, words of the message)
MISUSES = [
    ("float samples", GREY.astype(np.float32), {"data_range": 255}, TypeError,
     "integer samples of up to 16 bits"),
    ("32-bit samples", GREY.astype(np.int32), {"data_range": 255}, TypeError,
     "integer samples of up to 16 bits"),
    ("range of no bit depth", GREY, {"data_range": 1000}, ValueError, "e.g. 1023 for 10-bit"),
    ("range below 8 bits", GREY, {"data_range": 127}, ValueError, "8 to 16 bits"),
    ("own window", GREY, {"win_size": 7}, ValueError, "leave win_size"),
    ("map", GREY, {"full": True}, ValueError, "no map"),
    ("smaller than a window", np.zeros((10, 64), np.uint8), {}, ValueError, "at least 11x11"),
]


@pytest.mark.parametrize(("x", "kwargs", "error", "words"), [m[1:] for m in MISUSES],
                         ids=[m[0] for m in MISUSES])
def test_misuse_says_what_to_pass(x, kwargs, error, words):
    with pytest.raises(error, match=re.escape(words)):
        ssim(x, x, like="libvmaf", **kwargs)

