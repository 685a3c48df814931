"""structural_similarity against scikit-image 0.26's function of that name: its values, maps
and gradients on its own sample photographs within the bounds the README states, its return
values, errors and warnings, the gradient against finite differences, and the places where
korvane keeps a sound behaviour instead of scikit-image's."""

import io
import tracemalloc
import warnings

import numpy as np
import pytest
import skimage.data
from PIL import Image
from scipy import ndimage
from skimage.metrics import structural_similarity as reference

from korvane.structural import structural_similarity

SEED = 22
# Both compute in float64: the means, and every pixel of the maps and gradients.
MEAN_BOUND_64, PIXEL_BOUND_64 = 1e-10, 1e-9


def crop(image):
    """A 160 x 200 piece of a sample photograph, enough for every window."""
    return image[100:260, 150:350]


def jpeg(image, quality):
    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, format="JPEG", quality=quality)
    return np.array(Image.open(buffer))


def noisy(image, sigma):
    rng = np.random.default_rng(SEED)
    limit = np.iinfo(image.dtype).max
    return np.clip(np.rint(image + rng.normal(0.0, sigma, image.shape)), 0, limit).astype(
        image.dtype)


def blurred(image, sigma):
    sigmas = [sigma, sigma] + [0] * (image.ndim - 2)
    return ndimage.gaussian_filter(image.astype(np.float64), sigmas)


def pairs():
    """(id, im1, im2, options): grey and colour, uint8, uint16, int8, int16, int32, float16,
    float32 and float64; JPEG, blur, noise, flat and nearly flat."""
    camera = crop(skimage.data.camera())
    astronaut = crop(skimage.data.astronaut())
    camera16 = camera.astype(np.uint16) * 257
    # Signed images covering part of their type's range, whose default data_range (the type's
    # max - min) is not the max of the type.
    signed = camera.astype(np.int64) - 128
    noisy_signed = noisy(camera, 10).astype(np.int64) - 128
    grey = camera / 255.0
    colour = astronaut / 255.0
    flat = np.full((40, 50), 200, np.uint8)
    rng = np.random.default_rng(SEED)
    nearly_flat = 0.8 + rng.normal(0, 1e-3, (40, 50))
    return [
        ("grey uint8 jpeg", camera, jpeg(camera, 10), {}),
        ("grey uint8 noise", camera, noisy(camera, 10), {}),
        ("colour uint8 blur", astronaut, np.rint(blurred(astronaut, 1.5)).astype(np.uint8),
         {"channel_axis": -1}),
        ("grey uint16 noise", camera16, noisy(camera16, 2000), {"data_range": 65535}),
        ("grey int8 noise", signed.astype(np.int8), noisy_signed.astype(np.int8), {}),
        ("grey int16 jpeg", (signed * 100).astype(np.int16),
         (jpeg(camera, 20).astype(np.int64) * 100 - 12800).astype(np.int16), {}),
        ("colour int16 noise", (astronaut.astype(np.int64) * 200 - 25000).astype(np.int16),
         (noisy(astronaut, 8).astype(np.int64) * 200 - 25000).astype(np.int16),
         {"channel_axis": -1}),
        ("grey int32 noise", (signed << 23).astype(np.int32),
         (noisy_signed << 23).astype(np.int32), {}),
        ("grey float64 blur", grey, blurred(grey, 1.0), {"data_range": 1.0}),
        ("colour float64 jpeg, channels first", np.moveaxis(colour, -1, 0),
         np.moveaxis(jpeg(astronaut, 30) / 255.0, -1, 0), {"channel_axis": 0, "data_range": 1}),
        ("grey float32 noise", grey.astype(np.float32),
         (noisy(camera, 5) / 255.0).astype(np.float32), {"data_range": 1.0}),
        ("colour float32 blur", colour.astype(np.float32),
         blurred(colour, 2.0).astype(np.float32), {"channel_axis": 2, "data_range": 1.0}),
        ("grey float16 jpeg", grey.astype(np.float16), (jpeg(camera, 50) / 255).astype(np.float16),
         {"data_range": 1.0}),
        ("flat uint8, one level apart", flat, flat + 1, {}),
        ("nearly flat float64", nearly_flat, nearly_flat[::-1], {"data_range": 1.0}),
        ("nearly flat float32", nearly_flat.astype(np.float32),
         nearly_flat[:, ::-1].astype(np.float32), {"data_range": 1.0}),
    ]


WINDOWS = [
    ("default", {}),
    ("gaussian", {"gaussian_weights": True}),
    ("gaussian, population", {"gaussian_weights": True, "use_sample_covariance": False}),
    ("uniform 11, population", {"win_size": 11, "use_sample_covariance": False}),
    ("gaussian sigma 1, win_size 5, K", {"gaussian_weights": True, "sigma": 1.0, "win_size": 5,
                                         "K1": 0.02, "K2": 0.05}),
]


def float32_mean_bound(want_mean):
    """scikit-image averages float32 channels' means in float32; the drop-in in float64."""
    return 2 * np.spacing(np.float32(want_mean))


@pytest.mark.parametrize(("im1", "im2", "options"), [p[1:] for p in pairs()],
                         ids=[p[0] for p in pairs()])
@pytest.mark.parametrize("window", [w[1] for w in WINDOWS], ids=[w[0] for w in WINDOWS])
def test_agrees_with_scikit_image(im1, im2, options, window):
    options = options | window
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # float16 images and the data_range of integer ones
        want_mean, want_grad, want_map = reference(im1, im2, gradient=True, full=True, **options)
        mean, grad, ssim_map = structural_similarity(im1, im2, gradient=True, full=True,
                                                     **options)
        assert structural_similarity(im1, im2, **options) == mean
    assert type(mean) is np.float64
    assert grad.shape == want_grad.shape == ssim_map.shape == want_map.shape == im1.shape
    assert grad.dtype == want_grad.dtype and ssim_map.dtype == want_map.dtype
    if want_map.dtype == np.float64:
        assert abs(mean - want_mean) <= MEAN_BOUND_64
        np.testing.assert_allclose(ssim_map, want_map, rtol=0, atol=PIXEL_BOUND_64)
        np.testing.assert_allclose(grad, want_grad, rtol=0, atol=PIXEL_BOUND_64)
    else:
        # float32 and float16 images: scikit-image's rounding, so its very bits.
        np.testing.assert_array_equal(ssim_map, want_map, strict=True)
        np.testing.assert_array_equal(grad, want_grad, strict=True)
        if "channel_axis" in options:
            assert abs(mean - want_mean) <= float32_mean_bound(want_mean)
        else:
            assert mean == want_mean


def outcome(function, *args, **kwargs):
    """What a call gives: its exception type, or the values it returns; and its warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = function(*args, **kwargs)
        except Exception as error:  # noqa: BLE001 - the type is what is compared
            return type(error), [str(w.message) for w in caught]
    return result if isinstance(result, tuple) else (result,), [str(w.message) for w in caught]


# The largest difference from scikit-image over the cases below, all computed in float64 or
# (float32 images) in scikit-image's rounding: 6.2e-15.
VALUE_BOUND = 1e-12


U8 = np.random.default_rng(SEED).integers(0, 256, (24, 30, 3)).astype(np.uint8)
F32 = U8.astype(np.float32) / 255
# Signed, in part of int16's range: the default data_range is the type's max - min.
I16 = (U8.astype(np.int16) - 128) * 3


@pytest.mark.parametrize(("args", "kwargs"), [
    ((U8[..., 0], U8[..., 1]), {}),
    ((U8[..., 0], U8[..., 1]), {"full": True}),
    ((U8[..., 0], U8[..., 1]), {"gradient": True}),
    ((U8[..., 0], U8[..., 1]), {"gradient": True, "full": True}),
    ((U8, U8[::-1]), {"channel_axis": -1, "gradient": True, "full": True}),
    ((U8, U8[::-1]), {"channel_axis": 0, "full": True}),
    ((F32[..., :2], F32[::-1, :, :2]), {"channel_axis": 0, "data_range": 1, "full": True}),
    ((F32[..., 0], F32[..., 1]), {"data_range": 1, "gradient": True}),
    ((U8, U8), {}),  # a volume without channel_axis: 3-D SSIM
    ((U8, U8), {"win_size": 3, "gaussian_weights": True, "full": True}),
    ((U8[..., 0].astype(np.uint16), U8[..., 1].astype(np.uint16)), {}),
    ((U8[..., 0], U8[..., 1].astype(np.int16)), {}),
    ((I16[..., 0], I16[..., 1]), {}),
    ((I16[..., 0], I16[..., 1]), {"gradient": True, "full": True}),
    ((I16, I16[::-1]), {"channel_axis": -1}),
    ((I16[..., 0].astype(np.int8), I16[..., 1].astype(np.int8)), {"full": True}),
    ((I16[..., 0].astype(np.int32) << 16, I16[..., 1].astype(np.int32) << 16), {}),
    ((I16[..., 0].astype(np.int64), I16[..., 1].astype(np.int64)), {"data_range": 255}),
    ((F32[..., 0].astype(np.longdouble), F32[..., 1].astype(np.longdouble)),
     {"data_range": 1}),
    ((F32[..., 0].astype(np.float16), F32[..., 1].astype(np.float16)),
     {"data_range": 1, "gradient": True, "full": True}),
    ((U8[..., 0] + 1j, U8[..., 1]), {}),
    ((U8[..., 0], U8[..., 1]), {"gaussian_weights": True, "sigma": 40.0, "win_size": 7,
                                "gradient": True, "full": True}),
    ((F32[..., 0], F32[..., 1]), {"gaussian_weights": True, "sigma": 40.0, "win_size": 7,
                                  "data_range": 1, "full": True}),
    ((U8, U8[::-1]), {"gaussian_weights": True, "sigma": 5.0, "win_size": 3}),
    ((U8[..., 0] > 100, U8[..., 1] > 100), {}),
    ((F32[..., 0], F32[..., 1]), {}),
    ((U8[..., 0], F32[..., 1]), {}),
    ((U8[..., 0], U8[:20, :, 1]), {}),
    ((U8[:5, :, 0], U8[:5, :, 1]), {}),
    ((U8[..., 0], U8[..., 1]), {"win_size": 4}),
    ((U8[..., 0], U8[..., 1]), {"win_size": 9, "gaussian_weights": True}),
    ((U8[..., 0], U8[..., 1]), {"K1": -0.1}),
    ((U8[..., 0], U8[..., 1]), {"K2": -0.1}),
    ((U8[..., 0], U8[..., 1]), {"sigma": -1.0, "gaussian_weights": True}),
    ((U8[..., 0], U8[..., 1]), {"sigma": 0.0, "gaussian_weights": True,
                                "use_sample_covariance": False}),
    ((U8[..., 0], U8[..., 1]), {"win_size": 1, "use_sample_covariance": False}),
], ids=lambda v: str(sorted(v)) if isinstance(v, dict) else "")
def test_returns_raises_and_warns_as_scikit_image(args, kwargs):
    got, got_warnings = outcome(structural_similarity, *args, **kwargs)
    want, want_warnings = outcome(reference, *args, **kwargs)
    # scikit-image repeats a warning once per channel.
    assert got_warnings == list(dict.fromkeys(want_warnings))
    if isinstance(want, type):
        assert got is want
        return
    assert [(type(g), np.shape(g), getattr(g, "dtype", None)) for g in got] == [
        (type(w), np.shape(w), getattr(w, "dtype", None)) for w in want]
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=0, atol=VALUE_BOUND)


def test_gradient_is_that_of_the_full_map_mean_by_finite_differences(rng):
    """scikit-image's gradient, measured: that of the mean of the full-size map (border
    included, not the cropped mean it returns) with respect to im2, exact with population
    covariance. Against central differences at every pixel of a small image."""
    im1 = rng.random((14, 15))
    im2 = np.clip(im1 + rng.normal(0, 0.1, im1.shape), 0, 1)
    options = {"data_range": 1.0, "gaussian_weights": True, "sigma": 1.0,
               "use_sample_covariance": False}
    _, grad = structural_similarity(im1, im2, gradient=True, **options)
    step = 1e-6
    numeric = np.empty_like(grad)
    for index in np.ndindex(im2.shape):
        up, down = im2.copy(), im2.copy()
        up[index] += step
        down[index] -= step
        numeric[index] = (structural_similarity(im1, up, full=True, **options)[1].mean()
                          - structural_similarity(im1, down, full=True, **options)[1].mean()
                          ) / (2 * step)
    np.testing.assert_allclose(grad, numeric, rtol=1e-5, atol=1e-9)


# Where scikit-image gives a wrong number silently or crashes, korvane refuses or keeps the
# sound value (each is listed in the README).
def test_a_one_pixel_window_with_sample_covariance_is_refused():
    with pytest.raises(ZeroDivisionError):
        reference(U8[..., 0], U8[..., 1], win_size=1)
    with pytest.raises(ValueError, match="more than one pixel"):
        structural_similarity(U8[..., 0], U8[..., 1], win_size=1)


def test_an_unknown_keyword_is_refused():
    # scikit-image ignores it: a misspelt option (or the removed multichannel=True) silently
    # gives another number.
    grey, other = U8[..., 0], U8[::-1, :, 0]
    assert reference(grey, other, multichannel=True) == reference(grey, other)
    with pytest.raises(TypeError, match="multichannel"):
        structural_similarity(grey, other, multichannel=True)


@pytest.mark.parametrize("data_range", [0, -255, np.nan, np.inf])
def test_a_data_range_that_is_no_range_is_refused(data_range):
    with pytest.raises(ValueError, match="data_range must be positive and finite"):
        structural_similarity(U8[..., 0], U8[..., 1], data_range=data_range)


def test_the_mean_over_float32_channels_stays_float64():
    # scikit-image keeps each channel's mean in a float32 array before averaging them.
    want = np.mean([structural_similarity(F32[..., c], F32[::-1, :, c], data_range=1)
                    for c in range(3)])
    got = structural_similarity(F32, F32[::-1], data_range=1, channel_axis=-1)
    assert type(got) is np.float64 and got == want
    assert type(reference(F32, F32[::-1], data_range=1, channel_axis=-1)) is np.float32


@pytest.mark.parametrize("image", ["im1", "im2"])
def test_complex_images_raise_scikit_image_error(image):
    # scikit-image refuses a complex im1 but drops the imaginary part of a complex im2.
    images = {"im1": U8[..., 0], "im2": U8[..., 1]}
    images[image] = images[image] + 1j
    with pytest.raises(ValueError, match="^complex valued input is not supported$"):
        structural_similarity(images["im1"], images["im2"])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(("shape", "sigma"), [
    pytest.param((32, 32), 2000.0, id="both-sides-32-sigma-2000"),
    pytest.param((20, 120), 10.0, id="only-the-short-side"),
    pytest.param((9, 9, 4), 3.0, id="volume"),
])
def test_windows_wider_than_the_image_agree_with_scikit_image(rng, shape, sigma, dtype):
    im1 = rng.random(shape).astype(dtype)
    im2 = np.clip(im1 + rng.normal(0, 0.2, shape), 0, 1).astype(dtype)
    options = {"data_range": 1, "gaussian_weights": True, "sigma": sigma, "win_size": 3,
               "gradient": True, "full": True}
    want = reference(im1, im2, **options)
    got = structural_similarity(im1, im2, **options)
    # Measured: 7.6e-14 (float64); float32 images keep scikit-image's bits so far.
    bound = VALUE_BOUND if dtype == np.float64 else 1e-6
    for g, w in zip(got, want):
        assert np.shape(g) == np.shape(w)
        np.testing.assert_allclose(g, w, rtol=0, atol=bound)


def test_a_window_a_million_times_wider_than_the_image_is_the_global_formula(rng):
    """So wide a window weighs every pixel of the reflected image alike: the means, variances
    and covariance of the map are those of the whole image, in memory of the image's size
    (the window alone would take 56 MB)."""
    im1 = rng.random((16, 16))
    im2 = np.clip(im1 + rng.normal(0, 0.2, im1.shape), 0, 1)
    tracemalloc.start()
    try:
        mean, ssim_map = structural_similarity(
            im1, im2, data_range=1, gaussian_weights=True, sigma=1e6, win_size=7, full=True,
            use_sample_covariance=False)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    mx, my = im1.mean(), im2.mean()
    vx, vy = im1.var(), im2.var()
    vxy = ((im1 - mx) * (im2 - my)).mean()
    c1, c2 = 0.01**2, 0.03**2
    want = (2 * mx * my + c1) * (2 * vxy + c2) / ((mx**2 + my**2 + c1) * (vx + vy + c2))
    # The window's truncation at 3.5 sigma ends part way through a period of the reflection,
    # which leaves the weights uneven by about 1e-8: measured 2.6e-10 on the map.
    np.testing.assert_allclose(ssim_map, want, rtol=0, atol=1e-9)
    assert abs(mean - want) <= 1e-9
    assert peak < 8_000_000
