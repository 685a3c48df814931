"""FFmpeg's ssim and psnr stats files (the filters' stats_file option), line for line, so
that the parsers people have read them. The ssim file has one line per frame (or per pair of
images),

    n:1 Y:0.793170 U:0.939043 V:0.975960 All:0.847947 (8.180063)

`n` counts from 1 (the frame's index + 1, or the pair's number), one value per plane (Y, U,
V; Y alone for grey; R, G, B for colour images), "All" the planes weighted by their sizes and
its SSIM in dB, -10 log10(1 - All), "inf" where All is 1. FFmpeg never writes "nan": a
frame or pair that scores NaN gets no line, as one that cannot be compared, so that the lines
written parse as FFmpeg's and their `n` still names their frame or pair.

The psnr file has one line per frame (or per pair of images), each field followed by a space,
two decimals each:

    n:1 mse_avg:116.17 mse_y:116.56 mse_u:114.48 mse_v:116.29 psnr_avg:27.48 psnr_y:27.47 ...

mse_avg the planes' MSE weighted by their sizes, psnr_avg its PSNR, "inf" for an MSE of 0;
y alone for grey; r, g, b for colour images.
"""

import math

from ..output_files import OutputFile
from ..rows import decibels, mse_of


def plane_letters(count, colour_images=False):
    if count == 1:
        return ("Y",)
    if colour_images and count in (3, 4):
        return ("R", "G", "B", "A")[:count]
    if count == 3:
        return ("Y", "U", "V")
    return tuple(f"C{k}" for k in range(count))


class StatsFileWriter:
    """Lines of one stats file, whole or absent (`close`)."""

    def __init__(self, path):
        self.output = OutputFile(path)

    def line(self, number, letters, values, combined):
        """The line of frame or pair `number`; none when a value is NaN."""
        if any(math.isnan(value) for value in (*values, combined)):
            return
        planes = "".join(f"{letter}:{value:f} " for letter, value in zip(letters, values))
        self.output.file.write(f"n:{number} {planes}All:{combined:f} "
                               f"({decibels(combined):f})\n")

    def psnr_line(self, number, letters, mse, psnr, mse_avg, psnr_avg):
        """The line of frame `number` of the psnr stats file."""
        fields = [("mse_avg", mse_avg), *((f"mse_{k.lower()}", v) for k, v in zip(letters, mse)),
                  ("psnr_avg", psnr_avg),
                  *((f"psnr_{k.lower()}", v) for k, v in zip(letters, psnr))]
        self.output.file.write(f"n:{number} " + "".join(f"{name}:{value:.2f} "
                                                        for name, value in fields) + "\n")

    def image_line(self, number, row):
        """The ssim line of image pair `number`: its channels as planes, All their mean."""
        values = row.get("ssim_per_channel") or [row["ssim"]]
        letters = plane_letters(len(values), colour_images=row["mode"] == "per channel")
        self.line(number, letters, values, row["ssim"])

    def image_psnr_line(self, number, row):
        """The psnr line of image pair `number`, from the PSNR of its channels and of all its
        samples."""
        psnr = row.get("psnr_per_channel") or [row["psnr"]]
        # An image's planes have one size: the MSE of all its samples is the planes' mean.
        mse = [mse_of(value, row["data_range"]) for value in psnr]
        letters = plane_letters(len(psnr), colour_images=row["mode"] == "per channel")
        self.psnr_line(number, letters, mse, psnr, sum(mse) / len(mse), row["psnr"])

    def close(self, keep=True):
        if keep:
            self.output.commit()
        else:
            self.output.discard()
