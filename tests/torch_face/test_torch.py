"""korvane.structural.torch against pytorch-msssim, run as a black box: its values within 1e-5
in float32, its autograd gradients within 1e-3 of the largest component, gradcheck in float64,
the same bits for every thread count and layout, and errors that say what to pass."""

import json
import os

import numpy as np
import pytest

from fresh_interpreter import run

torch = pytest.importorskip("torch")
pytorch_msssim = pytest.importorskip("pytorch_msssim")

from korvane.structural import torch as kt  # noqa: E402
from korvane.structural._kernel import _ssim_engine  # noqa: E402


@pytest.fixture
def generator(rng):
    return torch.Generator().manual_seed(int(rng.integers(2**31)))


def _pair(generator, shape, kind, dtype=torch.float32):
    """Photo-like (smooth, upsampled) or noise-like images in [0, 255] and a noisy copy."""
    n, c, h, w = shape
    if kind == "photo":
        coarse = torch.rand(n, c, h // 8 + 2, w // 8 + 2, generator=generator)
        x = torch.nn.functional.interpolate(coarse, size=(h, w), mode="bicubic") * 255
    else:
        x = torch.rand(shape, generator=generator) * 255
    y = x + torch.randn(shape, generator=generator) * 25
    if kind == "opposite":
        y = 255 - x
    return x.clamp(0, 255).to(dtype), y.clamp(0, 255).to(dtype)


SHAPES = [(2, 1, 64, 64), (2, 3, 65, 63), (1, 3, 161, 170), (2, 1, 200, 201)]
FUNCTIONS = [("ssim", {}), ("ssim", {"nonnegative_ssim": True}), ("ms_ssim", {}),
             ("ms_ssim", {"weights": [0.5, 0.3, 0.2]})]


def _cases():
    for shape in SHAPES:
        for name, options in FUNCTIONS:
            if name == "ms_ssim" and min(shape[2:]) <= 160:
                continue
            for kind in ("photo", "noise", "opposite"):
                label = f"{name}-{'-'.join(options)}-{kind}-{'x'.join(map(str, shape))}"
                yield pytest.param(name, options, kind, shape, id=label)


@pytest.mark.parametrize(("name", "options", "kind", "shape"), list(_cases()))
def test_values_are_those_of_pytorch_msssim(name, options, kind, shape, generator):
    x, y = _pair(generator, shape, kind)
    ours = getattr(kt, name)(x, y, size_average=False, **options)
    theirs = getattr(pytorch_msssim, name)(x, y, size_average=False, **options)
    assert ours.dtype == torch.float32 and ours.shape == (shape[0],)
    assert torch.allclose(ours, theirs, rtol=0, atol=1e-5, equal_nan=True)


@pytest.mark.parametrize("name", ["SSIM", "MS_SSIM"])
def test_modules_are_those_of_pytorch_msssim(name, generator):
    x, y = _pair(generator, (2, 3, 170, 161), "photo")
    options = {"data_range": 255, "channel": 3, "win_size": 7, "win_sigma": 1.2}
    ours = getattr(kt, name)(**options)(x, y)
    theirs = getattr(pytorch_msssim, name)(**options)(x, y)
    assert ours.shape == () and abs(ours.item() - theirs.item()) <= 1e-5


@pytest.mark.parametrize("name", ["ssim", "ms_ssim"])
def test_a_window_passed_as_win_is_used(name, generator):
    x, y = _pair(generator, (1, 3, 170, 170), "photo")
    win = pytorch_msssim.SSIM(win_size=5, win_sigma=0.8, channel=3).win
    ours = getattr(kt, name)(x, y, win=win)
    assert abs(ours.item() - getattr(pytorch_msssim, name)(x, y, win=win).item()) <= 1e-5
    assert ours.item() != getattr(kt, name)(x, y).item()


@pytest.mark.parametrize("name", ["ssim", "ms_ssim"])
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_half_types_are_computed_in_float32(name, dtype, generator):
    x, y = _pair(generator, (2, 3, 170, 165), "photo", dtype)
    half = y.clone().requires_grad_()
    ours = getattr(kt, name)(x, half, size_average=False)
    assert ours.dtype == dtype
    single = y.float().requires_grad_()
    theirs = getattr(kt, name)(x.float(), single, size_average=False)
    assert torch.equal(ours, theirs.to(dtype))
    ours.sum().backward()
    theirs.sum().backward()
    assert half.grad.dtype == dtype and torch.equal(half.grad, single.grad.to(dtype))


@pytest.mark.parametrize("name", ["ssim", "ms_ssim"])
def test_float64_agrees_with_pytorch_msssim(name, generator):
    x, y = _pair(generator, (2, 3, 170, 165), "noise", torch.float64)
    ours = getattr(kt, name)(x, y, size_average=False)
    assert ours.dtype == torch.float64
    theirs = getattr(pytorch_msssim, name)(x, y, size_average=False)
    assert torch.allclose(ours, theirs, rtol=0, atol=1e-5)


@pytest.mark.parametrize("name", ["ssim", "ms_ssim"])
def test_values_and_gradients_are_the_same_bits_for_every_thread_count_and_layout(
        name, generator):
    x, y = _pair(generator, (3, 4, 170, 180), "photo")
    # Channels last and a slice: strided views the engine reads in place.
    strided = (x.permute(0, 2, 3, 1).contiguous().permute(0, 3, 1, 2),
               torch.cat([y, y], dim=-1)[..., :180])
    results = []
    for images, threads in ((strided, None), ((x, y), 1), ((x, y), 2), ((x, y), 3),
                            ((x, y), None)):
        a, b = (image.clone().requires_grad_() if image.is_contiguous()
                else image.detach().requires_grad_() for image in images)
        value = getattr(kt, name)(a, b, size_average=False, num_threads=threads)
        value.sum().backward()
        results.append((value.detach(), a.grad, b.grad))
    for result in results[1:]:
        assert all(torch.equal(got, want) for got, want in zip(result, results[0]))


@pytest.fixture
def torch_threads():
    """PyTorch's thread count, 4 during the test."""
    before = torch.get_num_threads()
    torch.set_num_threads(4)
    yield 4
    torch.set_num_threads(before)


def _step(name, x, y, threads):
    """Value and gradients of a step, and where the engine's calls of its forward and its
    backward ran their tasks."""
    a, b = x.clone().requires_grad_(), y.clone().requires_grad_()
    value = getattr(kt, name)(a, b, size_average=False, num_threads=threads)
    forward = _ssim_engine.last_openmp_team()
    value.sum().backward()
    return (value.detach(), a.grad, b.grad), (forward, _ssim_engine.last_openmp_team())


def test_the_runtime_found_is_pytorchs_own():
    runtime = kt._openmp_runtime()
    if "parallel backend: OpenMP" not in torch.__config__.parallel_info():
        assert runtime is None
        return
    package = os.path.dirname(os.path.realpath(torch.__file__))
    assert runtime.startswith(package + os.sep)
    assert os.path.basename(runtime).startswith(("libgomp", "libomp", "libiomp5"))


@pytest.mark.parametrize("threads", [1, 2, 3, None])
@pytest.mark.parametrize("name", ["ssim", "ms_ssim"])
def test_on_pytorchs_team_the_bits_are_the_pools(name, threads, torch_threads, generator,
                                                 monkeypatch):
    runtime = kt._openmp_runtime()
    if runtime is None:
        pytest.skip("this build of PyTorch runs no OpenMP team of its own")
    x, y = _pair(generator, (3, 4, 170, 180), "photo")
    on_team, where = _step(name, x, y, threads)
    # Forward and backward ran on PyTorch's team (the runtime's own count of the team), at
    # most PyTorch's thread count of threads; one thread needs no team.
    for team in where:
        if threads == 1:
            assert team is None
        else:
            assert team[0] == runtime and 2 <= team[1] <= (threads or torch_threads)
    monkeypatch.setattr(kt, "_openmp_runtime", lambda: None)
    on_pool, where = _step(name, x, y, threads)
    assert where == (None, None)
    assert all(torch.equal(got, want) for got, want in zip(on_team, on_pool))


def test_more_threads_than_pytorchs_run_on_the_pool(torch_threads, generator):
    if kt._openmp_runtime() is None:
        pytest.skip("this build of PyTorch runs no OpenMP team of its own")
    x, y = _pair(generator, (3, 4, 64, 64), "noise")
    _, where = _step("ssim", x, y, torch_threads + 1)
    assert where == (None, None)
    _, where = _step("ssim", x, y, None)
    assert all(1 < team[1] <= torch_threads for team in where)


# Ctrl-C in a long call of the face on PyTorch's team, in a fresh interpreter: one frame
# repeated (strides of zero) makes a batch that would take minutes.
INTERRUPTED_ON_TEAM = """
import json, os, signal, threading, time
import torch
from korvane.structural import torch as kt
from korvane.structural._kernel import _ssim_engine

frame = torch.rand(1, 1, 1024, 1024)
small = frame.expand(2, 3, -1, -1), frame.flip(-1).expand(2, 3, -1, -1)
expected = kt.ssim(*small, size_average=False)
x = frame.expand(20_000, 3, -1, -1)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    kt.ssim(x, frame.flip(-1).expand(20_000, 3, -1, -1))
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
seconds = time.perf_counter() - start
team = _ssim_engine.last_openmp_team()
same = torch.equal(kt.ssim(*small, size_average=False), expected)
print(json.dumps([outcome, seconds, team is not None, same]))
"""


def test_ctrl_c_stops_a_call_on_pytorchs_team():
    if kt._openmp_runtime() is None:
        pytest.skip("this build of PyTorch runs no OpenMP team of its own")
    done = run(INTERRUPTED_ON_TEAM, timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, seconds, on_team, same = json.loads(done.stdout)
    # The bound tells a stop from a call run to its end, which takes minutes.
    assert outcome == "interrupted" and on_team and same and seconds < 30


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("shape", [(2, 3, 64, 66), (1, 2, 33, 35), (2, 1, 17, 20)], ids=str)
def test_the_pyramid_is_the_bits_of_pytorchs_pooling(shape, dtype, generator):
    """MS-SSIM's scales come from the engine: each the bits of avg_pool2d with PyTorch's padding
    of odd sides, on samples of many magnitudes."""
    from korvane.structural._kernel import _ssim_engine

    images = (torch.randn(shape, generator=generator, dtype=dtype)
              * 10.0 ** torch.randint(-6, 7, shape, generator=generator))
    padding = [side % 2 for side in shape[-2:]]
    theirs = torch.nn.functional.avg_pool2d(images, kernel_size=2, padding=padding)
    ours = np.empty(tuple(theirs.shape), images.numpy().dtype)
    _ssim_engine.halve_planes(images.numpy().reshape((-1,) + shape[-2:]),
                              ours.reshape((-1,) + ours.shape[-2:]), None)
    assert np.array_equal(ours.view(np.uint8), theirs.numpy().view(np.uint8))


@pytest.mark.parametrize(("name", "options", "shape"), [
    ("ssim", {"win_size": 7}, (2, 2, 13, 16)),
    ("ssim", {"win_size": 5, "size_average": False, "nonnegative_ssim": True}, (2, 1, 9, 8)),
    ("ms_ssim", {"win_size": 3, "weights": [0.6, 0.4]}, (1, 2, 33, 35)),
])
def test_gradcheck_in_float64(name, options, shape, generator):
    x = torch.rand(shape, generator=generator, dtype=torch.float64, requires_grad=True)
    y = torch.rand(shape, generator=generator, dtype=torch.float64, requires_grad=True)
    function = getattr(kt, name)
    assert torch.autograd.gradcheck(lambda a, b: function(a, b, data_range=1, **options),
                                    (x, y), fast_mode=name == "ms_ssim")


@pytest.mark.parametrize("name", ["ssim", "ms_ssim"])
@pytest.mark.parametrize("kind", ["photo", "noise"])
def test_gradients_are_those_of_pytorch_msssim_autograd(name, kind, generator):
    x, y = _pair(generator, (2, 3, 170, 165), kind)
    grads = []
    for module in (kt, pytorch_msssim):
        a, b = x.clone().requires_grad_(), y.clone().requires_grad_()
        grads.append(torch.autograd.grad(getattr(module, name)(a, b), (a, b)))
    for ours, theirs in zip(*grads):
        assert (ours - theirs).abs().max() <= 1e-3 * theirs.abs().max()
        cosine = torch.nn.functional.cosine_similarity(ours.flatten().double(),
                                                       theirs.flatten().double(), dim=0)
        assert cosine > 0.99999


@pytest.mark.parametrize("name", ["ssim", "ms_ssim"])
@pytest.mark.parametrize("wanted", ["X", "Y"])
def test_only_the_inputs_that_require_grad_get_one(name, wanted, generator):
    """The gradient of one image alone is the same bits as when both ask for one."""
    x, y = _pair(generator, (2, 3, 170, 165), "photo")
    a, b = x.clone().requires_grad_(), y.clone().requires_grad_()
    getattr(kt, name)(a, b).backward()
    one = (x, y)["XY".index(wanted)].clone().requires_grad_()
    pair = (one, y) if wanted == "X" else (x, one)
    getattr(kt, name)(*pair).backward()
    assert all(image.grad is None for image in pair if image is not one)
    assert torch.equal(one.grad, (a, b)["XY".index(wanted)].grad)
    assert one.grad.abs().max() > 0


@pytest.mark.parametrize("name", ["ssim", "ms_ssim"])
@pytest.mark.parametrize("with_grad", [False, True], ids=["value", "value and gradient"])
def test_samples_beyond_the_float32_span_are_refused_and_infinities_pass(name, with_grad,
                                                                        generator):
    """Without a gradient the samples are checked before the passes, with one from the peaks
    the gradient's pass finds: the same refusal either way, and an infinite sample still
    makes a NaN rather than an error."""
    x, y = _pair(generator, (1, 2, 176, 180), "photo")
    huge = y.clone()
    huge[0, 1, 100, 7] = 2.0**63
    with pytest.raises(ValueError, match=r"Y holds values up to 9\.22337e\+18"):
        getattr(kt, name)(x, huge.requires_grad_(with_grad), data_range=1)
    infinite = y.clone()
    infinite[0, 0, 3, 170] = -torch.inf
    value = getattr(kt, name)(x, infinite.requires_grad_(with_grad), data_range=1)
    assert value.isnan()


def test_a_second_derivative_is_refused(generator):
    x, y = _pair(generator, (1, 1, 32, 32), "photo")
    y.requires_grad_()
    with pytest.raises(RuntimeError, match="first derivatives only"):
        torch.autograd.grad(kt.ssim(x, y), y, create_graph=True)


@pytest.mark.parametrize(("call", "error", "match"), [
    (lambda: kt.ssim(torch.ones(1, 1, 16, 16, device="meta"), torch.ones(1, 1, 16, 16)),
     ValueError, r"X is on meta.*X\.cpu\(\)"),
    (lambda: kt.ssim(torch.ones(1, 1, 16, 16, 16), torch.ones(1, 1, 16, 16, 16)),
     ValueError, r"\(N, C, H, W\).*5-D volumes are not supported"),
    (lambda: kt.ssim(torch.ones(1, 16, 16), torch.ones(1, 16, 16)), ValueError,
     r"\(N, C, H, W\)"),
    (lambda: kt.ssim(torch.ones(1, 1, 16, 16), torch.ones(1, 1, 16, 17)), ValueError,
     "same shape"),
    (lambda: kt.ssim(torch.ones(1, 1, 16, 16, dtype=torch.uint8),
                     torch.ones(1, 1, 16, 16, dtype=torch.uint8)), TypeError, r"\.float\(\)"),
    (lambda: kt.ssim(torch.ones(1, 1, 16, 16), torch.ones(1, 1, 16, 16), win_size=4),
     ValueError, "win_size"),
    (lambda: kt.ssim(torch.ones(1, 1, 8, 8), torch.ones(1, 1, 8, 8)), ValueError,
     "smaller odd win_size"),
    (lambda: kt.ssim(torch.ones(1, 1, 16, 16), torch.ones(1, 1, 16, 16), data_range=0),
     ValueError, "data_range"),
    (lambda: kt.ms_ssim(torch.ones(1, 1, 160, 200), torch.ones(1, 1, 160, 200)), ValueError,
     "more than 160 pixels a side"),
    (lambda: kt.SSIM(spatial_dims=3), ValueError, "spatial_dims must be 2"),
], ids=["device", "5-D", "3-D", "mismatched", "integers", "even window", "small", "range",
        "ms-ssim size", "spatial_dims"])
def test_errors_say_what_to_pass(call, error, match):
    with pytest.raises(error, match=match):
        call()


def _sequential_mean(values):
    """The mean of float64 values summed one by one in order: the metrics' model."""
    total = np.float64(0)
    for value in np.asarray(values, dtype=np.float64):
        total += value
    return total / len(values)


METRICS = [("SSIMMetric", "ssim", {}, 64),
           ("SSIMMetric", "ssim", {"win_size": 7, "nonnegative_ssim": True}, 40),
           ("MSSSIMMetric", "ms_ssim", {"weights": [0.5, 0.3, 0.2]}, 161)]


@pytest.mark.parametrize(("metric", "name", "options", "side"), METRICS,
                         ids=["ssim", "ssim-options", "ms_ssim"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16],
                         ids=["float32", "float64", "float16", "bfloat16"])
def test_the_mean_is_the_same_bits_however_the_images_are_batched(metric, name, options, side,
                                                                  dtype, generator):
    x, y = _pair(generator, (7, 2, side, side + 3), "noise", dtype)
    whole = getattr(kt, name)(x, y, size_average=False, **options).double().numpy()
    for sizes in ([1] * 7, [3, 3, 1], [7]):
        accumulated = getattr(kt, metric)(**options)
        for a, b in zip(x.split(sizes), y.split(sizes)):
            accumulated.update(a, b)
        mean = accumulated.compute()
        assert mean.dtype == torch.float64 and mean.shape == ()
        assert mean.item() == _sequential_mean(whole)
        assert np.array_equal(accumulated.values().numpy(), whole)


@pytest.mark.parametrize(("metric", "name"), [("SSIMMetric", "ssim"),
                                              ("MSSSIMMetric", "ms_ssim")])
def test_the_mean_is_that_of_pytorch_msssim(metric, name, generator):
    x, y = _pair(generator, (3, 3, 170, 165), "photo")
    accumulated = getattr(kt, metric)(data_range=255)
    accumulated.update(x[:1], y[:1])
    accumulated.update(x[1:], y[1:])
    theirs = getattr(pytorch_msssim, name)(x, y, data_range=255).item()
    assert abs(accumulated.compute().item() - theirs) <= 1e-5


def test_reset_forgets_every_image_and_update_takes_no_gradient(generator):
    x, y = _pair(generator, (4, 1, 32, 32), "photo")
    x.requires_grad_()
    accumulated = kt.SSIMMetric()
    accumulated.update(x[:2], y[:2])
    accumulated.reset()
    with pytest.raises(RuntimeError, match=r"no images to average.*update\(preds, target\)"):
        accumulated.compute()
    accumulated.update(x[2:], y[2:])
    mean = accumulated.compute()
    assert not mean.requires_grad and not accumulated.values().requires_grad
    assert mean.item() == _sequential_mean(kt.ssim(x[2:], y[2:], size_average=False)
                                           .detach().double().numpy())


def test_a_refused_batch_adds_nothing(generator):
    x, y = _pair(generator, (2, 1, 32, 32), "photo")
    accumulated = kt.SSIMMetric()
    with pytest.raises(RuntimeError, match="no images to average"):
        accumulated.compute()
    accumulated.update(x, y)
    with pytest.raises(TypeError, match=r"\.float\(\)"):
        accumulated.update(x.to(torch.uint8), y.to(torch.uint8))
    with pytest.raises(ValueError, match="same shape"):
        accumulated.update(x, y[..., 1:])
    assert accumulated.values().shape == (2,)
