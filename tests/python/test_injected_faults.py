"""Faults no peer can provoke, made at the library's fault points (armed through the test-only
module built beside the extension) in a fresh interpreter each: a close job that throws."""

import json
import re

import pytest

from conftest import run_python
from feed_support import feed_env

PRELUDE = """
import asyncio, json, logging, time, velqor
from conftest import arm_fault

records = []


class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])


logging.getLogger("velqor").addHandler(Keep(logging.ERROR))
logging.getLogger("velqor").setLevel(logging.ERROR)
cfg = velqor.Config.production()
cfg.wait_mode = "park"


def streaming_client():
    return velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"), cfg)


def client():
    return velqor.Client(email="user@example.com", password="pw", config=cfg)


def until(predicate, timeout=10):
    end = time.monotonic() + timeout
    while not predicate() and time.monotonic() < end:
        time.sleep(0.005)
    return predicate()


def outcome(call):
    try:
        call()
        return "returned"
    except Exception as e:
        return f"{type(e).__name__}: {e}"


def report(**values):
    print(json.dumps(values), flush=True)
"""


def run(code, env):
    result = run_python(PRELUDE + code, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.fixture
def env(services, feed):
    return {**services.env, **feed_env(feed)}


# (close, the awaitable that closes, the text before the job's failure).
CLOSES = [
    ("Client.__aexit__", "c = client()", "c.__aexit__(None, None, None)",
     "client close task failed"),
    ("AsyncClient.close",
     "c = await velqor.AsyncClient.connect(velqor.Credentials('user@example.com', 'pw'), cfg)",
     "c.close()", "client close task failed"),
    ("StreamingClient.__aexit__", "c = streaming_client()", "c.__aexit__(None, None, None)",
     "streaming close task failed"),
]


@pytest.mark.parametrize("close, setup, awaitable, prefix", CLOSES, ids=[c[0] for c in CLOSES])
def test_a_close_job_that_fails_names_the_task_and_its_fault(env, close, setup, awaitable,
                                                              prefix):
    got = run(f"""
async def main():
    {setup}
    texts = []
    for _ in range(2):
        arm_fault("blocking_job")
        try:
            await {awaitable}
            texts.append("resolved")
        except RuntimeError as e:
            texts.append(str(e))
    await {awaitable}  # no fault armed: closes
    return texts

report(texts=asyncio.run(main()))
""", env)
    form = re.compile(re.escape(prefix) + r': task ([1-9][0-9]*) panicked with message '
                      r'"injected fault"')
    numbers = []
    for text in got["texts"]:
        match = form.fullmatch(text)
        assert match, text
        numbers.append(match.group(1))
    assert numbers[0] != numbers[1], "each job has a number of its own"
