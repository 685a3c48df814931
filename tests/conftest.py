import os

import numpy as np
import pytest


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
