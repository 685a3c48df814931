"""Every instruction-set variant of the passes, bit for bit against the NumPy model and the
baseline, on shapes that exercise the vector tails, narrow rows and the row groups."""

import platform
import shutil
import subprocess

import numpy as np
import pytest

import ssim_model
from kernel_checks import assert_same_bits
from korvane.structural._kernel import _ssim_engine, _ssim_kernels
from korvane_testsupport import pass_variants

C1, C2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
VARIANTS = pass_variants.supported_variants()
ASYMMETRIC = np.array([0.05, 0.3, 0.1, 0.25, 0.2, 0.02, 0.08], np.float32)

# (n_planes, height, width), kernel. Output widths around 4, 8 and 16 columns hit the vector
# tails of every variant; out_w below the vector width takes the narrow-row path.
SHAPES = {
    "one tap": ((2, 9, 21), np.array([0.75], np.float32)),
    "width equals taps": ((2, 14, 7), ASYMMETRIC),
    "height equals taps": ((1, 7, 40), ASYMMETRIC),
    "out_w 3": ((1, 12, 9), ASYMMETRIC),
    "out_w 15": ((1, 19, 21), ASYMMETRIC),
    "out_w 17": ((1, 23, 23), ASYMMETRIC),
    "out_w 33 gaussian": ((2, 30, 43), ssim_model.gaussian_kernel(11, 1.5)),
    "two taps": ((1, 17, 37), np.array([0.4, 0.6], np.float32)),
    "17 taps": ((1, 36, 50), ssim_model.gaussian_kernel(17, 3.0)),
    "18 taps asymmetric": ((1, 37, 52), np.linspace(0.01, 0.1, 18, dtype=np.float32)),
    "long kernel": ((1, 40, 61), ssim_model.gaussian_kernel(21, 3.0)),
    "unnormalised": ((1, 26, 50), np.array([1.0, 2.0, 3.0], np.float32)),
    # Rows wider than one strip of columns of the vertical pass, with and without a tail.
    "column strips and tail": ((1, 40, 1100), ssim_model.gaussian_kernel(11, 1.5)),
    "column strips": ((1, 29, 1034), ssim_model.gaussian_kernel(11, 1.5)),
}
THREADS = [1, 3, 16]


def pair(rng, shape, scale=255.0):
    a = (rng.random(shape, dtype=np.float32) * np.float32(scale)).astype(np.float32)
    noise = rng.normal(0.0, scale / 10, shape).astype(np.float32)
    return a, (a + noise).astype(np.float32)


def run_variant(variant, planes1, planes2, kernel, c1, c2, team):
    """The driver with one variant: per plane pair both passes, then the rows in order.

    Returns the sums and, for the last pair, hsum and the row sums."""
    n_planes, height, width = planes1.shape
    taps = len(kernel)
    out_h, out_w = height - taps + 1, width - taps + 1
    hsum = np.full((height, 5, out_w), np.nan, np.float32)
    prod = np.empty((team, 3, width), np.float32)
    vrow = np.empty((team, 5, out_w), np.float32)
    row_l_cs = np.full(out_h, np.nan)
    row_cs = np.full(out_h, np.nan)
    sums = np.empty((2, n_planes))
    for n in range(n_planes):
        pass_variants.horizontal_pass(variant, planes1, planes2, kernel, hsum, prod, n, team)
        pass_variants.vertical_pass(variant, kernel, hsum, vrow, row_l_cs, row_cs, c1, c2, team)
        total_l_cs = total_cs = 0.0
        for r in range(out_h):
            total_l_cs += float(row_l_cs[r])
            total_cs += float(row_cs[r])
        sums[:, n] = total_l_cs, total_cs
    return sums, hsum, row_l_cs, row_cs


@pytest.mark.parametrize("team", THREADS)
@pytest.mark.parametrize("case", SHAPES.values(), ids=SHAPES.keys())
@pytest.mark.parametrize("variant", VARIANTS)
def test_variant_matches_model_and_baseline(rng, variant, case, team):
    shape, kernel = case
    a, b = pair(rng, shape)
    sums, hsum, row_l_cs, row_cs = run_variant(variant, a, b, kernel, C1, C2, team)
    assert not np.isnan(hsum).any(), "every element of hsum is written"
    model = np.stack(ssim_model.plane_sums(a, b, kernel, C1, C2))
    assert_same_bits(sums, model)
    base_sums, base_hsum, base_l_cs, base_cs = run_variant("baseline", a, b, kernel, C1, C2, 1)
    assert_same_bits(hsum, base_hsum)
    assert_same_bits(row_l_cs, base_l_cs)
    assert_same_bits(row_cs, base_cs)


@pytest.mark.parametrize("variant", VARIANTS)
def test_variant_special_values(rng, variant):
    """Infinities, NaNs, zero planes and zero constants follow IEEE rules in every lane."""
    a, b = pair(rng, (3, 21, 45))
    a[0, 3, 7] = np.nan
    b[0, 10, 30] = np.inf
    a[0, 15, 44] = -np.inf
    a[1] = b[1] = 0.0
    a[2] = b[2]
    kernel = ssim_model.gaussian_kernel(7, 1.5)
    for c1, c2 in [(C1, C2), (0.0, 0.0)]:
        sums = run_variant(variant, a, b, kernel, c1, c2, 4)[0]
        assert_same_bits(sums, np.stack(ssim_model.plane_sums(a, b, kernel, c1, c2)))


def test_rows_in_groups_match_rows_one_by_one(rng):
    """Team sizes that leave every member a different number of rows give the same bits."""
    shape, kernel = (1, 67, 40), ASYMMETRIC
    a, b = pair(rng, shape)
    widest = VARIANTS[-1]
    runs = [run_variant(widest, a, b, kernel, C1, C2, team) for team in (1, 2, 5, 7, 9, 61)]
    for sums, hsum, row_l_cs, row_cs in runs[1:]:
        assert_same_bits(row_l_cs, runs[0][2])
        assert_same_bits(row_cs, runs[0][3])
        assert_same_bits(sums, runs[0][0])


@pytest.mark.parametrize("case", SHAPES.values(), ids=SHAPES.keys())
@pytest.mark.parametrize("variant", VARIANTS)
def test_map_form_stores_the_terms_it_sums(rng, variant, case):
    """The map form of the vertical pass stores lum * cs of every output pixel, the model's
    bits, and sums the rows exactly as the plain form does."""
    shape, kernel = case
    a, b = pair(rng, shape)
    _, hsum, row_l_cs, row_cs = run_variant(variant, a[-1:], b[-1:], kernel, C1, C2, 3)
    out_h, out_w = shape[1] - len(kernel) + 1, shape[2] - len(kernel) + 1
    team = 3
    vrow = np.empty((team, 5, out_w), np.float32)
    map_l_cs, map_cs = np.full(out_h, np.nan), np.full(out_h, np.nan)
    ssim_map = np.full((out_h, out_w), np.nan, np.float32)
    pass_variants.vertical_pass(variant, kernel, hsum, vrow, map_l_cs, map_cs, C1, C2, team,
                                ssim_map)
    lum, cs = ssim_model.ssim_maps(a[-1], b[-1], kernel, C1, C2)
    assert_same_bits(ssim_map, lum * cs)
    assert_same_bits(map_l_cs, row_l_cs)
    assert_same_bits(map_cs, row_cs)


@pytest.mark.parametrize("case", SHAPES.values(), ids=SHAPES.keys())
@pytest.mark.parametrize("variant", VARIANTS)
def test_cs_form_sums_what_the_plain_form_sums(rng, variant, case):
    """The form of the vertical pass for MS-SSIM's finer scales adds each row's cs exactly as
    the plain form does and leaves the sums of lum * cs as they were, resumed or not."""
    shape, kernel = case
    a, b = pair(rng, shape)
    _, hsum, row_l_cs, row_cs = run_variant(variant, a[-1:], b[-1:], kernel, C1, C2, 3)
    out_h, out_w = shape[1] - len(kernel) + 1, shape[2] - len(kernel) + 1
    vrow = np.empty((1, 5, out_w), np.float32)
    cs_l_cs, cs_cs = np.zeros(out_h), np.zeros(out_h)
    split = out_h // 2
    pass_variants.vertical_cs_pass(variant, kernel, hsum, vrow, cs_l_cs, cs_cs, C1, C2, 0, split)
    # The other rows as the continuation of rows already summed in part.
    cs_l_cs[split:], cs_cs[split:] = 0.5, 0.25
    pass_variants.vertical_cs_pass(variant, kernel, hsum, vrow, cs_l_cs, cs_cs, C1, C2, split,
                                   out_h)
    assert_same_bits(cs_l_cs, np.where(np.arange(out_h) < split, 0.0, 0.5))
    _, cs = ssim_model.ssim_maps(a[-1], b[-1], kernel, C1, C2)
    resumed = np.full(out_h - split, 0.25)
    for r, row in enumerate(cs[split:]):
        for v in row:
            resumed[r] += float(v)
    assert_same_bits(cs_cs[:split], row_cs[:split])
    assert_same_bits(cs_cs[split:], resumed)


def test_variant_table():
    compiled = pass_variants.compiled_variants()
    assert compiled[0] == "baseline" and VARIANTS[0] == "baseline"
    if platform.machine() in ("x86_64", "AMD64"):
        assert compiled == ["baseline", "avx2", "avx512"]
    assert set(VARIANTS) <= set(compiled)
    assert pass_variants.selected_variant() == VARIANTS[-1]


@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump")
def test_no_fused_multiply_add_in_built_modules():
    """Contraction is off in every unit: no fused multiply-add instruction anywhere."""
    fused = ("vfmadd", "vfmsub", "vfnmadd", "vfnmsub", "fmla", "fmls", "fmadd", "fmsub")
    for module in (_ssim_kernels, _ssim_engine, pass_variants):
        text = subprocess.run(
            ["objdump", "-d", "--no-show-raw-insn", module.__file__],
            check=True, capture_output=True, text=True,
        ).stdout
        found = [line for line in text.splitlines() if any(f in line.split("\t")[-1] for f in fused)]
        assert not found, found[:5]
