"""The inputs of the command line, one module per kind: image files and .npy arrays
(`images`), and videos (`videos` chooses among Y4M, raw YUV and the containers PyAV decodes)."""
