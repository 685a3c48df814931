"""The outputs of the command line, one module per kind: the text table, CSV, JSON Lines,
FFmpeg's stats file, SSIM maps and plots. Each file is written whole or not at all."""
