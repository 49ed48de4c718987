"""The demo runs every example against the fakes to the end, then the velqor-fetch pull (what
each example prints is checked by test_examples.py); --serve serves the fakes until it is
stopped, whatever stops it, and keeps a quiet feed session up; and the fakes answer what a pull
asks, and refuse what they cannot read."""

import contextlib
import functools
import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT_DIR, fetch_binary, run_python, start_python
from serve_support import Serve
from testing.demo import DAYS, EXAMPLES, SERVING, TRADES_PER_DAY, DemoServices


def test_the_demo_runs_every_example_and_the_fetch_tool():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "testing.demo", str(fetch_binary())], cwd=ROOT_DIR,
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    ran = [line.rsplit(" ", 1)[-1] for line in done.stdout.splitlines()
           if line.startswith("$ ") and "python examples/" in line]
    assert ran == [f"examples/{e}" for e in EXAMPLES]
    assert "export QUORVIN_API_KEY=demo-api-key\n" in done.stdout
    assert "8 ticks; 0 events dropped" in done.stdout
    fetched = done.stdout.split("\n$ velqor-fetch stock_history_eod ", 1)[1]
    assert fetched.count('"date":2024010') == 4


# How the fakes are stopped: a terminal's Ctrl-C (to the process group), once or twice (a
# terminal's and a wrapper's), a termination request (kill, timeout), a terminal that closes
# (SIGHUP to the group) or a SIGHUP alone, six termination requests at once, and floods: signals
# sent as fast as os.kill goes for 50 ms, so that some come while the handler of an earlier one
# runs, and one that goes on until the process has ended, so that some come while the interpreter
# ends. Each case: to whom, the signals in turn, and again for that many seconds (None: until it
# has ended).
STOPS = {
    "ctrl-c": ("group", [signal.SIGINT], 0),
    "ctrl-c twice": ("group", [signal.SIGINT, signal.SIGINT], 0),
    "sigterm": ("process", [signal.SIGTERM], 0),
    "the terminal closes": ("group", [signal.SIGHUP], 0),
    "sighup": ("process", [signal.SIGHUP], 0),
    "sigterm burst": ("process", [signal.SIGTERM] * 6, 0),
    **{f"sigterm flood {run}": ("process", [signal.SIGTERM], 0.05) for run in (1, 2, 3)},
    **{f"mixed flood {run}": ("process", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], 0.05)
       for run in (1, 2)},
    "mixed flood to the end": ("group", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], None),
}


def send(proc, target, signals, seconds):
    kill = os.killpg if target == "group" else os.kill
    end = time.monotonic() + (30 if seconds is None else seconds)
    while True:
        for sig in signals:
            kill(proc.pid, sig)
        if time.monotonic() >= end or (seconds is None and proc.poll() is not None):
            return


@pytest.mark.parametrize("stop", STOPS.values(), ids=STOPS.keys())
def test_serve_prints_the_settings_and_serves_until_stopped(tmp_path, stop):
    """The fakes alone, as the documentation tells a user to start them: a program run with the
    settings they print reaches them; whatever stops them, they stop promptly and their
    certificates (private keys included) are removed."""
    with Serve(tmp_path) as serve:
        done = run_python("import velqor\n"
                          "with velqor.Client.from_env() as client:\n"
                          "    print(list(client.market_data.stock_list_symbols()))",
                          env=serve.settings)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "['AAPL', 'MSFT', 'SPY', 'QQQ']\n"
        port = int(serve.settings["QUORVIN_MARKET_DATA_PORT"])
        fakes = listeners(port)
        assert fakes, "nothing listens where the settings point"

        send(serve.proc, *stop)
        status, out = serve.wait(timeout=15)
        assert (status, out) == (0, "Stopped.\n"), serve.stderr()
        assert "Traceback" not in serve.stderr()
    assert list(tmp_path.iterdir()) == []
    assert not fakes & listeners(port), "the historical fake still listens"


def listeners(port):
    """The sockets (their inodes) that listen on a TCP port. Once the fakes let a port go, a
    server of a test running beside this one may be given it: a connect there may be answered,
    and whether the fake's own socket still listens is what tells that the fake has stopped."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    found.add(int(fields[9]))
    return found


def children_of(pid):
    """The pids of the processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except (OSError, ValueError):
            continue
        if entry.isdigit() and int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def processes_with_env(setting):
    """The pids of the processes whose environment holds `setting` (NAME=value)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if setting.encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def maps_library(pid, prefix):
    """Whether the process has a shared library whose file name starts with `prefix` mapped (or
    has ended)."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return any(os.path.basename(line.rstrip("\n")).startswith(prefix) for line in f)
    except OSError:
        return True


@functools.cache
def start_up_loads(module):
    """Whether the interpreter's own start-up, before it runs a module given with -m, imports
    `module`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c",
                           f"import runpy, sys; print({module!r} in sys.modules)"],
                          cwd=ROOT_DIR, env=env, capture_output=True, text=True, timeout=60)
    return done.stdout == "True\n"


# The C modules that the demo's first imports load, in their order: those of `subprocess`, then
# `shutil`'s (through `tempfile`). Which of them are shared libraries depends on how the
# interpreter was built: Debian's has the first three built into its binary.
FIRST_C_MODULES = ("_posixsubprocess", "select", "fcntl", "_bz2", "_lzma")


@functools.cache
def import_sign():
    """The first of FIRST_C_MODULES that this interpreter loads as a shared library and that its
    start-up does not import: its mapping shows that the demo's imports have begun."""
    for module in FIRST_C_MODULES:
        if module not in sys.builtin_module_names and not start_up_loads(module):
            return module + "."
    pytest.fail(f"none of {FIRST_C_MODULES} is a shared library that the start-up leaves alone")


def at_delay(delay):
    """Waits until `delay` seconds after the spawn, but not before the child has begun its
    module's imports. A signal that comes before the interpreter runs any of the demo (while it
    starts up: its site, runpy) meets the interpreter's own handling, which nothing of ours can
    change. The child shows the start of its imports by mapping the C part of one of them
    (import_sign); under load that comes after the delay, and the signal then goes at once."""
    def wait(proc, spawned):
        sign = import_sign()
        while not maps_library(proc.pid, sign):
            assert time.monotonic() < spawned + 60, "the demo's imports never began"
            time.sleep(0.001)
        time.sleep(max(0.0, spawned + delay - time.monotonic()))
    return wait


def with_children(n):
    """Waits until the child has `n` child processes: making the certificates or starting the
    first fake (1); two fakes up (2); three fakes up, the last starting (3)."""
    def wait(proc, spawned):
        while len(children_of(proc.pid)) < n:
            assert time.monotonic() < spawned + 60, f"--serve never had {n} children"
            time.sleep(0.002)
    return wait


# A stop before --serve serves: a terminal's Ctrl-C or hang-up (to the process group) and a
# termination request (to the process), at fixed delays after the spawn, in the demo's imports or
# later, and a Ctrl-C while the fakes start. Each case: when, to whom, the signal.
STOPS_BEFORE_SERVING = {
    **{f"{name} at {delay} s": (at_delay(delay), target, sig)
       for name, target, sig in (("ctrl-c", "group", signal.SIGINT),
                                 ("sigterm", "process", signal.SIGTERM),
                                 ("hang-up", "group", signal.SIGHUP))
       for delay in (0.05, 0.1, 0.15)},
    **{f"ctrl-c with {n} children": (with_children(n), "group", signal.SIGINT)
       for n in (1, 2, 3)},
}


def stopped_before_serving(tmp_path, stop, path=()):
    """Starts --serve in a session of its own, as a terminal does, with these folders first on
    its PYTHONPATH, and calls stop(proc, spawned) (the time.monotonic() of the spawn), which sends
    the stop: --serve must then end as if it had served, with "Stopped." and status 0, and leave
    no process or file behind."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*map(str, path), *sys.path]),
               TMPDIR=str(tmp_path))
    spawned = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-m", "testing.demo", "--serve"], cwd=ROOT_DIR,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        stop(proc, spawned)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("the stop was lost: --serve went on")
        assert (proc.returncode, out) == (0, "Stopped.\n"), err
        assert "Traceback" not in err
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
    assert processes_with_env(f"TMPDIR={tmp_path}") == []
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("when, target, sig", STOPS_BEFORE_SERVING.values(),
                         ids=STOPS_BEFORE_SERVING.keys())
def test_a_stop_before_serve_serves_stops_it_all_the_same(tmp_path, when, target, sig):
    def stop(proc, spawned):
        when(proc, spawned)
        (os.killpg if target == "group" else os.kill)(proc.pid, sig)
    stopped_before_serving(tmp_path, stop)


def process_state(pid):
    """The state letter of /proc/PID/stat ("T": stopped), or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


# Stops the interpreter that runs `python -m MODULE` as soon as it starts, before any line of the
# module: a sitecustomize, which the interpreter imports from its PYTHONPATH at its start.
STOP_AT_START = """
import os, signal, sys
if {module!r} in sys.orig_argv:
    os.kill(os.getpid(), signal.SIGSTOP)
"""


# A child of --serve (the certificates' maker, a fake) is in its process group for a moment
# between its spawn and its move into a session of its own, and a terminal's Ctrl-C or hang-up
# that comes then ends it too. The test makes that moment last: the child stops itself at its
# start (STOP_AT_START), the test sends the hang-up to it and to --serve, as the group's signal
# reaches both, and lets it go on. (A hang-up ends it as either signal does in that moment, with
# no word; a Ctrl-C, once its interpreter runs, would be a KeyboardInterrupt of its own.)
@pytest.mark.parametrize("module", ["testing.certs", "testing.kaevel_fake"],
                         ids=["the certificates' maker", "a fake"])
def test_a_stop_that_ends_a_starting_child_stops_serve_all_the_same(tmp_path, tmp_path_factory,
                                                                    module):
    hold = tmp_path_factory.mktemp("hold")
    (hold / "sitecustomize.py").write_text(STOP_AT_START.format(module=module))

    def stop(proc, spawned):
        while not (child := next((pid for pid in children_of(proc.pid)
                                  if process_state(pid) == "T"), None)):
            assert time.monotonic() < spawned + 60, f"{module} never stopped at its start"
            time.sleep(0.001)
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                assert module.encode() in f.read().split(b"\0")
            os.kill(child, signal.SIGHUP)
            os.kill(proc.pid, signal.SIGHUP)
        finally:
            with contextlib.suppress(ProcessLookupError):  # a fatal signal ends it stopped too
                os.kill(child, signal.SIGCONT)
    stopped_before_serving(tmp_path, stop, path=[hold])


def read_from(fd, timeout, until=None):
    """What a pipe or a terminal gives until `until` has come, its end, or `timeout`."""
    seen, end = b"", time.monotonic() + timeout
    while until is None or until.encode() not in seen:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # a terminal whose other side has gone
            chunk = b""
        if not chunk:
            break
        seen += chunk
    return seen.decode(errors="replace")


# The first lines of a child that runs in a terminal of its own: it makes that terminal (its
# stdin) its controlling terminal, so that the terminal's end hangs it up, then becomes
# `python -m testing.demo --serve`, keeping its pid.
IN_TERMINAL = ("import fcntl, os, sys, termios\n"
               "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
               "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])\n")
# Where the output of --serve has gone when the hang-up comes: its stdout a pipe whose reader has
# ended (stderr still read), stdout and stderr such pipes, or the terminal it runs in closed (the
# kernel then sends the hang-up). Writing "Stopped." fails there (EPIPE, EIO).
CLOSED_OUTPUTS = {"stdout a closed pipe": "stdout", "stdout and stderr closed pipes": "both",
                  "its terminal closed": "terminal"}


@pytest.mark.parametrize("closed", CLOSED_OUTPUTS.values(), ids=CLOSED_OUTPUTS.keys())
def test_a_hang_up_after_the_output_of_serve_is_gone_stops_it(tmp_path, closed):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp_path))
    if closed == "terminal":
        output, terminal = os.openpty()
        proc = subprocess.Popen([sys.executable, "-c", IN_TERMINAL, "-m", "testing.demo",
                                 "--serve"], cwd=ROOT_DIR, env=env, stdin=terminal,
                                stdout=terminal, stderr=terminal, start_new_session=True)
        os.close(terminal)
    else:
        proc = subprocess.Popen([sys.executable, "-m", "testing.demo", "--serve"], cwd=ROOT_DIR,
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        output = os.dup(proc.stdout.fileno())
        proc.stdout.close()
    try:
        assert SERVING in read_from(output, 120, until=SERVING), "--serve did not serve"
        os.close(output)
        output = None
        if closed == "both":
            proc.stderr.close()
        if closed != "terminal":
            os.killpg(proc.pid, signal.SIGHUP)
        try:
            status = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("the hang-up was lost: --serve went on")
        err = read_from(proc.stderr.fileno(), 30) if closed == "stdout" else ""
        assert status == 0, err
        assert "Traceback" not in err and "Exception ignored" not in err
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        if output is not None:
            os.close(output)
        if proc.stderr is not None:
            proc.stderr.close()
    assert processes_with_env(f"TMPDIR={tmp_path}") == []
    assert list(tmp_path.iterdir()) == []


# A feed session with nothing more to deliver, as a user leaves one running: SPY's few quotes,
# then quiet. It stays connected past the feed's read deadline, without a warning, since the
# fake feed keeps a quiet session alive as the service does: under the default deadline (10 s)
# and under a short one that passes several times.
QUIET_SESSION = r"""
import collections, json, logging, sys, time, velqor

class Keep(logging.Handler):
    def emit(self, record):
        warned.append(record.getMessage())

warned, kinds = [], collections.Counter()
logging.getLogger("velqor").addHandler(Keep(logging.WARNING))
config = velqor.Config.production()
for name, value in json.loads(sys.argv[1]).items():
    setattr(config, name, value)
with velqor.Client.from_env(config) as client:
    with client.streaming(lambda e: kinds.update([e.kind])) as session:
        session.subscribe(velqor.Contract.stock("SPY").quote())
        time.sleep(float(sys.argv[2]))
        up = session.is_streaming()
print(json.dumps({"warned": warned, "up": up, "quotes": kinds["quote"],
                  "reconnects": {k: n for k, n in kinds.items()
                                 if k in ("disconnected", "reconnecting", "reconnected")}}))
"""
QUIET = {"the default read deadline": ({}, 12),
         "a short read deadline": ({"streaming_timeout_ms": 2500}, 8)}


def test_a_quiet_feed_session_against_serve_stays_up_without_a_warning(tmp_path):
    with Serve(tmp_path) as serve:
        sessions = {case: start_python(QUIET_SESSION, serve.settings,
                                       args=[json.dumps(settings), str(seconds)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for case, (settings, seconds) in QUIET.items()}
        ended = {case: p.communicate(timeout=120) + (p.returncode,)
                 for case, p in sessions.items()}
    for case, (out, err, status) in ended.items():
        assert (status, err) == (0, ""), case
        assert json.loads(out) == {"warned": [], "up": True, "quotes": 4, "reconnects": {}}, case


@pytest.fixture(scope="module")
def demo_services():
    with DemoServices() as services:
        yield services


# Pulls of AAPL's trades and what the fakes answer: the rows of the days and times asked for,
# each once, however the library cuts the pull into date or time bands ((day, first ms, last ms)
# of the rows expected, or the error).
PULLS = {
    "a day, cut into time bands": (
        dict(date="20240103", start_time="09:30", end_time="16:00"),
        [(20240103, 34_200_000, 57_600_000)]),
    "part of a day, bounds included": (
        dict(date="20240103", start_time="09:40", end_time="09:45"),
        [(20240103, 34_800_000, 35_100_000)]),
    "the four days, cut into date bands": (
        dict(start_date="20240102", end_date="20240105"),
        [(day, 0, 86_399_999) for day in DAYS]),
    "a month, of which they know four days": (
        dict(start_date="20240102", end_date="20240131"),
        [(day, 0, 86_399_999) for day in DAYS]),
    "a day they know nothing of": (dict(date="20240108"), "NotFoundError"),
    # Texts the library sends as given: the service refuses what it cannot read, and so do the
    # fakes, rather than take it for no limit.
    "a date they cannot read": (dict(start_date="2024/01/02", end_date="2024/01/02"),
                                "QuorvinError InvalidArgument"),
    "a day that does not exist": (dict(date="20240230"), "QuorvinError InvalidArgument"),
    "a time they cannot read": (dict(date="20240103", start_time="9am", end_time="10:00"),
                                "QuorvinError InvalidArgument"),
    "an hour that does not exist": (dict(date="20240103", start_time="25:00"),
                                    "QuorvinError InvalidArgument"),
}
# When the fakes' trades are: one every 300 ms from the open.
TRADE_TIMES = range(34_200_000, 34_200_000 + 300 * TRADES_PER_DAY, 300)


@pytest.mark.parametrize("asked, expected", PULLS.values(), ids=PULLS.keys())
def test_the_fakes_answer_what_a_pull_asks(demo_services, clean_env, asked, expected):
    """As the service would: a band gets its own window's rows, not the whole day, and a
    window without rows is NotFound (which a pull cut into bands takes as an empty band)."""
    import velqor

    for name, value in demo_services.env.items():
        if name.startswith("QUORVIN_"):
            clean_env.setenv(name, value)
    with velqor.Client.from_env() as client:
        try:
            rows = client.market_data.stock_history_trade("AAPL", **asked)
            got = [(t.date, t.ms_of_day) for t in rows]
        except velqor.QuorvinError as e:
            got = type(e).__name__
            if "gRPC status InvalidArgument: invalid " in str(e):
                got += " InvalidArgument"
    if not isinstance(expected, str):
        expected = [(day, ms) for day, first, last in expected
                    for ms in TRADE_TIMES if first <= ms <= last]
    assert got == expected


# Requests straight to the historical fake, also with texts the library refuses before sending:
# (method, its parameters, and the status and text of the answer, or how many rows it sends).
DIRECT = {
    "a date of the end-of-day bars it cannot read": (
        "GetStockHistoryEod", dict(start_date="2024/01/02", end_date="20240105"),
        ("INVALID_ARGUMENT", "invalid start_date: '2024/01/02' is not a date (YYYYMMDD)")),
    "an end date that does not exist": (
        "GetStockHistoryEod", dict(start_date="20240102", end_date="20240132"),
        ("INVALID_ARGUMENT", "invalid end_date: '20240132' is not a date (YYYYMMDD)")),
    "the end-of-day bars of a dashed range": (
        "GetStockHistoryEod", dict(start_date="2024-01-03", end_date="2024-01-04"), 2),
    "a date of the trades it cannot read": (
        "GetStockHistoryTrade", dict(date="Jan 3"),
        ("INVALID_ARGUMENT", "invalid date: 'Jan 3' is not a date (YYYYMMDD)")),
    "an end time that does not exist": (
        "GetStockHistoryTrade", dict(date="20240103", start_time="09:30", end_time="09:60"),
        ("INVALID_ARGUMENT", "invalid end_time: '09:60' is not a time of day (HH:MM:SS.mmm)")),
    "the trades of a minute": (
        "GetStockHistoryTrade", dict(date="20240103", start_time="9:30", end_time="9:31:00.000"),
        201),
}


@pytest.mark.parametrize("method, params, expected", DIRECT.values(), ids=DIRECT.keys())
def test_the_fakes_answer_a_text_they_cannot_read_with_invalid_argument(demo_services, method,
                                                                         params, expected):
    import grpc

    import velqor
    from testing import proto_gen
    from testing.dravoq_fake import SERVICE

    pb = proto_gen.load("service_pb2")
    desk = pb.DESCRIPTOR.services_by_name[SERVICE.rsplit(".", 1)[1]]
    request_type = getattr(pb, desk.methods_by_name[method].input_type.name)
    params_type = getattr(pb, request_type.DESCRIPTOR.fields_by_name["params"].message_type.name)
    request = request_type(params=params_type(symbol="AAPL", **params))
    endpoint = {"GetStockHistoryEod": "stock_history_eod",
                "GetStockHistoryTrade": "stock_history_trade"}[method]
    with grpc.insecure_channel(f"127.0.0.1:{demo_services.dravoq.port}") as channel:
        call = channel.unary_stream(f"/{SERVICE}/{method}",
                                    request_serializer=request_type.SerializeToString)
        try:
            got = len(velqor.decode_response_bytes(endpoint, list(call(request, timeout=30))))
        except grpc.RpcError as e:
            got = (e.code().name, e.details())
    assert got == expected
