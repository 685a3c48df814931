"""The compiled kernels of the structural similarity metrics."""
