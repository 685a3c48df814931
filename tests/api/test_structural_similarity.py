"""structural_similarity against scikit-image 0.26's function of that name: its values, maps
and gradients on its own sample photographs within the bounds the README states, its return
values, errors and warnings, the gradient against finite differences, and the places where
korvane keeps a sound behaviour instead of scikit-image's."""

import io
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
# Both compute in float32 (float32 and float16 images), in different roundings: scipy's filters
# add in float64 and round each pass to float32, the engine adds in float32. Measured largest
# differences on these cases: means 1.1e-5 (nearly flat; 6e-6 on the photographs), maps 5.8e-4,
# gradients 9.2e-7.
MEAN_BOUND_32, MAP_BOUND_32, GRADIENT_BOUND_32 = 2e-5, 1e-3, 5e-6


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
    """(id, im1, im2, options): grey and colour, uint8, uint16, float32 and float64; JPEG,
    blur, noise, flat and nearly flat."""
    camera = crop(skimage.data.camera())
    astronaut = crop(skimage.data.astronaut())
    camera16 = camera.astype(np.uint16) * 257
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


@pytest.mark.parametrize(("im1", "im2", "options"), [p[1:] for p in pairs()],
                         ids=[p[0] for p in pairs()])
@pytest.mark.parametrize("window", [w[1] for w in WINDOWS], ids=[w[0] for w in WINDOWS])
def test_agrees_with_scikit_image(im1, im2, options, window):
    options = options | window
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # scikit-image's float16 and data_range warnings
        want_mean, want_grad, want_map = reference(im1, im2, gradient=True, full=True, **options)
    mean, grad, ssim_map = structural_similarity(im1, im2, gradient=True, full=True, **options)
    assert type(mean) is np.float64
    assert grad.shape == want_grad.shape == ssim_map.shape == want_map.shape == im1.shape
    assert grad.dtype == want_grad.dtype and ssim_map.dtype == want_map.dtype
    if want_map.dtype == np.float64:
        assert abs(mean - want_mean) <= MEAN_BOUND_64
        np.testing.assert_allclose(ssim_map, want_map, rtol=0, atol=PIXEL_BOUND_64)
        np.testing.assert_allclose(grad, want_grad, rtol=0, atol=PIXEL_BOUND_64)
    else:
        assert abs(mean - want_mean) <= MEAN_BOUND_32
        np.testing.assert_allclose(ssim_map, want_map, rtol=0, atol=MAP_BOUND_32)
        np.testing.assert_allclose(grad, want_grad, rtol=0, atol=GRADIENT_BOUND_32)
    assert structural_similarity(im1, im2, **options) == mean


def outcome(function, *args, **kwargs):
    """What a call gives: its exception type, or the types, shapes and dtypes it returns."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = function(*args, **kwargs)
        except Exception as error:  # noqa: BLE001 - the type is what is compared
            return type(error), [str(w.message) for w in caught]
    parts = result if isinstance(result, tuple) else (result,)
    return ([(type(p), getattr(p, "shape", ()), getattr(p, "dtype", None)) for p in parts],
            [str(w.message) for w in caught])


U8 = np.random.default_rng(SEED).integers(0, 256, (24, 30, 3)).astype(np.uint8)
F32 = U8.astype(np.float32) / 255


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
    assert outcome(structural_similarity, *args, **kwargs) == outcome(reference, *args, **kwargs)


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
