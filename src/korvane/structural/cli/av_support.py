"""What the PyAV reader and the frame scaler share: the module, and frames to and from
NumPy planes."""

import numpy as np

from .._extras import install_hint
from .input_files import ReadError


def av_module():
    """PyAV, or None when it is not installed."""
    try:
        import av
    except ImportError:
        return None
    return av


def require_av(what):
    av = av_module()
    if av is None:
        raise ReadError(f"{what} needs PyAV; {install_hint('video')}")
    return av


def plane_view(plane, itemsize):
    """A decoded plane as an (height, width) view of the frame's memory (FFmpeg pads the
    rows); the view keeps the frame alive, and no frame is decoded into memory in use."""
    raw = np.frombuffer(plane, np.uint8 if itemsize == 1 else "<u2")
    return raw.reshape(plane.height, plane.line_size // itemsize)[:, :plane.width]


def planes_of(frame, itemsize):
    return tuple(plane_view(p, itemsize) for p in frame.planes)


def frame_of(av, planes, pixel_format, info):
    """A VideoFrame of `pixel_format` holding the (height, width) arrays `planes`."""
    frame = av.VideoFrame(info.width, info.height, pixel_format)
    for target, plane in zip(frame.planes, planes):
        rows = np.zeros((target.height, target.line_size), np.uint8)
        data = np.ascontiguousarray(plane).view(np.uint8)
        rows[:, :data.shape[1]] = data
        target.update(rows)
    return frame
