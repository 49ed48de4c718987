"""The source distribution, as the build backend makes it (scripts/wheel --sdist): from a copy of
the files git tracks, beside which a developer's checkout has builds and virtual environments of
any name, it holds every tracked file a build reads and nothing of those. (scripts/test builds the
source wheel from the checkout's own sdist, which shows it builds.)"""

import shutil
import subprocess
import sys
import tarfile

from conftest import ROOT_DIR

# What a build of the module reads: the project's CMake, the core and the binding.
BUILD_READS = ("CMakeLists.txt", "pyproject.toml", "cmake/", "core/", "python/")


def test_the_sdist_holds_what_a_build_needs_and_no_build_or_venv(tmp_path):
    tracked = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT_DIR, capture_output=True,
                             check=True).stdout.decode().split("\0")
    tree = tmp_path / "checkout"
    for name in filter(None, tracked):
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT_DIR / name, tree / name, follow_symlinks=False)
    # What lies in a developer's checkout beside the tracked files.
    for venv in ("venv", ".venv", "env"):
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tree / venv)],
                       check=True)
    for leftover in ("build/default/CMakeCache.txt", "build/wheel-dist/x.whl", "dist/x.tar.gz",
                     "python/velqor-modules/__pycache__/x.cpython-311.pyc"):
        (tree / leftover).parent.mkdir(parents=True, exist_ok=True)
        (tree / leftover).write_text("")
    out = tmp_path / "out"
    subprocess.run([sys.executable, "-c", "import sys\n"
                    "from scikit_build_core.build import build_sdist\n"
                    "build_sdist(sys.argv[1])", str(out)], cwd=tree, check=True,
                   capture_output=True)
    (sdist,) = out.iterdir()
    with tarfile.open(sdist) as archive:
        names = {n.split("/", 1)[1] for n in archive.getnames() if "/" in n}
    needed = {n for n in tracked if n.startswith(BUILD_READS)}
    assert needed and needed <= names, sorted(needed - names)[:10]
    strays = sorted(n for n in names
                    if n.split("/")[0] in ("venv", ".venv", "env", "build", "dist")
                    or n.endswith((".pyc", "pyvenv.cfg")))
    assert not strays, strays[:10]
