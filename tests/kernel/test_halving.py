"""The engine's step of PyTorch's MS-SSIM pyramid and the gradient carried back through it:
bitwise the NumPy model's for even and odd sides, in float32 and float64, for every thread
count; their refusals."""

import numpy as np
import pytest

import api_model
from kernel_checks import assert_same_bits
from korvane.structural._kernel import _ssim_engine as engine

THREADS = [1, 2, 3, None]
SHAPES = [(2, 8, 10), (3, 17, 12), (1, 10, 23), (2, 33, 35), (1, 1, 1), (4, 2, 3)]


def values(rng, precision, shape):
    """Samples over many magnitudes, so that the order of the adds shows in the bits."""
    return (rng.normal(size=shape) * 10.0 ** rng.integers(-6, 7, shape)).astype(precision)


@pytest.mark.parametrize("precision", [np.float32, np.float64])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_halves_are_the_models(rng, precision, shape):
    planes = values(rng, precision, shape)
    expected = api_model.torch_halve(planes)
    for threads in THREADS:
        out = np.full(expected.shape, np.nan, precision)
        engine.halve_planes(planes, out, threads)
        assert_same_bits(out, expected, err_msg=f"threads {threads}")


@pytest.mark.parametrize("precision", [np.float32, np.float64])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("with_coarse", [True, False], ids=["coarse", "no coarse"])
def test_gradients_through_halves_are_the_models(rng, precision, shape, with_coarse):
    grads = values(rng, precision, shape)
    weights = rng.normal(size=shape[0])
    coarse = (values(rng, precision, (shape[0], (shape[1] + 1) // 2, (shape[2] + 1) // 2))
              if with_coarse else None)
    expected = api_model.through_halves(grads, weights, coarse)
    for threads in THREADS:
        out = np.full(shape, np.nan, precision)
        engine.gradient_through_halves(grads, weights, coarse, out, threads)
        assert_same_bits(out, expected, err_msg=f"threads {threads}")


P32 = np.zeros((2, 5, 6), np.float32)
H32 = np.zeros((2, 3, 3), np.float32)
W = np.ones(2)


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: engine.halve_planes(P32, np.zeros((2, 3, 4), np.float32), 1), ValueError,
     r"out must have the shape \(2, 3, 3\)"),
    (lambda: engine.halve_planes(P32, np.zeros((2, 3, 3)), 1), ValueError,
     "out must be .* float32"),
    (lambda: engine.halve_planes(P32[:, :, ::2], H32, 1), ValueError, "C-contiguous"),
    (lambda: engine.halve_planes(P32.astype(np.int32), H32, 1), ValueError, "float32"),
    (lambda: engine.halve_planes(P32, H32), TypeError, "exactly 3 arguments"),
    (lambda: engine.gradient_through_halves(P32, np.ones(3), None, P32.copy(), 1), ValueError,
     r"weights must have the shape \(2,\)"),
    (lambda: engine.gradient_through_halves(P32, W, H32[:, 1:].copy(), P32.copy(), 1), ValueError,
     r"coarse must have the shape \(2, 3, 3\)"),
    (lambda: engine.gradient_through_halves(P32, W, None, H32, 1), ValueError,
     "out must have the shape of grads"),
    (lambda: engine.gradient_through_halves(P32, W, None, P32.astype(np.float64), 1),
     ValueError, "out must be .* float32"),
    (lambda: engine.gradient_through_halves(P32, W, None, P32), TypeError,
     "exactly 5 arguments"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()
