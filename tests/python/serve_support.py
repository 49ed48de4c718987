"""`python -m testing.demo --serve` as the documentation tells a user to start it: a child process with
a temporary directory of its own, read until it serves, with the QUORVIN_* settings it printed."""

import os
import queue
import subprocess
import sys
import threading

from testing.demo import SERVING
from testing.fake_procs import ROOT


class Serve:
    """--serve, started and read up to SERVING; `settings` holds its `export` lines."""

    def __init__(self, tmpdir, timeout=120):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmpdir))
        # A session of its own, as a terminal gives it: a signal to its process group reaches
        # it and its fakes, and nothing else.
        self.proc = subprocess.Popen([sys.executable, "-m", "testing.demo", "--serve"], cwd=ROOT,
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.lines = queue.Queue()
        self.errors = []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=lambda: self.errors.extend(self.proc.stderr),
                                         daemon=True)]
        for reader in self.readers:
            reader.start()
        self.settings = {}
        try:
            while (line := self.lines.get(timeout=timeout)) != SERVING + "\n":
                if not line:
                    raise RuntimeError("--serve ended before serving:\n" + self.stderr())
                if line.startswith("export "):
                    name, value = line[len("export "):].rstrip("\n").split("=", 1)
                    self.settings[name] = value
        except BaseException:
            self.close()
            raise

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put("")

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout):
        """The exit status, and what it printed after serving."""
        status = self.proc.wait(timeout=timeout)
        out = []
        while (line := self.lines.get(timeout=5)) != "":
            out.append(line)
        return status, "".join(out)

    def stderr(self):
        """What it wrote to stderr; all of it once it has ended."""
        if self.proc.poll() is not None:
            self.readers[1].join(timeout=5)
        return "".join(self.errors)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for reader in self.readers:
            reader.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
