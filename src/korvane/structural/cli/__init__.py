"""korvane-ssim, the command line of the structural similarity metrics.

`command` is the entry point: it reads the options (`options`), makes the jobs (`jobs`), and
wires each pair's way through reading (`readers`), scoring (`pair_scoring`, `video_scoring`,
on a Dask cluster `cluster`) and writing (`writers`). The command line uses the public API only;
readers and writers know nothing of each other.
"""
