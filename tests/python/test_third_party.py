"""scripts/third-party checks each pinned file against its SHA-256 every time it uses it, not only
when it fetches it: a file of the cache that changed since (repacked, one patch more) is refused,
named, before anything is built from it. Run on a cache of its own holding the pinned files, as
scripts/test leaves them in the shared cache; without them it skips."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT_DIR
from testing.minimal_root import velqor_cache

PINS = ROOT_DIR / "third_party" / "sources.txt"


def pinned_files(arch):
    """(file, sha) of each row that serves `arch` on this machine."""
    rows = []
    for line in PINS.read_text().splitlines():
        words = line.split()
        if len(words) < 5 or words[0].startswith("#"):
            continue
        name = words[0]
        if "@" in name and name.split("@")[1] != ("x86_64" if name.startswith("zig@") else arch):
            continue
        rows.append((words[2], words[3]))
    return rows


# The toolchain's first file, and the first library's release archive.
@pytest.mark.parametrize("changed", ["ziglang", "libzstd"])
def test_a_cached_pinned_file_that_changed_is_refused_before_it_is_built(tmp_path, changed):
    kept = os.path.join(velqor_cache(), "sources")
    files = pinned_files("x86_64")
    if not all(os.path.isfile(os.path.join(kept, f"{sha}-{file}")) for file, sha in files):
        pytest.skip("the shared cache lacks the pinned files (scripts/wheel fetches them)")
    sources = tmp_path / "cache" / "sources"
    sources.mkdir(parents=True)
    for file, sha in files:
        shutil.copyfile(os.path.join(kept, f"{sha}-{file}"), sources / f"{sha}-{file}")
    victim = [(f, s) for f, s in files if f.startswith(changed)][0]
    with open(sources / f"{victim[1]}-{victim[0]}", "ab") as f:
        f.write(b"\0")
    done = subprocess.run([str(ROOT_DIR / "scripts" / "third-party"), "x86_64"],
                          env={**os.environ, "VELQOR_CACHE": str(tmp_path / "cache"),
                               "VELQOR_JOBS": "2", "PYTHON": sys.executable},
                          capture_output=True, text=True, timeout=600)
    assert done.returncode != 0, done.stderr[-2000:]
    assert f"{victim[0]} does not have the SHA-256 that third_party/sources.txt pins " \
           f"({victim[1]})" in done.stderr, done.stderr[-2000:]
    assert not list((tmp_path / "cache" / "deps").glob("*/.built"))
