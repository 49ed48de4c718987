"""Faults no peer can provoke, made at the library's fault points (armed through the test-only
module built beside the extension) in a fresh interpreter each: a streaming dispatcher thread that
cannot start, nor any other thread of the feed's, nor a name lookup's, a dispatcher whose loop
fails, one whose thread ends by a fault, and a close job that throws."""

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


# (surface, setup, the object with the controls, what a failed spawn raises).
SURFACES = [
    ("StreamingClient", "c = streaming_client()", "c",
     "RuntimeError: failed to spawn streaming dispatcher thread: Resource temporarily unavailable"),
    ("Client.stream", "c = client()", "c.stream",
     "NetworkError: stream error (ConnectionRefused): failed to spawn streaming dispatcher "
     "thread: Resource temporarily unavailable"),
]


@pytest.mark.parametrize("surface, setup, controls, raised", SURFACES,
                         ids=[s[0] for s in SURFACES])
def test_a_dispatcher_that_cannot_start_fails_the_start_and_leaves_nothing_behind(
        env, feed, surface, setup, controls, raised):
    stops = len(feed.received(32))
    got = run(f"""
{setup}
s = {controls}
arm_fault("dispatcher_spawn")
failed = outcome(lambda: s.start_streaming(lambda e: None))
after = s.is_streaming()
again = outcome(lambda: s.start_streaming(lambda e: None))  # the callback did not stay behind
report(failed=failed, after=after, again=again, streaming=s.is_streaming())
s.stop_streaming()
""", env)
    assert got == {"failed": raised, "after": False, "again": "returned", "streaming": True}
    assert feed.wait_frames(32, stops + 2, timeout=5), "the unkept session was not stopped"


@pytest.mark.parametrize("surface, setup, controls, raised", SURFACES,
                         ids=[s[0] for s in SURFACES])
def test_a_start_and_a_stop_whose_wait_gets_no_thread_run_on_the_callers(
        env, surface, setup, controls, raised):
    got = run(f"""
{setup}
s = {controls}
arm_fault("thread_spawn")  # the thread the caller's wait would run the login on
started = outcome(lambda: s.start_streaming(lambda e: None))
streaming = s.is_streaming()
arm_fault("thread_spawn")
stopped = outcome(s.stop_streaming)
report(started=started, streaming=streaming, stopped=stopped, after=s.is_streaming())
""", env)
    assert got == {"started": "returned", "streaming": True, "stopped": "returned",
                   "after": False}


@pytest.mark.parametrize("surface, setup, controls, raised", SURFACES,
                         ids=[s[0] for s in SURFACES])
def test_a_live_client_released_when_no_thread_can_start_stops_its_session_at_once(
        env, feed, surface, setup, controls, raised):
    stops = len(feed.received(32))
    result = run_python(PRELUDE + f"""
{setup}
s = {controls}
s.start_streaming(lambda e: None)
arm_fault("thread_spawn")  # the thread the release would stop the session on
t0 = time.monotonic()
del s, c  # with the interpreter lock held, which the dispatcher needs to end
report(seconds=time.monotonic() - t0)
""", env=env, timeout=20)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1])["seconds"] < 1
    assert feed.wait_frames(32, stops + 1, timeout=5), "the session was not stopped"


def test_a_lookup_that_gets_no_thread_fails_the_start_at_once_and_the_next_one_connects(env,
                                                                                     feed):
    port = feed.ports[0]
    got = run(f"""
cfg.streaming_hosts = "localhost:{port}"  # a name: the connect looks it up on a thread of its own
s = streaming_client()
arm_fault("pool_thread_spawn")
failed = outcome(lambda: s.start_streaming(lambda e: None))
again = outcome(lambda: s.start_streaming(lambda e: None))
report(failed=failed, again=again, streaming=s.is_streaming())
s.stop_streaming()
""", env)
    failed = (f"NetworkError: stream error (ConnectionRefused): DNS resolution failed for "
              f"'localhost:{port}': cannot start a name lookup thread: Resource temporarily "
              "unavailable")
    assert got == {"failed": failed, "again": "returned", "streaming": True}


# (fault point, surface, logger, message) of a dispatcher's fault.
DISPATCHER_FAULTS = [
    ("dispatcher_loop", "StreamingClient", "velqor.python",
     "velqor-py-strelq-dispatcher panicked in event iteration machinery; StreamingClient "
     "transitioning to failed state reason=injected fault"),
    ("dispatcher_end", "StreamingClient", "velqor.python",
     "velqor-py-strelq-dispatcher panicked; StreamingClient marked as failed "
     "reason=injected fault"),
    ("dispatcher_loop", "Client.stream", "velqor.client",
     "velqor-strelq-dispatcher panicked in event iteration machinery; failed state recorded by "
     "the dispatcher body"),
    ("dispatcher_end", "Client.stream", "velqor.client",
     "velqor-strelq-dispatcher panicked; session marked as failed reason=injected fault"),
]


@pytest.mark.parametrize("point, surface, logger, message", DISPATCHER_FAULTS,
                         ids=[f"{f[1]}-{f[0]}" for f in DISPATCHER_FAULTS])
def test_a_dispatcher_fault_is_logged_by_its_surface_and_fails_the_session(
        env, point, surface, logger, message):
    setup, controls = {s[0]: s[1:3] for s in SURFACES}[surface]
    got = run(f"""
{setup}
s = {controls}
arm_fault("{point}")
s.start_streaming(lambda e: None)
# A loop that fails marks the session failed at once; a thread that ends by a fault is found by
# the stop's join.
failed_at_once = until(lambda: not s.is_streaming(), 2 if "{point}" == "dispatcher_loop" else 0.3)
s.stop_streaming()
report(failed_at_once=failed_at_once, records=records,
       again=outcome(lambda: s.start_streaming(lambda e: None)), streaming=s.is_streaming())
s.stop_streaming()
""", env)
    assert got["failed_at_once"] is (point == "dispatcher_loop")
    assert got["records"] == [[logger, "ERROR", message]]
    assert got["again"] == "returned" and got["streaming"] is True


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
