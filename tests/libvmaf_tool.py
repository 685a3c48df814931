"""libvmaf run as a black box: the FFmpeg binary of the imageio-ffmpeg wheel, which carries
its libvmaf filter, scoring raw frames written here."""

import json
import subprocess

import numpy as np
import pytest


def libvmaf_ffmpeg():
    try:
        import imageio_ffmpeg
        binary = imageio_ffmpeg.get_ffmpeg_exe()
    except (ImportError, RuntimeError) as error:
        return None, f"no FFmpeg binary from imageio-ffmpeg: {error}"
    filters = subprocess.run([binary, "-hide_banner", "-filters"], capture_output=True,
                             text=True, timeout=60).stdout
    if " libvmaf " not in filters:
        return None, "imageio-ffmpeg's FFmpeg has no libvmaf filter"
    return binary, ""


FFMPEG, NO_LIBVMAF = libvmaf_ffmpeg()
needs_libvmaf = pytest.mark.skipif(FFMPEG is None, reason=NO_LIBVMAF)


def write_yuv444(path, frames, bits):
    """Luma frames as planar 4:4:4 with neutral chroma, the layout libvmaf reads."""
    dtype = np.uint8 if bits == 8 else np.dtype("<u2")
    neutral = np.full(frames[0].shape, 1 << (bits - 1), dtype)
    with open(path, "wb") as file:
        for frame in frames:
            file.write(frame.astype(dtype).tobytes() + neutral.tobytes() * 2)


def libvmaf_ssim(tmp_path, reference, distorted, bits, feature="float_ssim"):
    """libvmaf's `feature` of every frame; None where its log holds no number."""
    height, width = reference[0].shape
    pix_fmt = "yuv444p" if bits == 8 else f"yuv444p{bits}le"
    write_yuv444(tmp_path / "ref.yuv", reference, bits)
    write_yuv444(tmp_path / "dist.yuv", distorted, bits)
    log = tmp_path / "vmaf.json"
    command = [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error"]
    for name in ("dist.yuv", "ref.yuv"):
        command += ["-f", "rawvideo", "-pix_fmt", pix_fmt, "-s", f"{width}x{height}",
                    "-i", str(tmp_path / name)]
    command += ["-lavfi", f"libvmaf=feature=name={feature}:log_fmt=json:log_path={log}",
                "-f", "null", "-"]
    subprocess.run(command, check=True, timeout=120)
    return [frame["metrics"][feature] for frame in json.loads(log.read_text())["frames"]]
