""".npy files as arrays, read by NumPy: (H, W), (H, W, C), or (C, H, W) with channels first;
the size the header gives is checked against the memory available before the array is read."""

import numpy as np

from ..input_files import ReadError
from .memory_check import check_memory, product

NPY_MAGIC = b"\x93NUMPY"


def read_npy(source, name, channels_first):
    """The array of the .npy file open as `source` (`name` in messages), (H, W) or (H, W, C);
    ReadError for a damaged file or an array of anything but real numbers."""
    try:
        version = np.lib.format.read_magic(source)
        header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                  else np.lib.format.read_array_header_2_0)
        shape, _, dtype = header(source)
    except Exception:  # noqa: BLE001 - any damage to the header: a tokenizer, syntax error...
        raise ReadError(f"cannot read {name}: not a .npy file of numbers") from None
    if dtype.kind in "biuf":
        check_memory(name, _describe_shape(shape), dtype.itemsize * product(shape))
    source.seek(0)
    try:
        array = np.load(source, allow_pickle=False)
    except (OSError, ValueError, EOFError):
        raise ReadError(f"cannot read {name}: not a .npy file of numbers") from None
    if array.dtype.kind not in "biuf":
        raise ReadError(f"{name} holds {array.dtype} values; only real numbers can be compared")
    if array.ndim not in (2, 3):
        expected = "(H, W) or (C, H, W)" if channels_first else "(H, W) or (H, W, C)"
        raise ReadError(f"{name} has shape {array.shape}; expected {expected}")
    if channels_first and array.ndim == 3:
        array = np.moveaxis(array, 0, -1)
    return array


def _describe_shape(shape):
    return "shape " + "x".join(str(side) for side in shape)
