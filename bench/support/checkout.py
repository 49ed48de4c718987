"""Where a benchmark run from a checkout (`python3 bench/<name>/run.py`) finds what it runs: the
checkout, for the fakes in testing/, and the checkout's default build (build/default), for the
module and the programs. Importing this module puts the build's module and then the checkout
first on sys.path, ahead of any PYTHONPATH or installed velqor, so that a benchmark measures the
build beside it; PYTHONPATH gives the interpreters a benchmark starts the same two.

Every bench/<name>/run.py imports it before anything of the checkout's:

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    from bench.support.checkout import ROOT  # noqa: E402
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "default")
PACKAGE = os.path.join(BUILD, "python_pkg")
PYTHONPATH = os.pathsep.join([PACKAGE, ROOT])

for _path in (ROOT, PACKAGE):
    while _path in sys.path:
        sys.path.remove(_path)
    sys.path.insert(0, _path)
