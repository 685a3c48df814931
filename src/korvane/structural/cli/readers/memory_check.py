"""The size a file will decode to, checked against the memory available before it is decoded:
what the readers of image files and of arrays share."""

from ..input_files import ReadError
from ..memory import shortage


def check_memory(name, size, needed):
    """Refuse, before decoding, a file whose pixels would not fit in the memory available."""
    short = shortage(needed)
    if short:
        raise ReadError(f"not enough memory to read {name} ({size}: {short})")


def product(shape):
    total = 1
    for side in shape:
        total *= int(side)
    return total
