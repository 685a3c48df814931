"""ms_ssim(like="libvmaf") against libvmaf's float_ms_ssim, run as a black box through the
FFmpeg binary of the imageio-ffmpeg wheel on raw clips made here: every frame within 1e-4
(libvmaf's log shows six decimals), on 8- and 10-bit clips of odd and even sides, with flat
areas, an impulse and a step edge."""

import math
import re

import numpy as np
import pytest

import libvmaf_model
from korvane.structural import ms_ssim
from libvmaf_tool import libvmaf_ssim, needs_libvmaf

GOAL = 1e-4


def clip(rng, width, height, bits):
    """Frame pairs: a smooth pattern with noise, independent random samples (whose mean
    structure may fall below zero), flat grey against itself and against one impulse, and a
    step edge with a little noise, clipped at black and white (flat windows in both)."""
    peak = 2**bits - 1
    rows, cols = np.mgrid[0:height, 0:width]
    smooth = np.rint((np.sin(cols / 5.0) * np.cos(rows / 4.0) * 0.4 + 0.5) * peak)
    flat = np.full((height, width), (peak + 1) // 2)
    impulse = flat.copy()
    impulse[height // 2, width // 2] = peak
    step = np.where(cols < width // 2, 0, peak)
    pairs = [(smooth, np.clip(smooth + rng.integers(-peak // 8, peak // 8, smooth.shape), 0,
                              peak)),
             (rng.integers(0, peak + 1, flat.shape), rng.integers(0, peak + 1, flat.shape)),
             (flat, flat), (flat, impulse),
             (step, np.clip(step + rng.integers(-3, 4, step.shape), 0, peak))]
    dtype = np.uint8 if bits == 8 else np.uint16
    return ([r.astype(dtype) for r, _ in pairs], [d.astype(dtype) for _, d in pairs])


# (id, width, height, bits)
CLIPS = [
    ("176x176", 176, 176, 8),
    ("odd sides", 179, 177, 8),
    ("320x240", 320, 240, 8),
    ("odd and even", 487, 362, 8),
    ("960x540", 960, 540, 8),
    ("10-bit 176x176", 176, 176, 10),
    ("10-bit odd sides", 517, 513, 10),
]


@needs_libvmaf
@pytest.mark.parametrize(("width", "height", "bits"), [c[1:] for c in CLIPS],
                         ids=[c[0] for c in CLIPS])
def test_every_frame_is_libvmafs(tmp_path, rng, width, height, bits):
    reference, distorted = clip(rng, width, height, bits)
    theirs = libvmaf_ssim(tmp_path, reference, distorted, bits, "float_ms_ssim")
    assert len(theirs) == len(reference)
    for frame, (a, b, value) in enumerate(zip(distorted, reference, theirs)):
        ours = ms_ssim(a, b, like="libvmaf", data_range=2**bits - 1)
        if value is None:
            assert math.isnan(ours), (frame, ours)
        else:
            assert abs(ours - value) <= GOAL, (frame, ours, value)


@pytest.mark.parametrize(("width", "height", "bits"), [(179, 177, 8), (200, 181, 10)],
                         ids=["8-bit", "10-bit"])
def test_values_are_the_models_for_every_thread_count(rng, width, height, bits):
    reference, distorted = (np.stack(frames) for frames in clip(rng, width, height, bits))
    # And the smooth pattern against its negative, whose mean structure is negative: NaN.
    reference = np.concatenate([reference, reference[:1]])
    distorted = np.concatenate([distorted, 2**bits - 1 - reference[:1]])
    expected = libvmaf_model.plane_ms_ssim(distorted, reference, 0.01, 0.03, bits)
    assert np.isnan(expected[-1])
    for threads in (1, 2, 3, None):
        got = ms_ssim(distorted, reference, like="libvmaf", data_range=2**bits - 1,
                      num_threads=threads)
        np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64))


def test_a_batch_gives_each_images_value(rng):
    reference, distorted = clip(rng, 200, 181, 8)
    batch = ms_ssim(np.stack(distorted), np.stack(reference), like="libvmaf")
    single = [ms_ssim(a, b, like="libvmaf") for a, b in zip(distorted, reference)]
    np.testing.assert_array_equal(batch, single)


GREY = np.zeros((176, 176), np.uint8)

# (id, x, keyword arguments, error, words of the message)
MISUSES = [
    ("float samples", GREY.astype(np.float32), {"data_range": 255}, TypeError,
     "integer samples of up to 16 bits"),
    ("range of no bit depth", GREY, {"data_range": 1000}, ValueError, "e.g. 1023 for 10-bit"),
    ("own weights", GREY, {"weights": (0.5, 0.5)}, ValueError, "leave weights"),
    ("own window", GREY, {"sigma": 2.0}, ValueError, "leave weights, win_size and sigma"),
    ("smaller than libvmaf scores", np.zeros((175, 176), np.uint8), {}, ValueError,
     "at least 176x176"),
    ("FFmpeg has no MS-SSIM", GREY, {"like": "ffmpeg"}, ValueError,
     'like must be "libvmaf" or None'),
]


@pytest.mark.parametrize(("x", "kwargs", "error", "words"), [m[1:] for m in MISUSES],
                         ids=[m[0] for m in MISUSES])
def test_misuse_says_what_to_pass(x, kwargs, error, words):
    with pytest.raises(error, match=re.escape(words)):
        ms_ssim(x, x, **{"like": "libvmaf", **kwargs})
