"""python -m korvane.structural: the korvane-ssim command line."""

import sys

from .cli.command import main

sys.exit(main())
