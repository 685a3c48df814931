"""The largest differences of pytorch-msssim's and piq's SSIM and MS-SSIM from korvane's, over a
table of photo-like, noise-like and smooth pairs, as Matching other tools states them.

Runs in korvane's environment and starts itself in the PyTorch one (`make .venv-torch`), so
that torch's OpenMP pool never shares a process with ours; the pairs travel as .npy files. The
libraries get float32 tensors (N, 1, H, W), as a user feeds them, and float64 ones; korvane its
float32 default and `precision="float64"`. Every side of every scale is even, so that the
libraries' padding of odd sides (zeros, or the top and left rows) does not enter the figures.

    python benchmarks/torch_agreement.py --torch-python .venv-torch/bin/python
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

TAPS, SIGMA, DATA_RANGE = 11, 1.5, 255.0
# Rows x columns of the pairs; multiples of 16, so that every scale of MS-SSIM has even sides.
SHAPE = (512, 768)


def _photo(shape, rng):
    from skimage import data, transform

    picture = transform.resize(data.astronaut()[..., 1], shape, order=3, anti_aliasing=True)
    return np.clip(picture * 255.0, 0, 255)


def _smooth(shape, rng):
    rows, cols = np.mgrid[0:shape[0], 0:shape[1]] / 64.0
    return 128.0 + 60.0 * np.sin(rows * 0.7) * np.cos(cols * 0.4) + 20.0 * np.sin(rows + cols)


def _noise(shape, rng):
    return rng.uniform(0.0, 255.0, shape)


def _unrelated(image, rng):
    return rng.uniform(0.0, 255.0, image.shape)


def _blur(image, rng):
    from scipy.ndimage import gaussian_filter

    return gaussian_filter(image, 2.0)


def _gaussian_noise(image, rng):
    return image + rng.normal(0.0, 12.0, image.shape)


def _heavy_noise(image, rng):
    return image + rng.normal(0.0, 80.0, image.shape)


def _jpeg(image, rng):
    import io

    from PIL import Image

    buffer = io.BytesIO()
    Image.fromarray(_uint8(image)).save(buffer, format="JPEG", quality=20)
    return np.asarray(Image.open(io.BytesIO(buffer.getvalue())), dtype=np.float64)


def _uint8(image):
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


REFERENCES = {"photo": _photo, "noise-like": _noise, "smooth": _smooth}
DISTORTIONS = {"noise": _gaussian_noise, "heavy noise": _heavy_noise, "unrelated": _unrelated,
               "blur": _blur, "jpeg": _jpeg}


def cases(shape, rng):
    for kind, make in REFERENCES.items():
        reference = make(shape, rng)
        for distortion, distort in DISTORTIONS.items():
            yield f"{kind}/{distortion}", _uint8(reference), _uint8(distort(reference, rng))


def korvane_values(a, b):
    from korvane.structural import ms_ssim, ssim

    return {f"{metric} {precision}": float(fn(a, b, data_range=DATA_RANGE, precision=precision))
            for metric, fn in (("ssim", ssim), ("ms_ssim", ms_ssim))
            for precision in ("float32", "float64")}


def torch_values(manifest):
    """The PyTorch side: every library's values of every pair, as JSON on stdout."""
    import piq
    import pytorch_msssim
    import torch

    torch.set_num_threads(1)
    calls = {
        "pytorch-msssim ssim": lambda x, y: pytorch_msssim.ssim(
            x, y, data_range=DATA_RANGE, win_size=TAPS, win_sigma=SIGMA),
        "pytorch-msssim ms_ssim": lambda x, y: pytorch_msssim.ms_ssim(
            x, y, data_range=DATA_RANGE, win_size=TAPS, win_sigma=SIGMA),
        # downsample=False: piq would otherwise shrink images above 256 pixels first.
        "piq ssim": lambda x, y: piq.ssim(x, y, kernel_size=TAPS, kernel_sigma=SIGMA,
                                          data_range=DATA_RANGE, downsample=False),
        "piq ms_ssim": lambda x, y: piq.multi_scale_ssim(
            x, y, kernel_size=TAPS, kernel_sigma=SIGMA, data_range=DATA_RANGE),
    }
    values = {}
    with torch.inference_mode():
        for name, (path_a, path_b) in manifest.items():
            a, b = np.load(path_a), np.load(path_b)
            for dtype in (torch.float32, torch.float64):
                x, y = (torch.from_numpy(v).reshape(1, 1, *v.shape).to(dtype) for v in (a, b))
                for call, fn in calls.items():
                    label = f"{call} {str(dtype).removeprefix('torch.')}"
                    values.setdefault(name, {})[label] = float(fn(x, y))
    json.dump(values, sys.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--torch-python", default=os.path.join(".venv-torch", "bin", "python"),
                        help="the interpreter of the PyTorch environment")
    parser.add_argument("--torch-side", metavar="MANIFEST", help=argparse.SUPPRESS)
    parser.add_argument("--seed", type=int, default=20270101)
    parser.add_argument("--shape", type=int, nargs=2, default=SHAPE, metavar=("ROWS", "COLS"),
                        help="size of the pairs, multiples of 16 (default 512 768)")
    args = parser.parse_args()
    if args.torch_side:
        with open(args.torch_side) as f:
            torch_values(json.load(f))
        return

    rng = np.random.default_rng(args.seed)
    ours, manifest = {}, {}
    with tempfile.TemporaryDirectory() as folder:
        for name, a, b in cases(args.shape, rng):
            paths = [os.path.join(folder, f"{name.replace('/', '-')}-{side}.npy")
                     for side in "ab"]
            np.save(paths[0], a)
            np.save(paths[1], b)
            manifest[name] = paths
            ours[name] = korvane_values(a, b)
        manifest_path = os.path.join(folder, "manifest.json")
        with open(manifest_path, "w") as f:
            json.dump(manifest, f)
        out = subprocess.run([args.torch_python, __file__, "--torch-side", manifest_path],
                             check=True, capture_output=True, text=True).stdout
    theirs = json.loads(out)

    print(f"pairs of {args.shape[0]}x{args.shape[1]} uint8 images, seed {args.seed}; "
          f"|library - korvane| (korvane float32 / precision='float64')")
    labels = sorted({label for values in theirs.values() for label in values})
    print(f"{'case':<18} {'library and input':<34} {'value':>10} {'vs float32':>11} "
          f"{'vs float64':>11}")
    worst = {}
    for name, values in theirs.items():
        for label in labels:
            metric = label.split()[1]
            value = values[label]
            diffs = [abs(value - ours[name][f"{metric} {p}"]) for p in ("float32", "float64")]
            print(f"{name:<18} {label:<34} {value:>10.6f} {diffs[0]:>11.2e} {diffs[1]:>11.2e}")
            kind = name.split("/")[0]
            key = (label, kind)
            worst[key] = [max(d, w) for d, w in zip(diffs, worst.get(key, (0.0, 0.0)))]
    print()
    print("largest difference per kind of image (against korvane float32 / float64):")
    kinds = list(REFERENCES)
    print(f"{'library and input':<34} " + " ".join(f"{k:>21}" for k in kinds))
    for label in labels:
        cells = " ".join(f"{worst[label, k][0]:>10.1e} {worst[label, k][1]:>10.1e}"
                         for k in kinds)
        print(f"{label:<34} {cells}")


if __name__ == "__main__":
    main()
