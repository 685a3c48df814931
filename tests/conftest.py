import os
import signal

import numpy as np
import pytest


def pytest_configure(config):
    # A suite started in the background has SIGINT ignored, and the interpreters it starts would
    # inherit that and never see the Ctrl-C that the interrupt tests send them; a handler of our
    # own is reset to the default in every program started from here.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def rng(request):
    """A seeded generator; the seed is shown in the test report when a test fails."""
    seed = int(os.environ.get("KORVANE_TEST_SEED", "0")) + sum(map(ord, request.node.nodeid))
    request.node.user_properties.append(("seed", seed))
    return np.random.default_rng(seed)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    if report.failed:
        for name, value in item.user_properties:
            if name == "seed":
                report.sections.append(("random seed", str(value)))
    return report


@pytest.fixture
def module_np():
    """The module's namespace; restores its `np` after a test rebinds or removes it."""
    from korvane.structural._kernel import _ssim_kernels

    saved = _ssim_kernels.np
    yield _ssim_kernels.__dict__
    _ssim_kernels.__dict__["np"] = saved
