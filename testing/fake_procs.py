"""Starts the Python fakes as child processes for tests and benchmarks: each prints "PORT <n>"
first and then answers one command line per stdin line."""

import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class NotStarted(RuntimeError):
    """A fake that ended before it served; `returncode` is its exit status as Popen gives it
    (minus the signal that ended it)."""

    def __init__(self, text, returncode):
        super().__init__(text)
        self.returncode = returncode


class FakeProcess:
    """`detached`: in a session of its own, so that a terminal's Ctrl-C or hang-up, meant for
    its owner, does not reach it; the owner stops it (and it ends when its stdin closes)."""

    def __init__(self, module, args=(), detached=False):
        self.proc = subprocess.Popen([sys.executable, "-u", "-m", f"testing.{module}", *args],
                                     cwd=ROOT, start_new_session=detached,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.close()
            raise NotStarted(f"{module} did not start: {line!r}", self.proc.returncode)
        self.port = int(line.split()[1])

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def json_command(self, cmd):
        return json.loads(self.command(json.dumps(cmd)))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def serve_json_commands(handle, stream=None):
    """The fake's side of the control channel: one JSON command per stdin line, each answered
    with one JSON line; a command that fails answers {"error": ...} instead of ending the fake."""
    for line in stream or sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = handle(json.loads(line))
        except Exception as e:  # a bad command must not kill the fake
            reply = {"error": str(e)}
        print(json.dumps(reply), flush=True)


def client_env(kaevel_port, dravoq_port):
    """The environment that points velqor-fetch at the two fakes over plain h2c."""
    env = dict(os.environ)
    for k in ("QUORVIN_API_KEY",):
        env.pop(k, None)
    env.update({
        "QUORVIN_MARKET_DATA_HOST": "127.0.0.1",
        "QUORVIN_MARKET_DATA_PORT": str(dravoq_port),
        "QUORVIN_MARKET_DATA_TLS": "0",
        "QUORVIN_KAEVEL_URL": f"http://127.0.0.1:{kaevel_port}/identity/desk/auth_user",
        "QUORVIN_EMAIL": "user@example.com",
        "QUORVIN_PASSWORD": "pw",
    })
    return env
