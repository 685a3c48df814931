"""Defaults of the metrics that the command line's options show, importable without NumPy, so
that `korvane-ssim --help` loads none."""

MS_SSIM_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
