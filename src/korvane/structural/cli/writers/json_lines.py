"""Results as JSON Lines: one object per pair (or per frame of a video) as soon as it is
computed, an object {"video": ...} with the pooled statistics after each video's frames, then a
summary.

Each line is a complete JSON document, so a reader can follow the output as it grows and an
interrupted run leaves valid lines. NaN values are written as null, and so are infinite ones
(SSIM 1 in dB), except PSNR's: the PSNR of identical images or frames is the string "inf", so
that it stays apart from a value that does not exist, and strict parsers (jq) read every line.
"""

import json
import math


class JsonLinesWriter:
    def __init__(self, out, summary_only=False):
        self.out, self.summary_only = out, summary_only

    def begin(self):
        """JSON Lines have no header."""

    def row(self, job, row):
        self._write(row)

    def video(self, job, heading, notes=(), planes=3):
        """A video's frames name it; it has no heading object."""

    def frame(self, job, row):
        if not self.summary_only:
            self._write(row)

    def video_end(self, job, summary):
        self._write({"video": summary})

    def video_failed(self, job, heading, error):
        self._write({"video": {"reference": job.reference, "distorted": job.distorted,
                               "frames": 0, "error": error}})

    def end(self, summary):
        self._write({"summary": summary})

    def _write(self, document):
        self.out.write(json.dumps(_finite(document), allow_nan=False) + "\n")
        self.out.flush()


def _finite(value, psnr=False):
    """The document with NaN and infinite values replaced (`psnr`: the value is PSNR's)."""
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        return "inf" if psnr and value == math.inf else None
    if isinstance(value, dict):
        return {k: _finite(v, psnr or k.startswith("psnr")) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v, psnr) for v in value]
    return value
