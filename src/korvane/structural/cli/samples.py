"""Sample files for trying the metrics: a synthetic scene and three distorted copies, and a
short clip panning over the scene with a noisy copy of it."""

import os

import numpy as np
from PIL import Image, ImageFilter

HEIGHT, WIDTH = 256, 320
SEED = 20031109
NOISE_SIGMA = 12.0
BLUR_RADIUS = 2.0
JPEG_QUALITY = 12
# The clip: windows of the scene, from this row down, moving this many pixels right per frame.
CLIP_FRAMES, CLIP_HEIGHT, CLIP_WIDTH, CLIP_TOP, CLIP_STEP = 8, 128, 160, 72, 8
CLIP_NOISE_SIGMA = 6.0


def _smooth_noise(rng, shape, cells):
    """Random texture with features about `cells` pixels across, scaled to [-1, 1]."""
    coarse = rng.uniform(0.0, 255.0, (shape[0] // cells + 2, shape[1] // cells + 2))
    image = Image.fromarray(coarse.astype(np.uint8)).resize(
        (shape[1], shape[0]), Image.Resampling.BICUBIC)
    return np.asarray(image, dtype=np.float64) / 127.5 - 1.0


def reference_scene():
    """A landscape-like RGB image: graded sky and sun, hills, textured ground, a striped house."""
    rng = np.random.default_rng(SEED)
    rows, cols = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    sky = np.stack([90 + 0.3 * rows, 140 + 0.3 * rows, 235 - 0.2 * rows], axis=-1)
    sun = np.hypot(rows - 55, cols - 250) < 24
    sky[sun] = (250, 225, 120)
    horizon = 150 + 18 * np.sin(cols / 37.0) + 9 * np.sin(cols / 11.0 + 1.0)
    ground = rows > horizon
    texture = _smooth_noise(rng, (HEIGHT, WIDTH), 6) + 0.5 * _smooth_noise(rng, (HEIGHT, WIDTH), 2)
    grass = np.stack([70 + 30 * texture, 120 + 45 * texture, 50 + 20 * texture], axis=-1)
    scene = np.where(ground[..., None], grass, sky)
    house = (rows > 120) & (rows < 200) & (cols > 40) & (cols < 130)
    stripes = ((cols // 6) % 2).astype(np.float64)
    scene[house] = np.stack([150 + 60 * stripes, 60 + 30 * stripes, 40 + 20 * stripes], -1)[house]
    window = (rows > 140) & (rows < 165) & (cols > 70) & (cols < 100)
    scene[window] = (30, 40, 60)
    return np.clip(np.rint(scene), 0, 255).astype(np.uint8)


def clip_planes(scene):
    """The clip's frames as 4:2:0 (Y, U, V) planes of uint8: full-range BT.601, as JPEG's."""
    frames = []
    for index in range(CLIP_FRAMES):
        left = index * CLIP_STEP
        window = Image.fromarray(scene[CLIP_TOP:CLIP_TOP + CLIP_HEIGHT, left:left + CLIP_WIDTH])
        y, u, v = window.convert("YCbCr").split()
        half = (CLIP_WIDTH // 2, CLIP_HEIGHT // 2)
        frames.append(tuple(np.asarray(plane) for plane in
                            (y, u.resize(half, Image.Resampling.BOX),
                             v.resize(half, Image.Resampling.BOX))))
    return frames


def _write_y4m(path, frames):
    with open(path, "wb") as file:
        file.write(f"YUV4MPEG2 W{CLIP_WIDTH} H{CLIP_HEIGHT} F25:1 Ip A1:1 C420jpeg\n".encode())
        for planes in frames:
            file.write(b"FRAME\n")
            for plane in planes:
                file.write(plane.tobytes())


def write_samples(directory):
    """Write reference.png, noise.png, blur.png, jpeg.jpg, and the clip ref.y4m with its noisy
    copy dist.y4m; return their paths."""
    os.makedirs(directory, exist_ok=True)
    scene = reference_scene()
    reference = Image.fromarray(scene)
    rng = np.random.default_rng(SEED + 1)
    noisy = np.clip(np.rint(scene + rng.normal(0.0, NOISE_SIGMA, scene.shape)), 0, 255)
    paths = [os.path.join(directory, name)
             for name in ("reference.png", "noise.png", "blur.png", "jpeg.jpg")]
    reference.save(paths[0])
    Image.fromarray(noisy.astype(np.uint8)).save(paths[1])
    reference.filter(ImageFilter.GaussianBlur(BLUR_RADIUS)).save(paths[2])
    reference.save(paths[3], quality=JPEG_QUALITY)
    clip = clip_planes(scene)
    rng = np.random.default_rng(SEED + 2)
    noisy_clip = [tuple(np.clip(np.rint(plane + rng.normal(0.0, CLIP_NOISE_SIGMA, plane.shape)),
                                0, 255).astype(np.uint8) for plane in planes) for planes in clip]
    for name, frames in (("ref.y4m", clip), ("dist.y4m", noisy_clip)):
        paths.append(os.path.join(directory, name))
        _write_y4m(paths[-1], frames)
    return paths
