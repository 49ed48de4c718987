"""`python -m velqor`: the `velqor` command (velqor._cli)."""

import sys

from velqor._cli import main

# The command's own process: its stop signals' handlers stay until it ends.
sys.exit(main(received=[]))
