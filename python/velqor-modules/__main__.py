"""`python -m velqor`: the `velqor` command (velqor._cli)."""

import sys

from velqor._cli import main

sys.exit(main())
