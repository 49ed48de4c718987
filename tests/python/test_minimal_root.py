"""The minimal roots' making (testing/minimal_root.py) against a registry's hiccup: debootstrap
that could not download a package is run again after a pause, and a root whose downloads fail
every time fails naming the packages and the archive. debootstrap is a stand-in on PATH here,
which fails as CI once saw it fail (E: Couldn't download packages) a given number of times, then
makes the root; no root privileges are needed."""

import os
import stat

import pytest

from testing import minimal_root

STAND_IN = """#!/bin/sh
# Counts its runs in $COUNT; fails as a registry's hiccup does until the count passes $FAILS.
n=$(($(cat "$COUNT" 2>/dev/null || echo 0) + 1))
echo $n >"$COUNT"
if [ $n -le "$FAILS" ]; then
  echo "W: Couldn't download package debian-archive-keyring (ver 2023.3 arch amd64) at x" >&2
  echo "E: Couldn't download packages: debian-archive-keyring" >&2
  exit 1
fi
# The root's folder, the argument before the mirror.
prev=; for arg; do target=$prev; prev=$arg; done
mkdir -p "$target"
"""


@pytest.fixture
def stand_in(tmp_path, monkeypatch):
    """A debootstrap that fails FAILS times; the cache in tmp_path, no pause between tries."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    tool = bin_dir / "debootstrap"
    tool.write_text(STAND_IN)
    tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
    count = tmp_path / "count"
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("COUNT", str(count))
    monkeypatch.setenv("VELQOR_CACHE", str(tmp_path / "cache"))
    monkeypatch.setattr(minimal_root, "PAUSE_S", 0, raising=False)
    monkeypatch.setattr(minimal_root, "TRIES", 3, raising=False)

    def runs(fails):
        monkeypatch.setenv("FAILS", str(fails))
        return count

    return runs


def test_a_root_is_made_once_the_registry_answers_again(stand_in):
    count = stand_in(2)
    path = minimal_root.make("debian-12")
    assert count.read_text().strip() == "3" and os.path.isdir(path)


def test_a_root_whose_downloads_fail_every_time_names_the_package_and_the_archive(stand_in):
    count = stand_in(99)
    with pytest.raises(RuntimeError) as failed:
        minimal_root.make("debian-12")
    assert count.read_text().strip() == "3"
    text = str(failed.value)
    assert text.startswith("debootstrap of debian-12 (bookworm from http") and "3 times" in text
    assert (f"could not download debian-archive-keyring from {minimal_root.DEBIAN} (bookworm)"
            in text), text
