import os
import subprocess
import sys

import pytest


@pytest.fixture
def clean_env(monkeypatch):
    """No QUORVIN_* setting of the machine leaks into a test."""
    for name in list(os.environ):
        if name.startswith("QUORVIN_"):
            monkeypatch.delenv(name)
    return monkeypatch


def run_python(code, env=None, exe=None, timeout=60):
    """Runs code in a fresh interpreter that imports the built module like this one does."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(sys.path)
    if env:
        full_env.update(env)
    return subprocess.run([exe or sys.executable, "-c", code], env=full_env, capture_output=True,
                          text=True, timeout=timeout)
