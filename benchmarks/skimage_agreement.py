"""How far korvane's ssim lies from scikit-image's float64 structural_similarity, and where
korvane's float32 values pass 1.

Families of cases, each with its largest absolute difference and the case that has it:
scikit-image's sample photographs against their JPEG-compressed copies (qualities 5 to 95),
with Gaussian noise (sigma 2 to 20 grey levels) and Gaussian blur (sigma 0.5 to 2), grey and
colour, as uint8, as 16-bit (uint16) and signed 16-bit colour (int16); bright, nearly flat
images with a little noise, where the float32 variance e11 - mu1**2 is a small difference of
two numbers near 1; constant images p against p + 1 (p = 200 to 254), whose SSIM and MS-SSIM
korvane's float32 puts above 1; and the SSIM maps (full=True) of the noisy and blurred
photographs, pixel by pixel, against scikit-image's cropped to the valid region. Then the
drop-in structural_similarity on the same photographs as float32, as float16 and as int16,
with scikit-image's defaults and its Gaussian window, against scikit-image on the same images.

    python benchmarks/skimage_agreement.py
"""

import io
import warnings

import numpy as np
import skimage.data
from PIL import Image
from scipy.ndimage import gaussian_filter
from skimage.metrics import structural_similarity

from korvane.structural import ms_ssim, ssim
from korvane.structural import structural_similarity as drop_in

PHOTOGRAPHS = ("astronaut", "camera", "coffee", "chelsea", "rocket", "immunohistochemistry",
               "coins", "moon", "page", "text", "brick", "grass", "gravel", "clock",
               "hubble_deep_field", "colorwheel", "cell", "microaneurysms")
QUALITIES = (5, 10, 15, 30, 50, 75, 95)
NOISE = (2.0, 5.0, 10.0, 20.0)
BLUR = (0.5, 1.0, 2.0)
SEED = 20


def jpeg(image, quality):
    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, format="JPEG", quality=quality)
    return np.array(Image.open(buffer))


def reference(x, y, channel_axis, data_range=255, full=False):
    return structural_similarity(x.astype(np.float64), y.astype(np.float64),
                                 data_range=data_range, channel_axis=channel_axis,
                                 gaussian_weights=True, sigma=1.5,
                                 use_sample_covariance=False, full=full)


def photographs():
    for name in PHOTOGRAPHS:
        image = getattr(skimage.data, name)()
        if image.dtype != np.uint8:
            continue
        if image.ndim == 3:
            image = image[..., :3]
            yield name, image
            yield f"{name} grey", np.rint(image @ np.array([0.299, 0.587, 0.114])).astype(
                np.uint8)
        else:
            yield name, image


def noisy(image, sigma, rng, high=255):
    return np.clip(np.rint(image + rng.normal(0, sigma, image.shape)), 0, high)


def blurred(image, sigma):
    axes = (sigma, sigma, 0) if image.ndim == 3 else sigma
    return np.clip(np.rint(gaussian_filter(image.astype(np.float64), axes)), 0, 255)


def jpeg_cases():
    for name, image in photographs():
        for quality in QUALITIES:
            yield f"{name} JPEG q{quality}", image, jpeg(image, quality), 255


def noise_and_blur_cases():
    rng = np.random.default_rng(SEED)
    for name, image in photographs():
        for sigma in NOISE:
            yield f"{name} noise {sigma:g}", image, noisy(image, sigma, rng).astype(np.uint8), 255
        for sigma in BLUR:
            yield f"{name} blur {sigma:g}", image, blurred(image, sigma).astype(np.uint8), 255


def sixteen_bit_cases():
    rng = np.random.default_rng(SEED + 1)
    for name, image in photographs():
        wide = image.astype(np.uint16) * 257
        for sigma in (2.0, 10.0):
            yield (f"{name} uint16 noise {sigma:g}", wide,
                   noisy(wide, sigma * 257, rng, 65535).astype(np.uint16), 65535)
        for quality in (10, 50):
            yield (f"{name} uint16 JPEG q{quality}", wide,
                   jpeg(image, quality).astype(np.uint16) * 257, 65535)
        if image.ndim == 3:
            signed = (image.astype(np.int32) * 257 - 32768).astype(np.int16)
            other = (jpeg(image, 10).astype(np.int32) * 257 - 32768).astype(np.int16)
            yield f"{name} int16 JPEG q10", signed, other, 65535


def flat_cases():
    rng = np.random.default_rng(SEED + 2)
    for level in (200, 230, 250, 254):
        for sigma in (0.3, 0.6, 1.0, 2.0):
            flat = np.full((256, 256), level, np.float64)
            x = np.clip(np.rint(flat + rng.normal(0, sigma, flat.shape)), 0, 255).astype(np.uint8)
            y = np.clip(np.rint(flat + rng.normal(0, sigma, flat.shape)), 0, 255).astype(np.uint8)
            yield f"flat {level} noise {sigma:g}", x, y, 255


def constant_cases():
    for level in range(200, 255):
        yield (f"constant {level} vs {level + 1}", np.full((256, 256), level, np.uint8),
               np.full((256, 256), level + 1, np.uint8), 255)


def largest_difference(cases):
    worst, worst_case, count = 0.0, None, 0
    for label, x, y, data_range in cases:
        axis = -1 if x.ndim == 3 else None
        diff = abs(ssim(x, y, channel_axis=axis) - reference(x, y, axis, data_range))
        count += 1
        if diff > worst:
            worst, worst_case = diff, label
    return worst, worst_case, count


def above_one(cases):
    """The largest SSIM and MS-SSIM korvane gives, and how many cases of each pass 1."""
    most = {"SSIM": (0.0, None), "MS-SSIM": (0.0, None)}
    over = {"SSIM": 0, "MS-SSIM": 0}
    count = 0
    for label, x, y, _ in cases:
        count += 1
        for metric, value in (("SSIM", ssim(x, y)), ("MS-SSIM", ms_ssim(x, y))):
            over[metric] += value > 1.0
            if value > most[metric][0]:
                most[metric] = (value, label)
    return most, over, count


def largest_map_difference():
    worst, worst_case, count = 0.0, None, 0
    for label, x, y, data_range in noise_and_blur_cases():
        axis = -1 if x.ndim == 3 else None
        _, ours = ssim(x, y, channel_axis=axis, full=True)
        _, theirs = reference(x, y, axis, data_range, full=True)
        edge = 5  # scikit-image's map keeps the border that korvane's valid region leaves out
        theirs = theirs[edge:-edge, edge:-edge]
        diff = float(np.max(np.abs(ours.astype(np.float64) - theirs)))
        count += 1
        if diff > worst:
            worst, worst_case = diff, label
    return worst, worst_case, count


def drop_in_cases():
    """(label, im1, im2, options): the photographs against JPEG copies and noisy or blurred ones,
    as float32, float16 and int16 (its data_range inferred), grey and colour, two windows."""
    rng = np.random.default_rng(SEED + 3)
    for name, image in photographs():
        axis = {"channel_axis": -1} if image.ndim == 3 else {}
        others = {"JPEG q10": jpeg(image, 10), "noise 10": noisy(image, 10, rng),
                  "blur 1": blurred(image, 1.0)}
        for distortion, other in others.items():
            for dtype in (np.float32, np.float16):
                x, y = (image / 255).astype(dtype), (other / 255).astype(dtype)
                for window in ({}, {"gaussian_weights": True}):
                    yield (f"{name} {distortion} {np.dtype(dtype).name} {window}", x, y,
                           {"data_range": 1.0} | axis | window)
            signed = (image.astype(np.int64) * 100 - 12800).astype(np.int16)
            other_signed = (other.astype(np.int64) * 100 - 12800).astype(np.int16)
            yield f"{name} {distortion} int16", signed, other_signed, axis


def largest_drop_in_difference():
    """The largest |difference| of the means from scikit-image's: single-channel float
    images, colour float images (scikit-image averages their channels in float32) and int16."""
    worst = {}
    for label, x, y, options in drop_in_cases():
        kind = "int16" if x.dtype == np.int16 else (
            "float, colour" if "channel_axis" in options else "float, grey")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            diff = abs(float(drop_in(x, y, **options)) - float(structural_similarity(
                x, y, **options)))
        value, worst_case, count = worst.get(kind, (0.0, None, 0))
        if diff > value or worst_case is None:
            value, worst_case = diff, label
        worst[kind] = (value, worst_case, count + 1)
    return worst


def main():
    overall = 0.0
    photographic = 0.0
    for family, cases in (("JPEG-compressed photographs", jpeg_cases()),
                          ("noisy and blurred photographs", noise_and_blur_cases()),
                          ("16-bit photographs", sixteen_bit_cases()),
                          ("bright flat images", flat_cases()),
                          ("constant images p vs p + 1", constant_cases())):
        worst, worst_case, count = largest_difference(cases)
        overall = max(overall, worst)
        if "photographs" in family:
            photographic = max(photographic, worst)
        print(f"{family:30s} max |diff| {worst:.2e}  ({worst_case}; {count} cases)")
    print(f"{'all photographs':30s} max |diff| {photographic:.2e}")
    print(f"{'all cases':30s} max |diff| {overall:.2e}")
    worst, worst_case, count = largest_map_difference()
    print(f"{'SSIM maps, per pixel':30s} max |diff| {worst:.2e}  ({worst_case}; {count} maps)")
    most, over, count = above_one(constant_cases())
    for metric, (value, label) in most.items():
        print(f"{metric + ' of constant pairs':30s} largest {value:.7f}  ({label}); "
              f"{over[metric]} of {count} above 1")
    most, over, count = above_one(flat_cases())
    for metric, (value, label) in most.items():
        print(f"{metric + ' of flat noisy pairs':30s} largest {value:.7f}  ({label}); "
              f"{over[metric]} of {count} above 1")
    for kind, (worst, worst_case, count) in largest_drop_in_difference().items():
        print(f"{'structural_similarity ' + kind:30s} max |diff| {worst:.2e}  ({worst_case}; "
              f"{count} cases)")


if __name__ == "__main__":
    main()
