"""scripts/python-env, which scripts/setup, scripts/test and scripts/demo source to choose their
Python, on the branches a user meets: a PYTHON given, the checkout's .venv made anew when its
python3 no longer runs, and the interpreters it refuses. Each run sources the real file in a
shell with nothing of this one's environment but a bare PATH, on a checkout root made in a
temporary directory with a venv of the system's python3 (made without pip: nothing is
installed)."""

import os
import subprocess

import pytest

from conftest import ROOT_DIR

PYTHON_ENV = ROOT_DIR / "scripts" / "python-env"
SYSTEM_PYTHON = "/usr/bin/python3"

# As the scripts call it: under set -e a refusal stops the shell there.
SHELL = """set -euo pipefail
. "$1"
velqor_python_env "$2"
echo "PYTHON=$PYTHON"
echo "PATH=$PATH"
echo "cmake=$(command -v cmake || true)"
"""


def source_python_env(root, python=None):
    """The shell's status, its stdout as {key: value} of the lines it ends with, and its stderr.
    HOME and TMPDIR point into the temporary root, so that making a venv writes nothing else."""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(root / "home"), "TMPDIR": str(root)}
    if python is not None:
        env["PYTHON"] = str(python)
    r = subprocess.run(["bash", "-c", SHELL, "bash", str(PYTHON_ENV), str(root)], env=env,
                       capture_output=True, text=True, timeout=120)
    ends = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
    return r.returncode, ends, r.stdout, r.stderr


def executable(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


@pytest.fixture
def root(tmp_path):
    """A checkout root with its own .venv, made by the system's python3."""
    if not os.access(SYSTEM_PYTHON, os.X_OK):
        pytest.fail(f"{SYSTEM_PYTHON} is missing: these tests make their venv with the system's "
                    "python3 (with python3-venv), as scripts/setup does", pytrace=False)
    (tmp_path / "home").mkdir()
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", str(tmp_path / ".venv")],
                   check=True, timeout=60)
    return tmp_path


def test_given_python_puts_its_scripts_folder_first_on_the_path(root):
    venv_bin = root / ".venv" / "bin"
    # A cmake of the venv's own, which the system's /usr/bin/cmake would otherwise shadow.
    cmake = executable(venv_bin / "cmake", "#!/bin/sh\nexit 0\n")
    status, ends, out, err = source_python_env(root, venv_bin / "python3")
    assert status == 0, out + err
    assert ends["PYTHON"] == str(venv_bin / "python3")
    assert ends["PATH"] == f"{venv_bin}:/usr/bin:/bin"
    assert ends["cmake"] == str(cmake)


def test_venv_whose_python_dangles_is_made_anew(root):
    venv = root / ".venv"
    (venv / "bin" / "python3").unlink()
    (venv / "bin" / "python3").symlink_to(root / "gone" / "python3")
    status, ends, out, err = source_python_env(root)
    assert status == 0, out + err
    assert f"setup: {venv}/bin/python3 does not run" in out and "making the venv" in out
    assert ends["PYTHON"] == str(venv / "bin" / "python3")
    assert ends["PATH"].split(":")[0] == str(venv / "bin")
    prefix = subprocess.run([ends["PYTHON"], "-c", "import sys; print(sys.prefix)"],
                            capture_output=True, text=True, timeout=60)
    assert prefix.stdout.strip() == str(venv), prefix.stderr


# Interpreters that run but are not one to install into: each answers the probe (its version,
# then its scripts folder) as such an interpreter would; None is /bin/true, which answers nothing.
REFUSED = {
    "no-python": (None, "reports no Python version"),
    "python-3.9": (["3.9", "{root}/old/bin"], "is Python 3.9, and velqor needs 3.10 or later"),
    "no-scripts-folder": (["3.12", ""], "names no folder for its scripts"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refuses_an_interpreter_it_cannot_use(root, case):
    answer, why = REFUSED[case]
    python = "/bin/true"
    if answer is not None:
        lines = "".join(f"echo '{line.format(root=root)}'\n" for line in answer)
        python = executable(root / "python3", "#!/bin/sh\n" + lines)
    status, ends, out, err = source_python_env(root, python)
    assert status == 1, out + err
    assert f"setup: {python} {why}" in err and "set PYTHON to" in err
    assert "PYTHON" not in ends  # the shell stopped at the refusal
