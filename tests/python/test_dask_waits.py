"""velqor.dask beside other work of the same process or root: a request does not wait for the
answer to the scheduler plugin's registration, only for the plugin, and a registration never
answered is given up at its bound; a request that Ctrl-C stops on the driver's threads is
withdrawn at the scheduler; a login that stalls holds no other key's (one login per key still),
and a backfill's start-up removes only the temporary files whose writer is gone."""

import contextlib
import gc
import os
import pathlib
import signal
import subprocess
import threading

import pytest

import velqor

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import pyarrow.parquet as pq  # noqa: E402

import velqor.dask as vd  # noqa: E402
from conftest import readline_within, start_python, wait_for  # noqa: E402
from native_support import refusing, with_file_shim  # noqa: E402
from test_dask import (WAIT, in_flight, kaevel_bodies, leases, pending_permits,  # noqa: E402
                       permit_state, pool_config, script_days, unanswered)


@pytest.fixture(autouse=True)
def own_clients():
    """Each test's logins are its own, and nothing of them outlives it."""
    vd.close_clients()
    yield
    vd.close_clients()


def pull(symbols, config, credentials):
    return vd.read_history("stock_history_trade", symbols, "20240102", "20240102", config=config,
                           credentials=credentials)


# --- the scheduler plugin's registration ------------------------------------------------------

@contextlib.contextmanager
def stalled_registration(scratch, took_effect):
    """A cluster of worker threads of this process whose scheduler leaves a plugin's registration
    unanswered until `release` is set, before it takes the plugin or after (`took_effect`): its
    Client, how many registrations arrived and were answered, and `release`. Its files go to
    `scratch`."""
    with dask.config.set({"temporary-directory": str(scratch)}), \
            distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                     dashboard_address=":0", silence_logs=40,
                                     local_directory=str(scratch)) as lc, \
            distributed.Client(lc, timeout=WAIT, set_as_default=False) as client:
        try:
            with unanswered(client, "register_scheduler_plugin", took_effect) as (calls, release):
                yield client, calls, release
        finally:
            vd.close_clients()


def built_before_any_client(symbols, credentials):
    """A pull built where no Client is active: the first worker to ask for a permit finds the
    scheduler without velqor's plugin and registers it."""
    with dask.config.set(scheduler="sync"):
        return pull(symbols, pool_config(), credentials)


def test_a_registration_that_took_effect_is_not_waited_for(services, clean_env, tmp_path):
    script_days(services, "stock_history_trade")
    clean_env.setenv("QUORVIN_API_KEY", "k")  # the workers are threads of this process
    frame = built_before_any_client(["AAPL", "MSFT"], vd.CredentialsSource.env())
    # A bound no wait here reaches: the pull ends while the registration's answer is held.
    with dask.config.set({"distributed.comm.timeouts.connect": f"{10 * WAIT}s"}), \
            stalled_registration(tmp_path, took_effect=True) as (client, calls, release):
        assert len(client.compute(frame).result(timeout=WAIT)) == 2 * 3
        assert calls == {"arrived": 1, "answered": 0}
        # The count served the requests.
        assert client.run_on_scheduler(
            lambda dask_scheduler: dask_scheduler.plugins["velqor"].state()["links"]) == 1
        release.set()


def test_a_registration_never_answered_is_given_up_at_its_bound(services, clean_env, tmp_path):
    script_days(services, "stock_history_trade")
    clean_env.setenv("QUORVIN_API_KEY", "k")
    frame = built_before_any_client(["AAPL", "MSFT"], vd.CredentialsSource.env())
    with dask.config.set({"distributed.comm.timeouts.connect": "3s"}), \
            stalled_registration(tmp_path, took_effect=False) as (client, calls, release):
        address = client.scheduler.address
        # Without the count no request goes: the pull fails once the bound passed.
        with pytest.raises(velqor.NetworkError) as info:
            client.compute(frame).result(timeout=WAIT)
        assert str(info.value) == (
            f"the dask scheduler {address} did not answer velqor.dask's registration of its "
            "scheduler plugin in 3 s (distributed.comm.timeouts.connect): check that it runs "
            "and that this process reaches it, or give it longer with that setting")
        assert calls["arrived"] >= 1 and calls["answered"] == 0
        assert services.requests() == []


# --- Ctrl-C on the driver's threads ---------------------------------------------------------

TRADES = "GetStockHistoryTrade"  # the fake's method of stock_history_trade


def seen(client, services, worker_future=None):
    """What the scheduler's count, this process's links to it, the fake and the worker's
    computation show now: a failure's message says which state the test met."""
    links = {key: {"waiting": sorted(link._waiting), "unsent": sorted(link._unsent)}
             for key, link in list(vd._links.items())}
    return {"scheduler": permit_state(client), "links": links, "fake": in_flight(services),
            "asked for": asked_symbols(services),
            "worker's computation": None if worker_future is None else worker_future.status}


def asked_symbols(services):
    """The symbols of the history requests the fake had, in their order."""
    bodies = [bytes.fromhex(r["body"]) for r in services.requests(TRADES)]
    return [next((s for s in ("AAPL", "MSFT", "IBM") if s.encode() in b), "?") for b in bodies]


@contextlib.contextmanager
def interrupted_once(sign, unstick, state):
    """Sends SIGINT to the main thread, as Ctrl-C does, once `sign()` holds, and only then: the
    block's call is then where the test means to stop it. Should the sign not hold within WAIT,
    or the call not end within WAIT of the signal, `unstick()` lets the call end (so the test
    fails, never waits for good), and what `state()` showed then is kept. Yields what happened:
    whether the sign held, and "seen" where the call had to be let go.

    The collector does not run meanwhile: a finalizer it ran on the main thread as the signal
    came would get the KeyboardInterrupt, which the interpreter drops there ("Exception ignored
    in"), and what earlier tests left (a distributed Client's close that waits seconds among
    them) runs here, before the signal."""
    main, out, ended = threading.main_thread().ident, {}, threading.Event()

    def send():
        try:
            out["sign"] = wait_for(lambda: ended.is_set() or sign(), timeout=WAIT) and \
                not ended.is_set()
            if out["sign"]:
                signal.pthread_kill(main, signal.SIGINT)
                if ended.wait(WAIT):
                    return
            elif ended.is_set():
                return
            out["seen"] = state()
        except Exception as e:  # noqa: BLE001 - the test reads it; the call is let go all the same
            out["error"] = repr(e)
        unstick()

    gc.collect()
    collecting = gc.isenabled()
    gc.disable()
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    try:
        yield out
    finally:
        ended.set()
        thread.join(WAIT)
        if collecting:
            gc.enable()
        assert not thread.is_alive(), "the interrupter's thread did not end"


@pytest.mark.parametrize("stopped", ["waiting for its turn", "while its link opens"])
def test_a_request_ctrl_c_stops_on_the_drivers_threads_is_withdrawn_at_the_scheduler(
        services, clean_env, tmp_path, stopped):
    # One permit. The driver computes a partition in its main thread beside a Client of the
    # cluster (scheduler="sync"), so its request asks the scheduler's count over the driver's
    # own link; Ctrl-C stops it while it waits there behind a worker's request, or while that
    # link still opens (the scheduler's answer held). Withdrawn, it is never granted: else it
    # would hold the account's only permit for as long as the link lives, and the driver's
    # next request would wait for good.
    clean_env.setenv("QUORVIN_API_KEY", "k")
    waiting = stopped == "waiting for its turn"
    assert script_days(services, "stock_history_trade",
                       *([{"hold": "gate"}] if waiting else [])) == TRADES
    # A call of an earlier test that the fake still serves would count below as this one's.
    assert wait_for(lambda: in_flight(services)["in_flight"] == 0, timeout=WAIT), \
        in_flight(services)
    config = pool_config(max_concurrent_requests=1)
    with dask.config.set({"temporary-directory": str(tmp_path)}), \
            distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                     dashboard_address=":0", silence_logs=40,
                                     local_directory=str(tmp_path)) as lc, \
            distributed.Client(lc, timeout=WAIT, set_as_default=False) as client, \
            client.as_current():
        def frame(symbol):
            return vd.read_history("stock_history_trade", symbol, "20240102", "20240102",
                                   config=config, credentials=vd.CredentialsSource.env())

        def holders():
            state = permit_state(client)
            return [kind for kind, _ in state["holders"]] if state else []

        stopped_frame, held_by_worker = frame("AAPL"), None
        with contextlib.ExitStack() as stack:
            if waiting:
                # However the block ends, no request waits at the gate for good: a failure is
                # told as one, with the cluster's close not held by the worker's request.
                stack.callback(services.let_go, "gate")
                held_by_worker = client.compute(frame("MSFT"))
                # The worker's request holds the only permit, at the fake's gate.
                assert wait_for(lambda: holders() == ["worker"] and
                                asked_symbols(services) == ["MSFT"] and
                                in_flight(services)["in_flight"] == 1, timeout=WAIT), \
                    f"{seen(client, services, held_by_worker)}"
                # The one request waiting beside it is the driver's.
                def sign():
                    return holders() == ["worker"] and pending_permits(client) == 1

                def unstick():
                    services.let_go("gate")
            else:
                calls, release = stack.enter_context(unanswered(client, "get_metadata"))
                sign = lambda: calls["arrived"] >= 1  # noqa: E731
                unstick = release.set
            with interrupted_once(sign, unstick,
                                  lambda: seen(client, services, held_by_worker)) as out:
                try:
                    stopped_frame.compute(scheduler="sync")
                    out["stopped"] = False
                except KeyboardInterrupt:
                    out["stopped"] = True
            assert out == {"sign": True, "stopped": True}, f"{stopped}: {out}"
        # The worker's request ends (or the link opens); the driver's next request gets the
        # permit, and nothing is held or waits once it ended.
        if waiting:
            assert len(held_by_worker.result(timeout=WAIT)) == 3
        done = {}

        def next_request():
            with client.as_current():
                done["rows"] = len(frame("IBM").compute(scheduler="sync"))

        runner = threading.Thread(target=next_request, daemon=True)
        runner.start()
        runner.join(WAIT)
        assert done == {"rows": 3}, ("the driver's next request never got the permit: "
                                     f"{seen(client, services, held_by_worker)}")
        assert wait_for(lambda: leases(client) == {} and pending_permits(client) == 0,
                        timeout=WAIT), f"{seen(client, services, held_by_worker)}"
        vd.close_clients()


# A program with a Client of a cluster of its own threads pulls on dask's threads (through the
# scheduler's count), then forks: the child pulls on dask's local scheduler in its main thread,
# where its parent's Client and its loop do not run, and says how many rows it got.
FORKED = r"""
import os, sys, dask, distributed, velqor, velqor.dask as vd
config = velqor.Config.production()
config.max_concurrent_requests = 2
def rows(scheduler):
    with dask.config.set(scheduler=scheduler):  # not the parent's Client, in the child
        frame = vd.read_history("stock_history_trade", ["AAPL", "MSFT"], "20240102", "20240102",
                                config=config, credentials=velqor.Credentials.from_api_key("k"))
        return len(frame.compute())
if __name__ == "__main__":
    with dask.config.set({"temporary-directory": sys.argv[1]}), \
            distributed.LocalCluster(n_workers=1, processes=False, dashboard_address=":0",
                                     local_directory=sys.argv[1]) as lc, \
            distributed.Client(lc):
        print("parent", rows("threads"), len(vd._links), flush=True)
        pid = os.fork()
        if pid == 0:
            try:
                print("child", rows("sync"), flush=True)
            except BaseException as e:
                print("child", type(e).__name__, e, flush=True)
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
        vd.close_clients()
"""


def test_a_child_of_fork_counts_its_own_requests(services, tmp_path):
    script_days(services, "stock_history_trade")
    # In a group of its own, so that a forked child that hangs goes with its parent.
    child = start_python(FORKED, services.env, args=(str(tmp_path),), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = child.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        out, err = "", "the program did not end"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
    # The parent's threads counted at the scheduler, over a link of the parent's; the child's
    # request did not wait for that link's loop, which does not run there.
    assert out.split() == ["parent", "6", "1", "child", "6"], err


# --- logins -------------------------------------------------------------------------------------

HELD, OTHER = "held-key-7d3a91", "other-key-2b64f0"


def logins_of(services, key, since):
    """The login requests of the key the login service had, from its `since`-th on."""
    return sum(key in body for body in kaevel_bodies(services)[since:])


def is_closed(client):
    try:
        client.market_data.stock_list_symbols
    except RuntimeError as e:
        assert "client is closed" in str(e)
        return True
    return False


class Run:
    """A computation on dask's threads, in a thread of its own: its result or its error."""

    def __init__(self, frame):
        self.out = {}
        self.thread = threading.Thread(target=self._run, args=(frame,), daemon=True)
        self.thread.start()

    def _run(self, frame):
        try:
            self.out["frame"] = frame.compute(scheduler="threads", num_workers=4)
        except Exception as e:  # noqa: BLE001 - the test reads it
            self.out["error"] = e

    def ended(self):
        self.thread.join(WAIT)
        return not self.thread.is_alive()


# How the held login ends: the answer the login service gives it then, whether the clients are
# closed while it waits, what the held key's pull gives, and its symbols (three partitions that
# want its client at once, where nothing of the pull may run on once it ended).
HELD_ENDS = {
    "logged in": (200, False, "rows", ["AAPL", "MSFT", "IBM"]),
    "refused": (401, False, velqor.AuthenticationError, ["AAPL"]),
    "closed meanwhile": (200, True, velqor.QuorvinError, ["AAPL"]),
}


@pytest.mark.parametrize("end", HELD_ENDS)
def test_a_login_that_stalls_holds_no_other_key_and_each_key_logs_in_once(
        services, tmp_path, monkeypatch, end):
    status, close, ends, symbols = HELD_ENDS[end]
    script_days(services, "stock_history_trade")
    # The logins begun (a login that does not answer is tried again within one, so the login
    # service's count may be higher), when each began and ended, and the clients they made.
    begun, events, made = [], [], []
    real = velqor.Client

    def recorded(*args, **kwargs):
        with lock:
            n = len(begun)
            begun.append(n)
            events.append(("began", n))
        try:
            made.append(real(*args, **kwargs))
        finally:
            events.append(("ended", n))
        return made[-1]

    lock = threading.Lock()

    monkeypatch.setattr(velqor, "Client", recorded)
    sources = {}
    for key in (HELD, OTHER):
        (tmp_path / f"{key}.env").write_text(f"QUORVIN_API_KEY={key}\n")
        sources[key] = vd.CredentialsSource.dotenv(tmp_path / f"{key}.env")
    since = len(kaevel_bodies(services))
    assert services.kaevel.command(f"hold {HELD}") == "ok"
    try:
        held = Run(pull(symbols, pool_config(), sources[HELD]))
        assert wait_for(lambda: logins_of(services, HELD, since) > 0, timeout=WAIT)
        other = Run(pull("SPY", pool_config(), sources[OTHER]))
        assert other.ended() and len(other.out["frame"]) == 3, other.out
        assert len(begun) == 2 and logins_of(services, OTHER, since) == 1
        # The other key's login began while the held one waited.
        assert ("ended", 0) not in events[:events.index(("began", 1))], events
        if close:
            closing = threading.Thread(target=vd.close_clients, daemon=True)
            closing.start()
            closing.join(WAIT)
            assert not closing.is_alive(), "close_clients() waited for a login"
        assert held.thread.is_alive() and len(begun) == 2
        if status != 200:
            services.login_reply(status, message="bad key")
    finally:
        assert services.kaevel.command(f"release {HELD}") == "ok"
    assert held.ended()
    if ends == "rows":
        assert len(held.out["frame"]) == 3 * len(symbols), held.out
        # The partitions shared one login.
        assert len(begun) == 2
    else:
        assert isinstance(held.out.get("error"), ends), held.out
    if status != 200:
        # A refused login is not kept: the next pull logs in again.
        services.login_reply()
        before = len(begun)
        again = Run(pull("AAPL", pool_config(), sources[HELD]))
        assert again.ended() and len(again.out["frame"]) == 3, again.out
        assert len(begun) == before + 1
    # Every client made is kept (and closed below) or closed already.
    kept = list(vd._clients.values())
    assert made and all(any(c is k for k in kept) or is_closed(c) for c in made)
    vd.close_clients()
    assert all(is_closed(c) for c in made)


# --- a backfill's start-up beside another writer ----------------------------------------------

# A backfill in a process of its own, on a machine whose file system has no unnamed files: each
# partition's file is written under its hidden temporary name from its start. The writer stops
# in the middle of each file (its first rows given) and says so, and writes on at a line on its
# stdin.
HELD_WRITER = r"""
import ctypes, sys, velqor, velqor.dask as vd
refused = ctypes.CDLL(None).velqor_file_refusal_shim_refused
refused.restype = ctypes.c_ulong
root, symbol = sys.argv[1], sys.argv[2]
write = velqor._hooks.write_parquet

class Held:
    def __init__(self, table):
        self.table, self.schema = table, table.schema

    def to_batches(self, rows):
        batches = self.table.to_batches(max(1, self.table.num_rows // 2))
        yield batches[0]
        print("WRITING", refused(), flush=True)
        sys.stdin.readline()
        yield from batches[1:]

velqor._hooks.write_parquet = lambda path, table, **kw: write(path, Held(table), **kw)
config = velqor.Config.production()
config.max_concurrent_requests = 2
done = vd.write_history(root, "stock_history_trade", symbol, "20240102", "20240102",
                        config=config, credentials=velqor.Credentials.from_api_key("k"))
print("DONE", done["written"], flush=True)
"""


def temporaries(root):
    return sorted(str(p.relative_to(root)) for p in pathlib.Path(root).rglob(".part-0.*.tmp"))


def held_writer(services, root, symbol):
    child = start_python(HELD_WRITER, refusing("no unnamed files", services.env),
                         args=(str(root), symbol), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = readline_within(child, WAIT)
    word, *refused = line.split() or ["", ""]
    if word != "WRITING":
        child.kill()
        pytest.fail(f"the writer did not start its file: {line!r} {child.stderr.read()}")
    # The shim took effect: the file has a name while it is written.
    assert int(refused[0]) > 0
    return child


def test_a_backfills_start_up_keeps_a_temporary_file_whose_writer_is_at_work(services,
                                                                            tmp_path):
    script_days(services, "stock_history_trade")
    root = tmp_path / "t"
    alive = held_writer(services, root, "AAPL")
    killed = held_writer(services, root, "MSFT")
    try:
        files = temporaries(root)
        assert len(files) == 2 and [f.split("/")[0] for f in files] == ["symbol=AAPL",
                                                                        "symbol=MSFT"], files
        # A writer killed in the middle of its file: it is gone, its file stale.
        killed.send_signal(signal.SIGKILL)
        killed.wait(WAIT)
        with dask.config.set(scheduler="threads"):
            done = vd.write_history(root, "stock_history_trade", "IBM", "20240102", "20240102",
                                    config=pool_config(),
                                    credentials=velqor.Credentials.from_api_key("k"))
        assert done["written"] == 1
        # The live writer's file is there still, the dead one's removed.
        assert temporaries(root) == files[:1]
        alive.stdin.write("\n")
        alive.stdin.flush()
        out, err = alive.communicate(timeout=WAIT)
        assert out.split() == ["DONE", "1"], err
    finally:
        for child in (alive, killed):
            child.kill()
            child.communicate()
    assert temporaries(root) == []
    for symbol in ("AAPL", "IBM"):
        assert pq.read_table(root / f"symbol={symbol}" / "date=2024-01-02" /
                             "part-0.parquet").num_rows == 3


# Where the file system takes no locks, a backfill's start-up judges a temporary file by how long
# ago it was written (its only partition done already: nothing is asked).
NO_LOCKS = r"""
import ctypes, sys, velqor, velqor.dask as vd
refused = ctypes.CDLL(None).velqor_file_refusal_shim_refused
refused.restype = ctypes.c_ulong
vd.write_history(sys.argv[1], "stock_history_trade", "AAPL", "20240101", "20240101",
                 credentials=velqor.Credentials.from_api_key("k"))
print("REFUSED", refused(), flush=True)
"""


def test_without_locks_a_backfills_start_up_removes_only_temporaries_not_written_lately(
        services, tmp_path):
    root = tmp_path / "t"
    (root / "_velqor_empty" / "symbol=AAPL").mkdir(parents=True)
    (root / "_velqor_empty" / "symbol=AAPL" / "date=2024-01-01").write_bytes(b"")
    folder = root / "symbol=AAPL" / "date=2024-01-02"
    folder.mkdir(parents=True)
    fresh, old = folder / ".part-0.parquet.aa.tmp", folder / ".part-0.parquet.bb.tmp"
    for path in (fresh, old):
        path.write_bytes(b"half a file")
    written = os.stat(old).st_mtime - 2 * 3600  # two hours ago, past the hour
    os.utime(old, (written, written))
    child = start_python(NO_LOCKS, with_file_shim(services.env, VELQOR_TEST_NO_LOCKS="1"),
                         args=(str(root),), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate(timeout=WAIT)
    word, refused = (out.split() + ["", ""])[:2]
    assert word == "REFUSED", (out, err)
    assert fresh.exists() and not old.exists()
    assert int(refused) > 0  # the lock was refused: the shim took effect
    assert services.requests() == []
