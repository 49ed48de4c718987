"""Virtual environments of the wheel, as a user installs it: the README's install (the wheel with
the extras its Install section names) in one, and what a page or a test needs beyond it in
others. The documentation's examples run in them, and so does the `velqor` command's test, as a
user runs it (`venvs` is one fixture for the whole run, so each venv is made once)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT_DIR = pathlib.Path(__file__).resolve().parents[2]


def readme_extras():
    """The extras of the README's install, `pip install ".[pandas,polars]"`."""
    install = (ROOT_DIR / "README.md").read_text().split("## Install\n", 1)[1]
    return frozenset(re.search(r'pip install "\.\[([\w,]+)\]"', install)[1].split(","))


def pip(python, *args):
    """This interpreter's pip, installing into the venv of `python`."""
    done = subprocess.run([sys.executable, "-m", "pip", "--python", python, "install", "-q",
                           "--disable-pip-version-check", *args],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr


class Venvs:
    """The virtual environments the pages run in, each made once a run: the README's install
    (the wheel with its extras) in one, and for each set of further needs a venv of its own with
    those alone, installed as the page says (an extra as `"velqor-py[dask]"`), which reads the
    first's packages through a .pth file instead of installing them again."""

    def __init__(self, where, wheel):
        self.where, self.wheel, self.made = where, wheel, {}

    def make(self, name):
        venv = self.where / name
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
        return str(venv / "bin" / "python")

    def python(self, extras, packages):
        readme = (frozenset(), frozenset())
        if readme not in self.made:
            python = self.make("readme")
            pip(python, f"{self.wheel}[{','.join(sorted(readme_extras()))}]")
            self.made[readme] = python
        if (extras, packages) not in self.made:
            python = self.make(f"needs-{len(self.made)}")
            folders = [site_packages(self.made[readme], kind) for kind in ("purelib", "platlib")]
            with open(os.path.join(site_packages(python, "purelib"),
                                   "velqor-readme-install.pth"), "w") as pth:
                pth.write("".join(f"{folder}\n" for folder in dict.fromkeys(folders)))
            # An extra as the pages name it, on the distribution the README's venv holds: pip
            # finds it installed there and adds the extra's libraries alone.
            pip(python, *([f"velqor-py[{','.join(sorted(extras))}]"] if extras else []),
                *sorted(packages))
            self.made[extras, packages] = python
        return self.made[extras, packages]


def site_packages(python, kind):
    return subprocess.run([python, "-c", f"import sysconfig; print(sysconfig.get_path({kind!r}))"],
                          capture_output=True, text=True, check=True).stdout.strip()


@pytest.fixture(scope="session")
def venvs(tmp_path_factory):
    wheel = os.environ.get("VELQOR_WHEEL")
    if not wheel:
        # Run alone (not by scripts/test, which builds it once): the wheel as scripts/test makes it.
        done = subprocess.run([str(ROOT_DIR / "scripts" / "wheel"), "--arch", "x86_64",
                               str(tmp_path_factory.mktemp("wheel"))],
                              capture_output=True, text=True, timeout=1800)
        assert done.returncode == 0, done.stderr
        wheel = done.stdout.strip()
    return Venvs(tmp_path_factory.mktemp("venvs"), wheel)


