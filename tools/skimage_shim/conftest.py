"""scikit-image's own tests of structural_similarity, run against korvane's: the function is
replaced wherever the test file can import it from before the file is imported."""

import skimage.metrics
import skimage.metrics._structural_similarity as original

from korvane.structural import structural_similarity

skimage.metrics.structural_similarity = structural_similarity
original.structural_similarity = structural_similarity
