"""The module at interpreter exit and after fork()."""

import os
import sys

import pytest

from conftest import run_python


def test_exit_with_debug_logging_and_a_daemon_thread_is_prompt_and_clean():
    result = run_python("""
import logging, threading, time, os
logging.basicConfig(level=1)
import velqor
os.environ['QUORVIN_MARKET_DATA_PORT'] = 'bad'

def keep_logging():
    while True:
        velqor.Config.production()

for _ in range(4):
    threading.Thread(target=keep_logging, daemon=True).start()
time.sleep(0.2)
""", timeout=30)
    assert result.returncode == 0, result.stderr
    assert "ignoring malformed env var" in result.stderr
    assert "Fatal" not in result.stderr and "Traceback" not in result.stderr


def test_exit_handlers_that_run_after_the_modules_own_still_reach_the_library():
    result = run_python("""
import atexit, logging, os
logging.basicConfig(level=1, format='%(name)s %(message)s')

def late_cleanup():
    os.environ['QUORVIN_MARKET_DATA_PORT'] = 'late'
    import velqor
    velqor.Config.production()

atexit.register(late_cleanup)  # registered first, so it runs after the module's hook
import velqor
""", timeout=30)
    assert result.returncode == 0, result.stderr
    assert "velqor.config.env ignoring malformed env var" in result.stderr
    assert "value=late" in result.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
def test_the_module_keeps_working_in_a_forked_child():
    # The records go to a list: a stream handler's buffered writer keeps a lock that a fork
    # while the other thread writes leaves held in the child (CPython's, not ours), so the
    # child would hang whenever stderr is buffered, as it is unless PYTHONUNBUFFERED is set.
    result = run_python("""
import logging, os, threading, velqor
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.basicConfig(level=1, handlers=[Keep()])
os.environ['QUORVIN_MARKET_DATA_PORT'] = 'bad'
stop = False
def busy():
    while not stop:
        velqor.Config.production()
t = threading.Thread(target=busy)
t.start()
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        cfg = velqor.Config.production()
        os._exit(0 if cfg.market_data_port == 443 else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
stop = True
t.join()
""", timeout=60)
    assert result.returncode == 0, result.stderr
