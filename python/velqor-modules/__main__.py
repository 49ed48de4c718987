"""`python -m velqor.__main__`: the `velqor` command (velqor._cli). `python -m velqor` cannot
run it: `-m` runs a `__main__` only of a package found as one, and velqor is found as one
extension file (DESIGN.md, "The command line and notebooks")."""

import sys

from velqor._cli import main

# The command's own process: its stop signals' handlers stay until it ends.
sys.exit(main(received=[]))
