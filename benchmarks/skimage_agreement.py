"""How far korvane's ssim lies from scikit-image's float64 structural_similarity.

Cases: scikit-image's sample photographs against their JPEG-compressed copies (qualities 5 to
95, grey and colour), and bright, nearly flat images with a little noise, where the float32
variance e11 - mu1**2 is a small difference of two numbers near 1. Prints the largest absolute
difference per family and over all cases.

    python benchmarks/skimage_agreement.py
"""

import io

import numpy as np
import skimage.data
from PIL import Image
from skimage.metrics import structural_similarity

from korvane.structural import ssim

PHOTOGRAPHS = ("astronaut", "camera", "coffee", "chelsea", "rocket", "immunohistochemistry",
               "coins", "moon", "page", "text", "brick", "grass", "gravel")
QUALITIES = (5, 15, 30, 50, 75, 95)


def jpeg(image, quality):
    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, format="JPEG", quality=quality)
    return np.array(Image.open(buffer))


def reference(x, y, channel_axis):
    return structural_similarity(x.astype(np.float64), y.astype(np.float64), data_range=255,
                                 channel_axis=channel_axis, gaussian_weights=True, sigma=1.5,
                                 use_sample_covariance=False)


def jpeg_cases():
    for name in PHOTOGRAPHS:
        image = getattr(skimage.data, name)()
        if image.dtype != np.uint8:
            continue
        if image.ndim == 3:
            image = image[..., :3]
        for quality in QUALITIES:
            yield f"{name} q{quality}", image, jpeg(image, quality)


def flat_cases():
    rng = np.random.default_rng(20)
    for level in (200, 230, 250, 254):
        for sigma in (0.3, 0.6, 1.0, 2.0):
            flat = np.full((256, 256), level, np.float64)
            x = np.clip(np.rint(flat + rng.normal(0, sigma, flat.shape)), 0, 255).astype(np.uint8)
            y = np.clip(np.rint(flat + rng.normal(0, sigma, flat.shape)), 0, 255).astype(np.uint8)
            yield f"flat {level} noise {sigma}", x, y


def main():
    overall = 0.0
    for family, cases in (("JPEG-compressed photographs", jpeg_cases()),
                          ("bright flat images", flat_cases())):
        worst, worst_case = 0.0, None
        for label, x, y in cases:
            axis = -1 if x.ndim == 3 else None
            diff = abs(ssim(x, y, channel_axis=axis) - reference(x, y, axis))
            if diff > worst:
                worst, worst_case = diff, label
        overall = max(overall, worst)
        print(f"{family:30s} max |diff| {worst:.2e}  ({worst_case})")
    print(f"{'all cases':30s} max |diff| {overall:.2e}")


if __name__ == "__main__":
    main()
