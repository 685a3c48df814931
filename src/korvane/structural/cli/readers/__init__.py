"""The inputs of the command line, one module per kind: image files (`images`, which hands
.npy files to `arrays`), and videos (`videos` chooses among `y4m`, `raw_yuv` and the
`containers` PyAV decodes)."""
