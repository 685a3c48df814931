"""python -m korvane.structural: the korvane-ssim command line."""

import sys

from ._cli import main

sys.exit(main())
