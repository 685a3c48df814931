"""The engine's gradient of the weighted valid-map means with respect to both images: bitwise
the NumPy model's for every thread count and band, in float32 and float64, for either image
or both, and so are the sums it makes on the way; the derivative of the engine's own sums by
finite differences; its refusals."""

import numpy as np
import pytest

import api_model
import ssim_model
from kernel_checks import assert_same_bits
from korvane.structural._kernel import _ssim_engine as engine

C1, C2 = 1e-4, 9e-4
ASYMMETRIC = np.array([0.05, 0.3, 0.1, 0.25, 0.2, 0.02, 0.08], np.float32)
THREADS = [1, 2, 3, None]
BANDS = [None, (1, 0, 0, 0, 0), (7, 0, 0, 0, 0), (500, 0, 0, 0, 0)]


def pair(rng, dtype, shape):
    """Two correlated images of `dtype` and the data range that suits them."""
    if np.dtype(dtype).kind == "f":
        x = rng.random(shape)
        return x.astype(dtype), np.clip(x + rng.normal(0, 0.1, shape), 0, 1).astype(dtype), 1.0
    info = np.iinfo(dtype)
    span = min(float(info.max) - float(info.min), 4000.0)
    low = max(float(info.min), -span / 2)
    x = low + rng.random(shape) * span
    y = np.clip(x + rng.normal(0, span / 10, shape), low, low + span)
    return x.astype(dtype), y.astype(dtype), span


def model(x, y, data_range, kernel, weights):
    """Both gradients, and the (2, n) sums of lum * cs and of cs."""
    precision = kernel.dtype.type
    planes1 = api_model.planes(x, data_range, precision)
    planes2 = api_model.planes(y, data_range, precision)
    grads = [ssim_model.mean_gradient(p, q, kernel, C1, C2, ws, wc, precision)
             for p, q, ws, wc in zip(planes1, planes2, *(weights / data_range))]
    sums = np.stack(ssim_model.plane_sums(planes1, planes2, kernel, C1, C2, precision))
    return np.stack([g[0] for g in grads]), np.stack([g[1] for g in grads]), sums


@pytest.mark.parametrize("precision", [np.float32, np.float64])
@pytest.mark.parametrize(("dtype", "shape", "kernel"), [
    (np.uint8, (2, 40, 53), ASYMMETRIC),
    (np.int16, (3, 11, 14), ssim_model.gaussian_kernel(11, 1.5)),
    (np.float32, (1, 150, 70), ssim_model.gaussian_kernel(7, 1.0)),
    (np.float64, (2, 9, 30), np.full(9, 1 / 9, np.float32)),
    (np.uint16, (3, 5, 6), np.array([0.75], np.float32)),
], ids=["uint8, asymmetric 7", "int16, window of the height", "float32, tall",
        "float64, uniform 9, short", "uint16, one tap"])
def test_gradients_are_the_models_for_every_thread_count_and_band(rng, precision, dtype, shape,
                                                                  kernel):
    kernel = kernel.astype(precision)
    x, y, data_range = pair(rng, dtype, shape)
    weights = rng.normal(size=(2, shape[0]))
    expected_x, expected_y, expected_sums = model(x, y, data_range, kernel, weights)
    for threads in THREADS:
        for cut in BANDS:
            gx = np.full(x.shape, np.nan, precision)
            gy = np.full(x.shape, np.nan, precision)
            sums = np.full((2, shape[0]), np.nan)
            engine.ssim_mean_gradient(x, y, data_range, kernel, C1, C2, threads, weights, gx,
                                      gy, cut, sums, None)
            assert_same_bits(gx, expected_x, err_msg=f"x: threads {threads}, cut {cut}")
            assert_same_bits(gy, expected_y, err_msg=f"y: threads {threads}, cut {cut}")
            assert_same_bits(sums, expected_sums, err_msg=f"sums: threads {threads}, cut {cut}")


@pytest.mark.parametrize("wanted", ["x", "y"])
def test_one_image_alone_has_the_same_gradient(rng, wanted):
    kernel = ssim_model.gaussian_kernel(7, 1.0)
    x, y, _ = pair(rng, np.uint8, (2, 33, 41))
    weights = rng.normal(size=(2, 2))
    expected = model(x, y, 255.0, kernel, weights)[wanted == "y"]
    grads = np.full(x.shape, np.nan, np.float32)
    engine.ssim_mean_gradient(x, y, 255.0, kernel, C1, C2, 2, weights,
                              grads if wanted == "x" else None,
                              grads if wanted == "y" else None, (5, 0, 0, 0, 0))
    assert_same_bits(grads, expected)


@pytest.mark.parametrize(("dtype", "precision"), [
    (np.float32, np.float32), (np.float64, np.float32), (np.float64, np.float64),
    (np.int16, np.float32)])
def test_peaks_are_those_of_the_samples_as_read(rng, dtype, precision):
    """The largest magnitude of each image divided by the data range in the passes'
    precision, NaNs left out and infinities kept, wherever the peak lies, for every band."""
    kernel = ssim_model.gaussian_kernel(5, 1.0).astype(precision)
    x, y, data_range = pair(rng, dtype, (3, 30, 21))
    data_range = 0.37
    if np.dtype(dtype).kind == "f":
        x[1, 17, 20] = -1e30
        x[0, 2, 3] = np.nan
        y[2, 29, 0] = np.inf
    else:
        x[1, 17, 20] = np.iinfo(dtype).min
    expected = [np.nanmax(np.abs(api_model.planes(image, data_range, precision)))
                for image in (x, y)]
    for threads in THREADS:
        for cut in BANDS:
            peaks = np.full(2, np.nan)
            engine.ssim_mean_gradient(x, y, data_range, kernel, C1, C2, threads,
                                      np.ones((2, 3)), None, np.empty(x.shape, precision), cut,
                                      None, peaks)
            assert peaks.tolist() == [float(value) for value in expected], (threads, cut)


def test_gradients_are_the_derivatives_of_the_engines_sums(rng):
    """Central differences of the weighted sums that ssim_sums computes, in float64, at pixels
    of the corners, the edges and the middle: the formula, not only its arithmetic."""
    kernel = ssim_model.gaussian_kernel(7, 1.0).astype(np.float64)
    x, y, _ = pair(rng, np.float64, (2, 20, 23))
    weights = np.array([[0.7, -1.3], [0.4, 2.0]])
    data_range = 2.5

    def value(a, b):
        sums = np.empty((2, 2))
        engine.ssim_sums(a, b, data_range, kernel, C1, C2, 1, sums, None, None)
        return float((weights * sums).sum())

    gx, gy = np.empty_like(x), np.empty_like(x)
    engine.ssim_mean_gradient(x, y, data_range, kernel, C1, C2, None, weights, gx, gy, None)
    step = 1e-4
    for index in [(0, 0, 0), (1, 19, 22), (0, 0, 11), (1, 10, 0), (0, 9, 12), (1, 3, 17)]:
        for image, grads in ((x, gx), (y, gy)):
            saved = image[index]
            image[index] = saved + step
            up = value(x, y)
            image[index] = saved - step
            down = value(x, y)
            image[index] = saved
            assert (up - down) / (2 * step) == pytest.approx(grads[index], rel=1e-5, abs=1e-8)


F32 = np.zeros((1, 8, 8), np.float32)
G32 = np.zeros((1, 8, 8), np.float32)
K = ssim_model.gaussian_kernel(3, 1.0)
WEIGHTS = np.ones((2, 1))


def gradient_call(*args):
    defaults = [F32, F32, 1.0, K, C1, C2, 1, WEIGHTS, G32, None, None]
    return lambda: engine.ssim_mean_gradient(*(list(args) + defaults[len(args):]))


@pytest.mark.parametrize(("call", "error", "message"), [
    (gradient_call(F32, np.zeros((1, 8, 9))), ValueError, "same shape"),
    (gradient_call(F32, F32, 1.0, np.full(9, 0.1, np.float32)), ValueError, "does not fit"),
    (gradient_call(F32, F32, 1.0, K, C1, C2, 1, np.ones((2, 2))), ValueError, r"\(2, 1\)"),
    (gradient_call(F32, F32, 1.0, K, C1, C2, 1, np.ones((2, 1), np.float32)), ValueError,
     "weights must be .* float64"),
    (gradient_call(F32, F32, 1.0, K, C1, C2, 1, WEIGHTS, None, None), ValueError,
     "not both be None"),
    (gradient_call(F32, F32, 1.0, K, C1, C2, 1, WEIGHTS, np.zeros((1, 8, 7), np.float32)),
     ValueError, r"gx must have the shape \(1, 8, 8\)"),
    (gradient_call(F32, F32, 1.0, K, C1, C2, 1, WEIGHTS, None, np.zeros((1, 8, 8))),
     ValueError, "gy must be .* float32"),
    (gradient_call(F32, F32, 1.0, K.astype(np.float64)), ValueError, "gx must be .* float64"),
    (gradient_call(F32, F32, 1.0, K, C1, C2, 1, WEIGHTS, np.zeros((1, 8, 8), np.float32).mT),
     ValueError, "C-contiguous"),
    (gradient_call(F32, F32, 1.0, K, C1, C2, 1, WEIGHTS, G32, None, (1, 2)), TypeError, "cut"),
    (gradient_call(F32, F32, 1.0, K, C1, C2, 1, WEIGHTS, G32, None, None, np.ones((2, 2))),
     ValueError, r"sums must have the shape \(2, 1\)"),
    (gradient_call(F32, F32, 1.0, K, C1, C2, 1, WEIGHTS, G32, None, None,
                   np.ones((2, 1), np.float32)), ValueError, "sums must be .* float64"),
    (gradient_call(F32, F32, 1.0, K, C1, C2, 1, WEIGHTS, G32, None, None, None,
                   np.ones(3)), ValueError, r"peaks must have the shape \(2,\)"),
    (lambda: engine.ssim_mean_gradient(F32, F32), TypeError, "11 to 13 arguments"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()
