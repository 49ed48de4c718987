"""The test harness itself: what the tests' children rely on to tell their parent where they are
(conftest's WAIT_PROBES) holds wherever the child's main thread is."""

import os
import select
import signal
import subprocess
import time

import pytest

from conftest import WAIT_PROBES, python_child

# A child whose main thread does nothing but print, so that most probes land inside sys.stdout's
# flush, where a handler's own print would find the stream's lock held and raise.
PRINTS_IN_A_LOOP = WAIT_PROBES + """
answer_probes(lambda frame: False)
answer("READY")
while True:
    print("printing", flush=True)
"""


def next_line_of(proc, word, seen, timeout=10):
    """Reads the child's stdout until a line that is `word` alone; what came after it. Fails when
    the child ends or says nothing of the kind within `timeout` seconds."""
    fd, want = proc.stdout.fileno(), word.encode() + b"\n"
    deadline = time.monotonic() + timeout
    while want not in seen:
        seen = seen[-len(want):]  # the main thread's lines: only the end may begin `word`
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            pytest.fail(f"the child did not answer {word} within {timeout} s")
        more = os.read(fd, 1 << 16)
        if not more:
            pytest.fail(f"the child ended before it answered {word}: {proc.stderr.read()}")
        seen += more
    return seen[seen.index(want) + len(want):]


def test_a_child_answers_every_probe_while_its_main_thread_prints():
    with python_child(PRINTS_IN_A_LOOP, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        seen = next_line_of(proc, "READY", b"", timeout=30)
        for _ in range(300):
            proc.send_signal(signal.SIGUSR2)
            seen = next_line_of(proc, "NOT_YET", seen)
