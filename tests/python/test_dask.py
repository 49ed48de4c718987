"""velqor.dask on real distributed clusters of worker processes (plain and TLS), against the
fakes: the frame is the single-process rows in the endpoint's own schema, the account never has
more requests in flight than its count allows in any order a program may build and compute its
pulls and whatever each pull's setting, a request that fails or a worker that is lost (also one
started again at its address) gives its permits back, a retired worker keeps them while its
request runs and a removed one is refused what it waits for or asks later, an explicit
Credentials reaches workers only over encrypted comms and no other client or method gets it, the
method's own checks refuse a bad argument before anything is scheduled, and each data file is
whole and on the disk before it takes its name."""

import asyncio
import contextlib
import errno
import inspect
import json
import logging
import os
import pathlib
import pickle
import shutil
import signal
import socket
import subprocess
import sys
import threading

import pytest

import velqor

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import cloudpickle  # noqa: E402
import pandas as pd  # noqa: E402
import pyarrow  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import velqor.dask as vd  # noqa: E402
from velqor import _dask_scheduler  # noqa: E402
from conftest import ROOT_DIR, Services, child_env, wait_for  # noqa: E402
from native_support import assert_synced_before_named, with_sync_log  # noqa: E402

WORKER_KEY = "dask-worker-key-5e1f0c77"  # QUORVIN_API_KEY of the workers only
POOL = 2
WORKERS, THREADS = 3, 2
DAYS = [20240102, 20240103, 20240104, 20240105]  # Monday 1 January has no rows
WAIT = 120  # every wait of these tests is bounded by this, generously
# distributed's lease time-out on the clusters here, which is the longest a removed worker's
# process keeps its permits: longer than any wait, so that a permit that came back within one
# came back because its request ended or its process was gone.
LEASE_TIMEOUT = "3600s"


def price(v):
    return {"price": [int(round(v * 100)), 8]}


def day_rows(make):
    return [make(day, i) for day in DAYS for i in range(3)]


# What the fake answers per endpoint: a table of three rows a day, only the requested day's.
TABLES = {
    "stock_history_trade": ("GetStockHistoryTrade", {
        "headers": ["ms_of_day", "sequence", "condition", "size", "exchange", "price", "date"],
        "rows": day_rows(lambda d, i: [34_200_000 + i, i, 0, 100 + i, 57, price(185 + i), d])}),
    "stock_history_quote": ("GetStockHistoryQuote", {
        "headers": ["ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
                    "ask_exchange", "ask", "ask_condition", "date"],
        "rows": day_rows(lambda d, i: [34_200_000 + i, 5, None if i == 1 else 1, price(185 + i),
                                       0, 9, 2, price(185.5 + i), 0, d])}),
    "stock_history_ohlc": ("GetStockHistoryOhlc", {
        "headers": ["ms_of_day", "open", "high", "low", "close", "volume", "count", "date"],
        "rows": day_rows(lambda d, i: [34_200_000 + 60_000 * i, price(185), price(186),
                                       price(184), price(185.5), 1000 + i, 10, d])}),
    "option_history_greeks_all": ("GetOptionHistoryGreeksAll", {
        "headers": ["ms_of_day", "bid", "ask", "delta", "gamma", "implied_vol", "date"],
        "rows": day_rows(lambda d, i: [34_200_000 + i, price(1.25), price(1.3), price(0.5),
                                       price(0.01), price(0.2), d])}),
    # A range endpoint whose dates come after the contract's expiration in its signature.
    "option_history_eod": ("GetOptionHistoryEod", {
        "headers": ["created", "open", "high", "low", "close", "volume", "date"],
        "rows": day_rows(lambda d, i: [57_600_000 + i, price(1.25), price(1.5), price(1.0),
                                       price(1.3), 100 + i, d])}),
}
OPTION = {"expiration": "20250117", "strike": "450", "right": "call"}
PARAMS = {"option_history_greeks_all": OPTION, "option_history_eod": OPTION}
CONTRACT = {"expiration", "strike", "right"}


def script_days(services, endpoint, *before):
    method, table = TABLES[endpoint]
    services.script(method, [*before, {"table": table, "window": True}])
    return method


def pool_config(**settings):
    config = velqor.Config.production()
    config.max_concurrent_requests = POOL
    for name, value in settings.items():
        setattr(config, name, value)
    return config


@contextlib.contextmanager
def local_cluster(fake_processes, scratch, workers=WORKERS, threads=THREADS, **kwargs):
    """A LocalCluster of worker processes whose environment points at the fakes, with the API
    key in it, and a Client of it."""
    kaevel, dravoq = fake_processes
    env = dict(Services(kaevel, dravoq).env, QUORVIN_API_KEY=WORKER_KEY,
               PYTHONPATH=os.pathsep.join(sys.path),
               DASK_DISTRIBUTED__SCHEDULER__LOCKS__LEASE_TIMEOUT=LEASE_TIMEOUT)
    with dask.config.set({"temporary-directory": str(scratch),
                          "distributed.scheduler.locks.lease-timeout": LEASE_TIMEOUT}):
        # The nannies set the environment of every worker they start, a restarted one's too.
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=threads,
                                      processes=True, dashboard_address=":0", env=env,
                                      local_directory=str(scratch), silence_logs=40,
                                      **kwargs) as lc, \
                distributed.Client(lc, timeout=WAIT, set_as_default=False) as client:
            client.wait_for_workers(workers, timeout=WAIT)
            yield client


@pytest.fixture(scope="module")
def cluster(fake_processes, tmp_path_factory):
    with local_cluster(fake_processes, tmp_path_factory.mktemp("dask-scratch")) as client:
        yield client
    vd.close_clients()


@pytest.fixture(scope="module")
def tls_cluster(fake_processes, tmp_path_factory):
    """The same on comms that require encryption (tls://, temporary certificates)."""
    pytest.importorskip("cryptography")
    security = distributed.security.Security.temporary()
    with local_cluster(fake_processes, tmp_path_factory.mktemp("dask-tls-scratch"),
                       security=security) as client:
        assert client.scheduler.address.startswith("tls://")
        yield client
    vd.close_clients()


@contextlib.contextmanager
def held_worker_port():
    """A port for a worker to listen on, kept for it until the block ends. A worker given a port
    binds it on every address, IPv4 and IPv6 (with SO_REUSEADDR, as `dask worker` binds), which
    sockets bound there with SO_REUSEADDR that never listen let it do; while they hold the port,
    the kernel hands it to no bind of port 0 and to no connect, so it is still free when the
    worker starts, seconds later, and when its nanny starts it again. (A port merely found free
    and let go could be taken meanwhile, and the worker would never start.) Where the port the
    first address got is taken on another, another port is picked."""
    while True:
        with contextlib.ExitStack() as held:
            port = 0
            try:
                for family, *_, address in sorted(set(socket.getaddrinfo(
                        None, 0, socket.AF_UNSPEC, socket.SOCK_STREAM, 0, socket.AI_PASSIVE))):
                    s = held.enter_context(socket.socket(family, socket.SOCK_STREAM))
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    if family == socket.AF_INET6:
                        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    s.bind((address[0], port, *address[2:]))
                    port = s.getsockname()[1]
            except OSError as e:
                if port == 0 or e.errno != errno.EADDRINUSE:
                    raise
                continue
            yield port
            return


@contextlib.contextmanager
def standalone(fake_processes, scratch, worker_ports=None):
    """A scheduler started as `dask scheduler` and `dask worker` processes (with nannies), as a
    cluster of machines is set up: nothing of the cluster is made by this process. Each worker
    listens at its port of `worker_ports` (any free one without), where its nanny starts it
    again."""
    kaevel, dravoq = fake_processes
    base = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVIN_", "PYTHON"))}
    base.update(DASK_DISTRIBUTED__SCHEDULER__LOCKS__LEASE_TIMEOUT=LEASE_TIMEOUT,
                DASK_TEMPORARY_DIRECTORY=str(scratch), TMPDIR=str(scratch))
    file = scratch / "scheduler.json"
    started = [subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
         "--port", "0", "--no-dashboard", "--scheduler-file", str(file)],
        env=dict(base, PYTHONPATH=os.pathsep.join(sys.path)), cwd=scratch,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        assert wait_for(file.exists, timeout=WAIT)
        worker_env = dict(base, **Services(kaevel, dravoq).env, QUORVIN_API_KEY=WORKER_KEY,
                          PYTHONPATH=os.pathsep.join(sys.path))
        started += [subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(file),
             "--nthreads", str(THREADS), "--no-dashboard", "--local-directory", str(scratch),
             *(["--worker-port", str(worker_ports[i])] if worker_ports else [])],
            env=worker_env, cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for i in range(WORKERS)]
        with distributed.Client(scheduler_file=str(file), timeout=WAIT,
                                set_as_default=False) as client:
            client.wait_for_workers(WORKERS, timeout=WAIT)
            yield client
    finally:
        vd.close_clients()
        for process in reversed(started):
            process.terminate()
        for process in reversed(started):
            try:
                process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture(scope="module")
def standalone_cluster(fake_processes, tmp_path_factory):
    with standalone(fake_processes, tmp_path_factory.mktemp("dask-standalone")) as client:
        yield client


@pytest.fixture(scope="module")
def fixed_port_cluster(fake_processes, tmp_path_factory):
    """The same, each worker at a port of its own given on its command line."""
    with contextlib.ExitStack() as held:
        ports = [held.enter_context(held_worker_port()) for _ in range(WORKERS)]
        with standalone(fake_processes, tmp_path_factory.mktemp("dask-fixed-ports"),
                        ports) as client:
            assert sorted(int(a.rsplit(":", 1)[1])
                          for a in client.scheduler_info()["workers"]) == sorted(ports)
            yield client


def idle_after(client):
    # Both clusters' Clients live through the module: the test's is the one dask computes on.
    with client.as_current():
        yield client
    # Nothing of a test's computation is left running for the next, and no permit is held.
    assert wait_for(lambda: not any(client.processing().values()), timeout=WAIT)
    assert wait_for(lambda: leases(client) == {}, timeout=WAIT), leases(client)
    # The next test's logins are its own (a worker's client keeps the pool its login gave), and
    # so are the explicit credentials on the workers.
    client.run(vd.close_clients)
    vd.close_clients()


@pytest.fixture
def on_cluster(cluster, services):
    yield from idle_after(cluster)


@pytest.fixture
def on_tls_cluster(tls_cluster, services):
    yield from idle_after(tls_cluster)


CLUSTERS = {"LocalCluster": "cluster", "standalone scheduler": "standalone_cluster"}


@pytest.fixture(params=sorted(CLUSTERS))
def on_any_cluster(request, services):
    yield from idle_after(request.getfixturevalue(CLUSTERS[request.param]))


@pytest.fixture(params=sorted(CLUSTERS) + ["workers at fixed ports"])
def on_any_cluster_or_ports(request, services):
    yield from idle_after(request.getfixturevalue(
        CLUSTERS.get(request.param, "fixed_port_cluster")))


def permit_state(client):
    """What the scheduler's count of velqor holds now (velqor._dask_scheduler), or None where
    velqor's plugin is not there."""
    def state(dask_scheduler):
        plugin = dask_scheduler.plugins.get("velqor")
        return plugin.state() if plugin is not None else None
    return client.run_on_scheduler(state)


def leases(client):
    """The permits held now, by account."""
    state = permit_state(client)
    return {a: n["held"] for a, n in (state or {"accounts": {}})["accounts"].items()
            if n["held"]}


def pending_permits(client):
    """The requests waiting at the scheduler for a permit."""
    state = permit_state(client)
    return sum(n["waiting"] for n in (state or {"accounts": {}})["accounts"].values())


def in_flight(services):
    return services.dravoq.json_command({"cmd": "in_flight"})


def single_process_rows(endpoint, symbol, day):
    """What one client in this process gets for that symbol and day, as Arrow columns."""
    method_of = getattr(velqor.MarketDataView, endpoint)
    days = ({"date": str(day)} if "date" in inspect.signature(method_of).parameters
            else {"start_date": str(day), "end_date": str(day)})
    with velqor.Client(api_key="k", config=pool_config()) as c:
        try:
            rows = getattr(c.market_data, endpoint)(symbol, **days, **PARAMS.get(endpoint, {}))
        except velqor.NotFoundError:
            return None
        return rows.to_arrow()


def cells(series):
    return [None if pd.isna(v) else v for v in series]


def same_frame(got, want):
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


def local_frame(credentials, symbols="AAPL", endpoint="stock_history_trade"):
    with dask.config.set(scheduler="sync"):
        return vd.read_history(endpoint, symbols, "20240102", "20240105", config=pool_config(),
                               credentials=credentials).compute()


def kaevel_bodies(services):
    return [r["body"] for r in json.loads(services.kaevel.command("requests"))]


# --- the frame ---------------------------------------------------------------------------------

@pytest.mark.parametrize("scheduler", ["cluster", "threads"])
@pytest.mark.parametrize("endpoint", sorted(TABLES))
def test_the_frame_is_the_single_process_rows_in_the_endpoints_schema(on_cluster, services,
                                                                      endpoint, scheduler):
    script_days(services, endpoint)
    symbols = ["AAPL", "MSFT"]
    with dask.config.set(scheduler="threads") if scheduler == "threads" else \
            contextlib.nullcontext():
        ddf = vd.read_history(endpoint, symbols, "2024-01-01", "20240105", config=pool_config(),
                              credentials=vd.CredentialsSource.env()
                              if scheduler == "cluster" else velqor.Credentials.from_api_key("k"),
                              **PARAMS.get(endpoint, {}))
        assert ddf.npartitions == 2 * 5
        frame = ddf.compute()
    # The endpoint's own columns, from the tables: a stock endpoint's have no option contract.
    assert (CONTRACT <= set(frame.columns)) == endpoint.startswith("option_")
    assert not CONTRACT & set(frame.columns) or endpoint.startswith("option_")
    assert list(frame.columns) == ["symbol", *velqor._hooks.endpoint_rows(endpoint).to_arrow()
                                   .schema.names]
    # One dtype per column, the meta's, which the tables gave without a call.
    assert list(frame.columns) == list(ddf._meta.columns)
    assert frame.dtypes.to_dict() == ddf._meta.dtypes.to_dict()
    assert len(frame) == 2 * len(DAYS) * 3
    for symbol in symbols:
        for day in [20240101] + DAYS:
            part = frame[(frame["symbol"] == symbol) & (frame["date"] == day)]
            single = single_process_rows(endpoint, symbol, day)
            if single is None:
                assert part.empty, (symbol, day)
                continue
            assert len(part) == single.num_rows > 0
            for name in ddf._meta.columns[1:]:
                want = (single.column(name).to_pylist() if name in single.column_names
                        else [None] * single.num_rows)
                assert cells(part[name]) == want, (symbol, day, name)


def test_a_month_partition_the_cache_holds_in_part_asks_for_the_rest(services, tmp_path):
    # A month's partition whose days the cache holds only in part is no partition held whole: its
    # missing days are asked of the service, and it has every row of the month.
    method = script_days(services, "stock_history_trade")
    folder = tmp_path / "cache"
    pull = dict(config=pool_config(), credentials=velqor.Credentials.from_api_key("k"))
    with dask.config.set(scheduler="threads"):
        want = vd.read_history("stock_history_trade", "AAPL", "20240101", "20240105",
                               partition="month", **pull).compute()
        vd.read_history("stock_history_trade", "AAPL", "20240103", "20240104",
                        cache=folder, **pull).compute()
        asked = len(services.requests(method))
        got = vd.read_history("stock_history_trade", "AAPL", "20240101", "20240105",
                              partition="month", cache=folder, **pull).compute()
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))
    assert len(got) == len(DAYS) * 3
    windows = [bytes.fromhex(r["body"]) for r in services.requests(method)[asked:]]
    assert [(b"20240101" in b, b"20240105" in b, b"20240103" in b) for b in windows] == [
        (True, False, False), (False, True, False)]
    assert velqor.Cache(folder).info()["days"] == 5


@pytest.mark.parametrize("scheduler", ["cluster", "threads"])
def test_partitions_pull_through_a_cache_and_one_held_whole_needs_no_login(on_cluster, services,
                                                                         tmp_path, scheduler):
    script_days(services, "stock_history_trade")
    folder = tmp_path / "cache"
    # Credentials no worker can load: a partition the cache holds whole makes no client.
    nowhere = vd.CredentialsSource.file(tmp_path / "no-such-credentials")
    with dask.config.set(scheduler="threads") if scheduler == "threads" else \
            contextlib.nullcontext():
        first = vd.read_history("stock_history_trade", ["AAPL", "MSFT"], "2024-01-01",
                                "20240105", config=pool_config(),
                                credentials=vd.CredentialsSource.env()
                                if scheduler == "cluster" else velqor.Credentials.from_api_key("k"),
                                cache=folder).compute()
        asked = len(services.requests())
        assert asked == 2 * 5
        again = vd.read_history("stock_history_trade", ["AAPL", "MSFT"], "2024-01-01",
                                "20240105", config=pool_config(), credentials=nowhere,
                                cache=velqor.Cache(folder)).compute()
        counts = vd.write_history(tmp_path / "out", "stock_history_trade", ["AAPL", "MSFT"],
                                  "2024-01-01", "20240105", config=pool_config(),
                                  credentials=nowhere, cache=folder)
    assert len(services.requests()) == asked
    pd.testing.assert_frame_equal(again.reset_index(drop=True), first.reset_index(drop=True))
    assert len(first) == 2 * len(DAYS) * 3
    # Every partition's day is held, the holiday's without rows.
    assert velqor.Cache(folder).info()["days"] == 2 * 5
    assert counts == {"requested": 10, "written": 8, "empty": 2, "rows": 24, "already_done": 0}


# --- the account's limit, in every order -------------------------------------------------------

def dotenv_on_workers(tmp_path, key):
    path = tmp_path / "workers.env"
    path.write_text(f"QUORVIN_API_KEY={key}\n")
    return vd.CredentialsSource.dotenv(path)


def hold_until_settled(services, waiting, permits):
    """With every request held at the fake: waits until `permits` are in flight and the rest of
    `total` wait for a permit (or more than `permits` got in), and says what the fake saw."""
    settled = wait_for(lambda: in_flight(services)["peak"] > permits or (
        in_flight(services)["in_flight"] == permits and waiting()), timeout=WAIT)
    return settled, in_flight(services)


# The orders a program may build and compute its pulls in, each of two pulls of one account:
# (frames built while no distributed Client is active, the two pulls' credentials).
ORDERS = {
    "frames built before the client": (True, lambda tmp: (vd.CredentialsSource.env(),) * 2),
    "two pulls, the environment and a .env file of the same key": (
        False, lambda tmp: (vd.CredentialsSource.env(), dotenv_on_workers(tmp, WORKER_KEY))),
}


@pytest.mark.parametrize("order", sorted(ORDERS))
def test_one_accounts_requests_in_flight_never_pass_one_pool_on_a_cluster(
        on_any_cluster, services, tmp_path, order):
    on_cluster = on_any_cluster
    before_client, sources = ORDERS[order]
    script_days(services, "stock_history_trade", {"hold": "gate"})
    first, second = sources(tmp_path)
    # Six partitions on six worker threads: without one count for the account, six (or two
    # pools of two) would be in flight at once.
    with dask.config.set(scheduler="sync") if before_client else contextlib.nullcontext():
        frames = [vd.read_history("stock_history_trade", ["AAPL", "MSFT", "IBM"], "20240102",
                                  "20240102", config=pool_config(), credentials=first),
                  vd.read_history("stock_history_trade", ["AAPL", "MSFT", "IBM"], "20240103",
                                  "20240103", config=pool_config(), credentials=second)]
    futures = on_cluster.compute(frames)
    try:
        settled, seen = hold_until_settled(
            services, lambda: pending_permits(on_cluster) == 6 - POOL, POOL)
        assert seen["peak"] <= POOL, seen
        assert settled, (seen, pending_permits(on_cluster))
    finally:
        services.let_go("gate")
    assert [len(f.result(timeout=WAIT)) for f in futures] == [3 * 3, 3 * 3]
    assert in_flight(services)["peak"] == POOL


def local_waiters():
    """The requests of this process that wait now for a permit of its own count."""
    return sum(n["waiting"] for n in vd._local_counts.state().values())


# Two pulls of one account on dask's threads: the login's user record, and each pull's
# credentials.
ONE_ACCOUNT = {
    "two Credentials of one key": (None, lambda: velqor.Credentials.from_api_key("k"),
                                   lambda: velqor.Credentials.from_api_key("k")),
    "a Credentials and the environment of one key": (
        None, lambda: velqor.Credentials.from_api_key("k"), vd.CredentialsSource.env),
    # The account is the login's: its user's e-mail, which a key's login reports too.
    "an e-mail login and a key login of one user": (
        {"email": " Login@Example.org", "stockSubscription": 2},
        lambda: velqor.Credentials("login@example.org", "pw-2c81d4aa"),
        lambda: velqor.Credentials.from_api_key("k")),
}


@pytest.mark.parametrize("case", sorted(ONE_ACCOUNT))
def test_one_accounts_requests_in_flight_never_pass_one_pool_on_dasks_threads(
        services, clean_env, case):
    user, *credentials = ONE_ACCOUNT[case]
    if user is not None:
        services.login_reply(user=user)
    clean_env.setenv("QUORVIN_API_KEY", "k")
    script_days(services, "stock_history_trade", {"hold": "gate"})
    with dask.config.set(scheduler="threads"):
        frames = [vd.read_history("stock_history_trade", ["AAPL", "MSFT", "IBM"],
                                  f"2024010{d}", f"2024010{d}", config=pool_config(),
                                  credentials=make())
                  for d, make in zip((2, 3), credentials)]
    done = {}

    def compute():
        done["frames"] = dask.compute(*frames, scheduler="threads", num_workers=6)

    runner = threading.Thread(target=compute, daemon=True)
    runner.start()
    try:
        settled, seen = hold_until_settled(services, lambda: local_waiters() == 6 - POOL, POOL)
        assert seen["peak"] <= POOL, seen
        assert settled, seen
        # Both pulls' logins are in the one count.
        assert list(vd._local_counts.state().values()) == [{"held": POOL, "waiting": 6 - POOL}]
    finally:
        services.let_go("gate")
        runner.join(WAIT)
    assert [len(f) for f in done["frames"]] == [3 * 3, 3 * 3]


# Pulls of one account at once with different settings, the login's pool being 2: where each
# runs ("cluster", or dask's threads in this process beside a Client of the cluster, or with no
# Client), its max_concurrent_requests (None: the login's pool), and what the account may have
# in flight: the largest of their pools.
SYMBOLS = [["AAPL", "MSFT", "IBM"], ["SPY", "QQQ", "NVDA"]]
MIXED = {
    "the login's pool beside a setting of 1": ([("cluster", None), ("cluster", 1)], 2),
    "settings of 1 and 3": ([("cluster", 1), ("cluster", 3)], 3),
    "a cluster's pull beside one on the driver's threads": (
        [("cluster", None), ("threads beside the Client", None)], 2),
    "settings of 1 and 3 on dask's threads": ([("threads", 1), ("threads", 3)], 3),
}


@pytest.mark.parametrize("case", sorted(MIXED))
def test_one_accounts_count_is_one_whatever_each_pulls_setting(on_cluster, services, clean_env,
                                                                case):
    pulls, limit = MIXED[case]
    services.login_reply(user={"stockSubscription": 1})  # a pool of 2
    clean_env.setenv("QUORVIN_API_KEY", WORKER_KEY)  # the workers' key, for the driver's threads
    method = script_days(services, "stock_history_trade", {"hold": "gate"})
    frames = []
    for (where, setting), symbols in zip(pulls, SYMBOLS):
        config = velqor.Config.production()
        if setting is not None:
            config.max_concurrent_requests = setting
        with dask.config.set(scheduler="threads") if where != "cluster" else \
                contextlib.nullcontext():
            frames.append(vd.read_history("stock_history_trade", symbols, "20240102",
                                          "20240102", config=config))
    on_threads = [f for f, (where, _) in zip(frames, pulls) if where != "cluster"]
    futures = on_cluster.compute([f for f, (where, _) in zip(frames, pulls) if where == "cluster"])
    done = {}

    def compute():
        try:
            done["threads"] = dask.compute(*on_threads, scheduler="threads", num_workers=6)
        except Exception as e:  # noqa: BLE001 - the test reads it
            done["error"] = e

    with contextlib.ExitStack() as stack:
        if any(where == "threads beside the Client" for where, _ in pulls):
            # The driver's own Client of the cluster, the one dask computes on by default.
            stack.enter_context(distributed.Client(on_cluster.scheduler.address, timeout=WAIT))
        runner = threading.Thread(target=compute, daemon=True)
        runner.start()
        try:
            settled, seen = hold_until_settled(
                services, lambda: pending_permits(on_cluster) + local_waiters() == 6 - limit,
                limit)
            assert seen["peak"] <= limit, seen
            assert settled, (seen, permit_state(on_cluster), vd._local_counts.state(), done)
            # A pull of a lower setting has no more than its own pool of the account's count.
            asked = [bytes.fromhex(r["body"]) for r in services.requests(method)]
            for (_, setting), symbols in zip(pulls, SYMBOLS):
                mine = sum(any(s.encode() in body for s in symbols) for body in asked)
                assert mine <= (setting or 2), (setting, mine)
        finally:
            services.let_go("gate")
            runner.join(WAIT)
        assert "error" not in done, done
        assert [len(f.result(timeout=WAIT)) for f in futures] + \
            [len(f) for f in done.get("threads", ())] == [3 * 3] * len(pulls)
    assert in_flight(services)["peak"] == limit


# The count's rule, step by step: ("ask", lease, account, pool) or ("end", lease), each with the
# leases it grants. Where every pool is the same the two bounds are one; where they differ each
# is met in its turn.
COUNTS = {
    "the account has its largest pool, whatever a lower one holds": [
        (("ask", "a1", "A", 3), ["a1"]), (("ask", "a2", "A", 3), ["a2"]),
        (("ask", "b1", "A", 1), ["b1"]), (("ask", "a3", "A", 3), []),
        (("end", "b1"), ["a3"])],
    "a lower pool has no more than its own, and lets later requests of others by": [
        (("ask", "a1", "A", 3), ["a1"]), (("ask", "b1", "A", 1), ["b1"]),
        (("ask", "b2", "A", 1), []), (("ask", "a2", "A", 3), ["a2"]),
        (("ask", "a3", "A", 3), []), (("end", "a1"), ["a3"]), (("end", "b1"), ["b2"])],
    "a waiting request of a larger pool raises the count": [
        (("ask", "b1", "A", 1), ["b1"]), (("ask", "a1", "A", 2), ["a1"]),
        (("ask", "a2", "A", 2), [])],
    "requests are served in the order they came": [
        (("ask", "x1", "A", 2), ["x1"]), (("ask", "x2", "A", 2), ["x2"]),
        (("ask", "x3", "A", 2), []), (("ask", "x4", "A", 2), []),
        (("end", "x2"), ["x3"]), (("end", "x1"), ["x4"])],
    "a request withdrawn while it waits is never granted": [
        (("ask", "x1", "A", 1), ["x1"]), (("ask", "x2", "A", 1), []),
        (("ask", "x3", "A", 1), []), (("end", "x2"), []), (("end", "x1"), ["x3"])],
    "each account counts for itself": [
        (("ask", "x1", "A", 1), ["x1"]), (("ask", "y1", "B", 1), ["y1"]),
        (("ask", "x2", "A", 1), []), (("end", "y1"), [])],
}


@pytest.mark.parametrize("case", sorted(COUNTS))
def test_the_count_grants_each_request_in_its_turn(case):
    counts, asked = _dask_scheduler.Counts(), []
    for step, granted in COUNTS[case]:
        if step[0] == "ask":
            asked.append(step[1])
            got = counts.ask(*step[1:])
        else:
            got = counts.end(step[1])
        assert got == granted, (step, counts.state())
    for lease in asked:
        counts.end(lease)
    assert counts.state() == {}


# What a link is answered as it asks for the account's only permit: as a worker (1, 2), which the
# scheduler then removes, and once it is removed as that worker again (3) and as a Client (4).
REMOVED_WORKER = {1: ("granted", None), 2: ("refused", "worker"), 3: ("refused", "worker"),
                  4: ("granted", None)}


async def removed_worker_answers(scratch):
    """The answers of REMOVED_WORKER's link to a scheduler of this process with velqor's plugin
    and one worker, as the link read them, up to the first one that differs (each of those
    before it is sure to come: an answer that is not given at once is given once the permit
    comes back)."""
    answers = {}
    with dask.config.set({"temporary-directory": str(scratch)}):
        async with distributed.Scheduler(dashboard_address=":0") as scheduler, \
                distributed.Worker(scheduler.address, nthreads=1) as worker:
            # As a worker registers it when a pull was built before any Client.
            await scheduler.register_scheduler_plugin(
                plugin=pickle.dumps(_dask_scheduler.VelqorScheduler()),
                name=_dask_scheduler.NAME, idempotent=True)
            comm = await distributed.comm.connect(scheduler.address)
            await comm.write({"op": _dask_scheduler.HANDLER, "token": "link"})
            assert await comm.read() == {"op": "ready"}

            async def answer(lease):
                while lease not in answers:
                    for m in await asyncio.wait_for(comm.read(), WAIT):
                        answers[m["lease"]] = (m["op"], m.get("why"))
                return answers[lease]

            def ask(lease, **holder):
                return {"op": "ask", "lease": lease, "account": "A", "pool": 1, **holder}

            me = {"worker": worker.id}
            await comm.write([ask(1, **me), ask(2, **me)])
            await answer(1)  # 2 waits behind it
            await scheduler.remove_worker(worker.address, close=False, stimulus_id="test")
            # A later request of the removed worker; the permit given back; a Client's request.
            await comm.write([ask(3, **me), {"op": "end", "lease": 1}, ask(4, client="c")])
            for lease in (2, 3, 4):
                if await answer(lease) != REMOVED_WORKER[lease]:
                    break
            await comm.close()
    return answers


def test_a_worker_the_scheduler_removes_has_its_waiting_and_later_requests_refused(tmp_path):
    # The scheduler runs a removed worker's tasks elsewhere: what it waits for, and what it asks
    # later (its id is never used again), is refused rather than granted; what it holds stays
    # its own until it gives it back.
    assert asyncio.run(removed_worker_answers(tmp_path)) == REMOVED_WORKER


@pytest.mark.parametrize("setting, user, permits", [
    (0, None, 1),  # max_concurrent_requests 0: one client has one
    (3, {"stockSubscription": 3}, 3),  # the setting, whatever the tier
    (None, {"stockSubscription": 1}, 2),
    (None, {"stockSubscription": 0, "optionsSubscription": 2}, 4),
    (None, {}, 1),  # a user without a known tier
    (None, "no user record", 4),  # one client has four
], ids=lambda v: repr(v))
def test_the_permits_are_one_clients_pool_for_every_setting(on_cluster, services, setting,
                                                            user, permits):
    # The key is only in the workers' environment: the driver builds and computes without one.
    assert "QUORVIN_API_KEY" not in os.environ
    if user != "no user record":
        services.login_reply(user=user)
    config = velqor.Config.production()
    if setting is not None:
        config.max_concurrent_requests = setting
    script_days(services, "stock_history_trade", {"hold": "gate"})
    symbols = ["AAPL", "MSFT", "IBM", "SPY", "QQQ", "NVDA"]
    ddf = vd.read_history("stock_history_trade", symbols, "20240102", "20240102", config=config)
    future = on_cluster.compute(ddf)
    try:
        settled, seen = hold_until_settled(
            services, lambda: pending_permits(on_cluster) == len(symbols) - permits, permits)
        assert seen["peak"] <= permits, seen
        assert settled, (seen, pending_permits(on_cluster))
    finally:
        services.let_go("gate")
    assert len(future.result(timeout=WAIT)) == len(symbols) * 3
    assert in_flight(services)["peak"] == permits


def test_a_driver_without_a_key_or_a_pool_setting_writes_a_backfill(on_cluster, services,
                                                                    tmp_path):
    # The workers find the key and size the pool; the driver only lists and schedules.
    assert "QUORVIN_API_KEY" not in os.environ
    script_days(services, "stock_history_trade")
    done = vd.write_history(tmp_path / "t", "stock_history_trade", ["AAPL", "MSFT"], "20240102",
                            "20240103")
    assert done == {"requested": 4, "written": 4, "empty": 0, "rows": 4 * 3, "already_done": 0}
    assert len(dataset_files(tmp_path / "t")) == 4


@pytest.mark.parametrize("scheduler", ["cluster", "threads"])
def test_a_request_that_raises_gives_its_permit_back(request, services, scheduler):
    client = request.getfixturevalue("on_cluster") if scheduler == "cluster" else None
    method, table = TABLES["stock_history_trade"]
    # One permit: the first pull's request fails; a permit it kept would stall the next pull
    # for good (the lease time-out is longer than any wait here).
    services.script(method, [{"status": 3, "message": "bad window"}])
    config = pool_config(max_concurrent_requests=1, retry_max_attempts=1)
    credentials = None if client else velqor.Credentials.from_api_key("k")
    with contextlib.nullcontext() if client else dask.config.set(scheduler="threads"):
        failing = vd.read_history("stock_history_trade", "AAPL", "20240102", "20240102",
                                  config=config, credentials=credentials)
        with pytest.raises(velqor.QuorvinError, match="bad window"):
            failing.compute()
        if client is not None:
            assert leases(client) == {}
        services.script(method, [{"table": table, "window": True}])
        again = vd.read_history("stock_history_trade", ["AAPL", "MSFT"], "20240102",
                                "20240103", config=config, credentials=credentials)
        done = {}
        on = {"scheduler": client} if client else {}
        runner = threading.Thread(target=lambda: done.setdefault("frame", again.compute(**on)),
                                  daemon=True)
        runner.start()
        runner.join(WAIT)
    assert not runner.is_alive(), "the pull after the failed one never got a permit"
    assert len(done["frame"]) == 2 * 2 * 3


def lease_owners(client):
    """The workers (their ids, which a worker started again does not have) that hold permits."""
    return sorted(h for kind, h in permit_state(client)["holders"] if kind == "worker")


def worker_ids(client):
    """The workers by address: their ids, which a worker started again does not have."""
    return client.run_on_scheduler(lambda dask_scheduler: {
        a: ws.server_id for a, ws in dask_scheduler.workers.items()})


@pytest.mark.parametrize("which", ["every worker", "a worker waiting for permits"])
def test_a_worker_killed_mid_run_gives_its_permits_back_and_changes_no_row(
        request, on_any_cluster_or_ports, services, which):
    on_cluster = on_any_cluster_or_ports
    method = script_days(services, "stock_history_trade", {"hold": "gate"})
    ddf = vd.read_history("stock_history_trade", ["AAPL", "MSFT"], "20240102", "20240105",
                          config=pool_config())
    future = on_cluster.compute(ddf)
    try:
        # Every thread busy: POOL requests at the fake, the other threads' requests waiting at
        # the scheduler for a permit.
        assert wait_for(lambda: in_flight(services)["in_flight"] == POOL and
                        pending_permits(on_cluster) == WORKERS * THREADS - POOL, timeout=WAIT)
        # Killed now: every worker, those that hold the permits and those that wait for one; or
        # one whose threads both wait, while the others hold the permits. The pull goes on, on
        # the workers the nannies start (at the same addresses, where the ports are fixed),
        # only if the dead ones' permits come back and none is granted to them once the others
        # give theirs back (the lease time-out is longer than any wait here).
        workers = worker_ids(on_cluster)
        holders = lease_owners(on_cluster)
        assert holders and set(holders) <= set(workers.values())
        killed = workers if which == "every worker" else dict(
            [next((a, i) for a, i in workers.items() if i not in holders)])
        pids = on_cluster.run(os.getpid, workers=list(killed))
        for pid in pids.values():
            os.kill(pid, signal.SIGKILL)
        assert wait_for(lambda: not set(killed.values()) & set(worker_ids(on_cluster).values()),
                        timeout=WAIT)
        assert wait_for(lambda: not set(killed.values()) & set(lease_owners(on_cluster)),
                        timeout=WAIT)
        on_cluster.wait_for_workers(WORKERS, timeout=WAIT)  # the nannies have started others
    finally:
        services.let_go("gate")
    frame = future.result(timeout=WAIT)
    # The killed workers' requests were asked again elsewhere.
    assert len(services.requests(method)) == 2 * 4 + (POOL if which == "every worker" else 0)
    assert in_flight(services)["peak"] == POOL
    if request.node.callspec.params["on_any_cluster_or_ports"] == "workers at fixed ports":
        assert set(worker_ids(on_cluster)) == set(workers)  # where the dead ones were
    same_frame(frame, local_frame(velqor.Credentials.from_api_key("k"), ["AAPL", "MSFT"]))


@pytest.mark.parametrize("how", ["retire_workers", "scale down"])
def test_a_retired_worker_keeps_its_permit_while_its_request_runs(fake_processes, services,
                                                                   tmp_path, how):
    # Two workers of two threads; one permit; both partitions start on the worker named 1 (the
    # one a scale-down retires): one request in flight, the other waiting for the permit.
    with local_cluster(fake_processes, tmp_path, workers=2) as client:
        script_days(services, "stock_history_trade", {"hold": "gate"})
        retired = next(a for a, w in client.scheduler_info()["workers"].items()
                       if w["name"] == 1)
        (pid,) = client.run(os.getpid, workers=[retired]).values()
        ddf = vd.read_history("stock_history_trade", ["AAPL", "MSFT"], "20240102", "20240102",
                              config=pool_config(max_concurrent_requests=1))
        future = client.compute(ddf, workers=[retired], allow_other_workers=True)
        try:
            assert wait_for(lambda: in_flight(services)["in_flight"] == 1 and
                            pending_permits(client) == 1, timeout=WAIT)
            assert lease_owners(client) == [worker_ids(client)[retired]]
            if how == "retire_workers":
                client.retire_workers([retired])
            else:
                client.cluster.scale(1)
            assert wait_for(lambda: retired not in client.scheduler_info()["workers"],
                            timeout=WAIT)
            # Both partitions run on the other worker now, asking for the permit, while the
            # retired worker's process may still run its request: until it is gone, or its
            # request ended, its permit stays its own.
            assert wait_for(lambda: in_flight(services)["peak"] > 1 or
                            pending_permits(client) == 2 or not process_alive(pid),
                            timeout=WAIT)
            assert in_flight(services)["peak"] == 1, (in_flight(services), permit_state(client))
        finally:
            services.let_go("gate")
        assert len(future.result(timeout=WAIT)) == 2 * 3
        assert in_flight(services)["peak"] == 1
        assert wait_for(lambda: leases(client) == {}, timeout=WAIT)
    vd.close_clients()


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_a_rate_limit_error_arrives_with_its_retry_hint(on_cluster, services):
    services.script("GetStockHistoryTrade",
                    [{"status": 8, "message": "slow down", "retry_after_ms": 1500}])
    ddf = vd.read_history("stock_history_trade", "AAPL", "20240102", "20240102",
                          config=pool_config(retry_max_attempts=1))
    with pytest.raises(velqor.RateLimitError, match="slow down") as info:
        ddf.compute()
    assert info.value.retry_after == 1.5


# --- credentials -------------------------------------------------------------------------------

SECRETS = [b"explicit-key-90ab7e", b"login@example.org", b"pw-2c81d4aa"]
EXPLICIT = {"api key": lambda: velqor.Credentials.from_api_key("explicit-key-90ab7e"),
            "e-mail and password": lambda: velqor.Credentials("login@example.org", "pw-2c81d4aa"),
            "api key and e-mail": lambda: velqor.Credentials.from_api_key_with_email(
                "login@example.org", "explicit-key-90ab7e")}


def secrets_of(form):
    return {"api key": [SECRETS[0]], "e-mail and password": SECRETS[1:],
            "api key and e-mail": [SECRETS[0]]}[form]


def test_no_secret_is_in_the_pickled_graph(on_tls_cluster, services):
    for credentials in [make() for make in EXPLICIT.values()] + [vd.CredentialsSource.env(),
                                                                 None]:
        ddf = vd.read_history("stock_history_trade", "AAPL", "20240102", "20240105",
                              config=pool_config(), credentials=credentials)
        graph = cloudpickle.dumps(dict(ddf.__dask_graph__()))
        assert b"_ReadPartition" in graph  # the partitions' function is there to search
        for secret in SECRETS + [WORKER_KEY.encode()]:
            assert secret not in graph, secret


@pytest.mark.parametrize("form", sorted(EXPLICIT))
def test_no_method_gives_back_the_secret_and_a_credentials_does_not_pickle(form):
    credentials = EXPLICIT[form]()
    with pytest.raises(TypeError):
        pickle.dumps(credentials)
    transfer = credentials._transfer()
    for obj in (credentials, transfer):
        for name in dir(obj):
            if name in ("__reduce__", "__reduce_ex__") and obj is transfer:
                continue  # its pickled form is what makes the credentials again
            try:
                value = getattr(obj, name)
                value = value() if callable(value) else value
            except Exception:  # needs arguments, or refuses
                continue
            shown = repr(value).encode() + (value if isinstance(value, bytes) else b"")
            for secret in secrets_of(form):
                assert secret not in shown, (name, value)
    # The transfer form makes the same credentials again, an ordinary Credentials.
    again = pickle.loads(pickle.dumps(transfer))
    assert type(again) is velqor.Credentials
    with pytest.raises(TypeError):
        pickle.dumps(again)


@pytest.mark.parametrize("pull", ["read_history", "write_history"])
@pytest.mark.parametrize("form", sorted(EXPLICIT))
def test_an_explicit_credentials_is_refused_on_a_cluster_without_encryption(
        on_cluster, services, tmp_path, pull, form):
    root = tmp_path / "out"
    with pytest.raises(velqor.InvalidParameterError) as info:
        if pull == "read_history":
            vd.read_history("stock_history_trade", "AAPL", "20240102", "20240105",
                            config=pool_config(), credentials=EXPLICIT[form]())
        else:
            vd.write_history(root, "stock_history_trade", "AAPL", "20240102", "20240105",
                             config=pool_config(), credentials=EXPLICIT[form]())
    assert "CredentialsSource" in str(info.value) and "Security" in str(info.value)
    # Nothing was sent or scheduled: no request, no task, no plugin that carries credentials.
    assert services.requests() == []
    assert on_cluster.run_on_scheduler(lambda dask_scheduler: (
        len(dask_scheduler.tasks),
        [n for n in dask_scheduler.worker_plugins if n.startswith("velqor-credentials-")])) == \
        (0, [])


def credentials_on_workers(client):
    return client.run(lambda: sorted(vd._INSTALLED))


def credentials_plugins(client):
    return client.run_on_scheduler(lambda dask_scheduler: sorted(
        n for n in dask_scheduler.worker_plugins if n.startswith("velqor-credentials-")))


@pytest.mark.parametrize("form", sorted(EXPLICIT))
def test_worker_processes_log_in_with_an_explicit_credentials_over_tls(on_tls_cluster,
                                                                       services, form):
    script_days(services, "stock_history_trade")
    credentials = EXPLICIT[form]()
    before = len(kaevel_bodies(services))
    symbols = ["AAPL", "MSFT", "NVDA"]
    ddf = vd.read_history("stock_history_trade", symbols, "20240102", "20240105",
                          config=pool_config(), credentials=credentials)
    frame = ddf.compute()
    logins = kaevel_bodies(services)[before:]
    same_frame(frame, local_frame(credentials, symbols))
    # The workers' own QUORVIN_API_KEY stays unused: they logged in with what this process holds.
    assert logins
    for body in logins:
        assert all(secret.decode() in body for secret in secrets_of(form)), body
        assert WORKER_KEY not in body
    # The frame may be computed again while its Client lives; close_clients() takes the
    # credentials back from the workers and the scheduler at once.
    assert len(credentials_plugins(on_tls_cluster)) == 1
    assert all(credentials_on_workers(on_tls_cluster).values())
    vd.close_clients()
    assert credentials_plugins(on_tls_cluster) == []
    assert not any(credentials_on_workers(on_tls_cluster).values())
    with pytest.raises(velqor.InvalidParameterError, match="no explicit velqor.Credentials"):
        ddf.compute()


@contextlib.contextmanager
def unanswered(client, handler, took_effect=False):
    """The cluster's scheduler (in this process) leaves requests of `handler` unanswered until
    `release` is set or the block ends, before it acts on them (`took_effect`: after): how many
    arrived and how many were answered once let go, and `release`."""
    scheduler = client.cluster.scheduler
    original, release = scheduler.handlers[handler], threading.Event()
    calls = {"arrived": 0, "answered": 0}

    async def held(**kwargs):
        calls["arrived"] += 1
        if took_effect:
            result = original(**kwargs)
            result = await result if inspect.isawaitable(result) else result
        while not release.is_set():
            await asyncio.sleep(0.02)
        if not took_effect:
            result = original(**kwargs)
            result = await result if inspect.isawaitable(result) else result
        calls["answered"] += 1
        return result

    if inspect.signature(original).parameters.get("comm") is not None:
        async def stalled(comm, **kwargs):
            return await held(comm=comm, **kwargs)
    else:
        stalled = held
    scheduler.handlers[handler] = stalled
    try:
        yield calls, release
    finally:
        release.set()
        scheduler.handlers[handler] = original
        assert wait_for(lambda: calls["answered"] == calls["arrived"], timeout=WAIT)


@pytest.mark.parametrize("handler", ["broadcast", "register_scheduler_plugin",
                                     "register_worker_plugin"])
def test_a_scheduler_that_does_not_answer_the_driver_is_given_up_at_its_bound(on_tls_cluster,
                                                                              services, handler):
    # Each request the driver makes before anything is scheduled (the workers' processes and
    # addresses, the two plugins): one left unanswered raises at distributed's connect bound
    # instead of holding read_history for good.
    address = on_tls_cluster.scheduler.address
    outcome = {}

    def pull():
        try:
            with on_tls_cluster.as_current():  # a Client is current in the thread that sets it
                    vd.read_history("stock_history_trade", "AAPL", "20240102", "20240105",
                                config=pool_config(), credentials=EXPLICIT["api key"]())
            outcome["raised"] = None
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            outcome["raised"] = e

    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}), \
            unanswered(on_tls_cluster, handler) as (calls, _):
        thread = threading.Thread(target=pull)
        thread.start()
        thread.join(WAIT)
        still_waiting = thread.is_alive()
    thread.join()
    assert not still_waiting, f"read_history still waited for the scheduler's {handler}"
    assert calls["arrived"] >= 1
    e = outcome["raised"]
    assert isinstance(e, velqor.NetworkError), repr(e)
    assert str(e).startswith(f"the dask scheduler {address} did not answer velqor.dask's "), e
    assert str(e).endswith(" in 2 s (distributed.comm.timeouts.connect): check that it runs and "
                           "that this process reaches it, or give it longer with that setting"), e
    assert services.requests() == []
    # A registration answered after the driver gave it up is taken back all the same.
    vd.close_clients()
    assert credentials_plugins(on_tls_cluster) == []
    assert not any(credentials_on_workers(on_tls_cluster).values())


def test_credentials_the_scheduler_does_not_take_back_in_time_are_taken_back_later(
        on_tls_cluster, services, caplog):
    script_days(services, "stock_history_trade")
    vd.read_history("stock_history_trade", "AAPL", "20240102", "20240105", config=pool_config(),
                    credentials=EXPLICIT["api key"]())
    (name,) = credentials_plugins(on_tls_cluster)
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}), \
            caplog.at_level(logging.WARNING, logger="velqor.dask"), \
            unanswered(on_tls_cluster, "unregister_worker_plugin") as (calls, _):
        closing = threading.Thread(target=vd.close_clients)
        closing.start()
        closing.join(WAIT)  # returns at the bound, the plugin still listed
        still_waiting = closing.is_alive()
        assert calls["arrived"] == 1
    closing.join()
    assert not still_waiting, "close_clients() still waited for the scheduler"
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.dask"]
    assert len(warned) == 1 and warned[0].startswith(
        f"velqor.dask could not take its credentials plugin {name} back from the workers (the "
        f"dask scheduler {on_tls_cluster.scheduler.address} did not answer"), warned
    assert warned[0].endswith("close_clients() tries again"), warned
    # Answered after the bound (removed then); the next close_clients() finds it gone.
    vd.close_clients()
    assert credentials_plugins(on_tls_cluster) == []
    assert not any(credentials_on_workers(on_tls_cluster).values())


def test_a_backfill_with_an_explicit_credentials_takes_it_back_as_it_ends(on_tls_cluster,
                                                                          services, tmp_path):
    script_days(services, "stock_history_trade")
    credentials = EXPLICIT["api key"]()
    done = vd.write_history(tmp_path / "t", "stock_history_trade", ["AAPL", "MSFT"], "20240102",
                            "20240103", config=pool_config(), credentials=credentials)
    assert done["written"] == 4
    # At once, before write_history returned: nothing waits for a collection.
    assert credentials_plugins(on_tls_cluster) == []
    assert not any(credentials_on_workers(on_tls_cluster).values())


async def open_comm(address, connection_args):
    comm = await distributed.comm.connect(address, timeout=5, **connection_args)
    await comm.close()


def test_another_client_of_the_scheduler_gets_no_explicit_secret(on_tls_cluster, services,
                                                                 tmp_path):
    """A second client with only the scheduler's address cannot reach it, in either protocol;
    and what the scheduler keeps of tasks holds no secret."""
    script_days(services, "stock_history_trade", {"hold": "gate"})
    credentials = EXPLICIT["e-mail and password"]()
    ddf = vd.read_history("stock_history_trade", ["AAPL", "MSFT"], "20240102", "20240103",
                          config=pool_config(), credentials=credentials)
    future = on_tls_cluster.compute(ddf)
    try:
        assert wait_for(lambda: in_flight(services)["in_flight"] == POOL, timeout=WAIT)
        address = on_tls_cluster.scheduler.address
        # At the comm a Client opens, not through a Client: one whose constructor fails keeps
        # its loop thread, and its finalizer then waits 10 s for a close that never ends, in
        # whichever thread the collector runs it (a new Client's loop thread among them).
        plain = distributed.security.Security().get_connection_args("client")
        for attempt in (address, address.replace("tls://", "tcp://")):
            with pytest.raises((OSError, TypeError, ValueError)):
                asyncio.run(open_comm(attempt, plain))
        # The same call with the cluster's certificates reaches it.
        asyncio.run(open_comm(address, on_tls_cluster.security.get_connection_args("client")))
        state = on_tls_cluster.run_on_scheduler(lambda dask_scheduler: cloudpickle.dumps(
            [(key, ts.run_spec) for key, ts in dask_scheduler.tasks.items()]))
        assert b"_ReadPartition" in state
        for secret in SECRETS:
            assert secret not in state, secret
    finally:
        services.let_go("gate")
    assert len(future.result(timeout=WAIT)) == 2 * 2 * 3


def test_the_credentials_go_when_the_client_that_sent_them_goes(tls_cluster, services):
    """A second Client of this process, with the cluster's certificates, closed while its frame
    lives: the scheduler's plugin removes what it sent."""
    with distributed.Client(tls_cluster.scheduler.address, security=tls_cluster.security,
                            timeout=WAIT, set_as_default=False) as other:
        with dask.config.set(scheduler=other.get):
            ddf = vd.read_history("stock_history_trade", "AAPL", "20240102", "20240102",
                                  config=pool_config(), credentials=EXPLICIT["api key"]())
        assert len(credentials_plugins(tls_cluster)) == 1
        assert all(credentials_on_workers(tls_cluster).values())
    assert wait_for(lambda: credentials_plugins(tls_cluster) == [], timeout=WAIT)
    assert wait_for(lambda: not any(credentials_on_workers(tls_cluster).values()), timeout=WAIT)
    del ddf


# --- arguments -------------------------------------------------------------------------------

BAD = [
    ("stock_history_trade", {"venue": "nqb", "colour": "red"}),
    ("stock_history_trade", {"timeout_ms": -5}),
    ("stock_history_trade", {"venue": 5}),
    ("option_history_greeks_all", {"strike": "450", "right": "call"}),
    ("option_history_greeks_all", {"expiration": "20250117", "strike": "450",
                                   "right": "sideways"}),
    ("option_history_greeks_all", {"expiration": "20250117", "strike": "450", "right": "call",
                                   "annual_dividend": "much"}),
]


def single_call_error(endpoint, params):
    with velqor.Client(api_key="k", config=pool_config()) as c:
        with pytest.raises(Exception) as info:
            getattr(c.market_data, endpoint)("AAPL", date="20240102", **params)
    return info.value


@pytest.mark.parametrize("endpoint, params", BAD)
def test_a_bad_argument_raises_the_single_calls_error_before_anything_is_scheduled(
        on_cluster, services, tmp_path, endpoint, params):
    want = single_call_error(endpoint, params)
    assert services.requests() == []  # the single call sent nothing either
    for pull in ("read_history", "write_history"):
        with pytest.raises(type(want)) as info:
            if pull == "read_history":
                vd.read_history(endpoint, "AAPL", "20240102", "20240105", config=pool_config(),
                                **params)
            else:
                vd.write_history(tmp_path / "out", endpoint, "AAPL", "20240102", "20240105",
                                 config=pool_config(), **params)
        assert str(info.value) == str(want), pull
        assert not (tmp_path / "out").exists()
    assert services.requests() == []
    assert on_cluster.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) == 0


@pytest.mark.parametrize("bad, error, message", [
    ({"date": "20240102"}, TypeError, "sets `date`"),
    ({"partition": "week"}, velqor.InvalidParameterError, "partition must be"),
])
def test_the_pulls_own_argument_errors_come_before_anything_is_scheduled(on_cluster, services,
                                                                        bad, error, message):
    with pytest.raises(error, match=message):
        vd.read_history("stock_history_trade", "AAPL", "20240102", "20240105",
                        config=pool_config(), **bad)
    assert services.requests() == []


# What every row-history endpoint requires besides its symbol and its dates.
REQUIRED = {"expiration": "20250117", "time_of_day": "10:00"}


@pytest.mark.parametrize("partition, parts", [("day", 4), ("month", 2)])
def test_every_row_history_endpoint_takes_its_dates_from_the_partitions(partition, parts):
    # The partitions' dates reach the method under their own names wherever they sit in its
    # signature (an option endpoint's after the contract's expiration), judged by the method's
    # own checks as each pull is built; nothing is sent.
    endpoints = vd._row_history_endpoints()
    assert len(endpoints) == 31
    refused = {}
    with dask.config.set(scheduler="threads"):
        for endpoint, signature in sorted(endpoints.items()):
            params = {k: v for k, v in REQUIRED.items() if k in signature.parameters}
            try:
                ddf = vd.read_history(endpoint, "AAPL", "20240130", "20240202",
                                      partition=partition, **params)
            except Exception as e:  # noqa: BLE001 - every refusal is reported below
                refused[endpoint] = f"{type(e).__name__}: {e}"
                continue
            assert ddf.npartitions == parts, endpoint
    assert refused == {}


@pytest.mark.parametrize("filesystem", ["memory", object()], ids=["str", "object"])
def test_a_filesystem_of_neither_kind_is_refused_before_the_root_is_made(services, tmp_path,
                                                                         filesystem):
    root = tmp_path / "out"
    with pytest.raises(TypeError, match="filesystem must be a pyarrow.fs.FileSystem, an fsspec"):
        vd.write_history(root, "stock_history_trade", "AAPL", "20240102", "20240105",
                         config=pool_config(), filesystem=filesystem)
    assert not root.exists()
    assert services.requests() == []


@pytest.mark.parametrize("scheduler", ["cluster", "threads"])
@pytest.mark.parametrize("retries, error, message", [
    (-1, velqor.InvalidParameterError, "retries must be 0 or more, got -1"),
    (True, TypeError, "retries must be an int or None, not bool"),
    (1.5, TypeError, "retries must be an int or None, not float"),
    ("3", TypeError, "retries must be an int or None, not str"),
])
def test_a_bad_retries_is_refused_before_the_root_is_made(request, services, tmp_path,
                                                          scheduler, retries, error, message):
    if scheduler == "cluster":
        request.getfixturevalue("on_cluster")
    root = tmp_path / "out"
    with pytest.raises(error, match=message):
        vd.write_history(root, "stock_history_trade", "AAPL", "20240102", "20240105",
                         config=pool_config(), retries=retries)
    assert not root.exists()
    assert services.requests() == []


# --- the partitioned dataset ---------------------------------------------------------------

DRIVER = r"""
import os, sys, dask, velqor, velqor.dask as vd
config = velqor.Config.production()
config.max_concurrent_requests = 10
config.bulk_fetch = "off"  # one request a partition
dask.config.set(num_workers=10)  # every partition's request at once, on dask's threads
vd.write_history(sys.argv[1], "stock_history_trade", ["AAPL", "MSFT"], "20240101", "20240105",
                 config=config, credentials=velqor.Credentials.from_api_key("k"))
print("finished")
"""


def dataset_files(root):
    return sorted(str(p.relative_to(root)) for p in pathlib.Path(root).rglob("*") if p.is_file())


def read_all(root):
    """The dataset as each reader gives it, sorted, with `date` as text."""
    import duckdb
    import polars
    import pyarrow.dataset as ds

    def norm(frame):
        frame = frame[["symbol", "date", "ms_of_day", "sequence", "size", "price"]].copy()
        frame["symbol"] = frame["symbol"].astype(str)
        frame["date"] = frame["date"].astype(str)
        for c in ("ms_of_day", "sequence", "size"):
            frame[c] = frame[c].astype("int64")
        return frame.sort_values(["symbol", "date", "ms_of_day"]).reset_index(drop=True)

    glob_path = os.path.join(root, "**", "*.parquet")
    return {
        "pyarrow": norm(ds.dataset(root, partitioning="hive").to_table().to_pandas()),
        "polars": norm(polars.scan_parquet(glob_path, hive_partitioning=True).collect()
                       .to_pandas()),
        "duckdb": norm(duckdb.sql(f"select * from read_parquet('{glob_path}', "
                                  "hive_partitioning=true)").df()),
        "dask": norm(dask.dataframe.read_parquet(root).compute()),
    }


def test_a_backfill_stopped_midway_is_completed_requesting_only_what_is_missing(
        on_cluster, services, tmp_path):
    method, table = TABLES["stock_history_trade"]
    # MSFT's requests never end: the driver is killed while they wait.
    services.script(method, [{"hold": "never"}], match="MSFT")
    services.script(method, [{"table": table, "window": True}])
    root = tmp_path / "trades"
    driver = subprocess.Popen([sys.executable, "-c", DRIVER, str(root)], cwd=ROOT_DIR,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
                                       **services.env),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        aapl = ["_velqor_empty/symbol=AAPL/date=2024-01-01"] + [
            f"symbol=AAPL/date={d // 10000}-{d // 100 % 100:02}-{d % 100:02}/part-0.parquet"
            for d in DAYS]
        assert wait_for(lambda: driver.poll() is not None or (
            set(aapl) <= set(dataset_files(root)) and in_flight(services)["in_flight"] == 5),
            timeout=WAIT)
        assert driver.poll() is None, driver.communicate()
    finally:
        driver.kill()
        out, err = driver.communicate(timeout=WAIT)
    assert b"finished" not in out, err
    # A crash in the middle of a write can leave a hidden temporary file, which readers skip.
    stale = root / "symbol=MSFT" / "date=2024-01-02" / ".part-0.parquet.0123abcd.tmp"
    stale.parent.mkdir(parents=True)
    stale.write_bytes(b"half a file")
    first_files = dataset_files(root)
    before = {f: (root / f).read_bytes() for f in first_files if not f.endswith(".tmp")}

    services.dravoq.json_command({"cmd": "reset"})
    services.login_reply()
    script_days(services, "stock_history_trade")
    done = vd.write_history(root, "stock_history_trade", ["AAPL", "MSFT"], "20240101",
                            "20240105", config=pool_config())
    asked = sorted(bytes.fromhex(r["body"]) for r in services.requests(method))
    assert len(asked) == 5 and all(b"MSFT" in body for body in asked), asked
    assert done == {"requested": 5, "written": 4, "empty": 1, "rows": 12, "already_done": 5}
    assert {f: (root / f).read_bytes() for f in before} == before  # whole files kept as they were
    assert not stale.exists()
    assert not [f for f in dataset_files(root) if f.endswith(".tmp")]

    # The same as a clean run's, file by file, and every reader gives the same rows.
    clean = tmp_path / "clean"
    vd.write_history(clean, "stock_history_trade", ["AAPL", "MSFT"], "20240101", "20240105",
                     config=pool_config())
    assert dataset_files(clean) == dataset_files(root)
    for f in dataset_files(root):
        if f.endswith(".parquet"):
            assert pq.read_table(root / f).equals(pq.read_table(clean / f)), f
            # A stock endpoint's files carry no option contract either.
            assert not CONTRACT & set(pq.read_schema(root / f).names), f
    readers = read_all(str(root))
    assert len(readers["pyarrow"]) == 2 * len(DAYS) * 3
    for name, frame in readers.items():
        pd.testing.assert_frame_equal(frame, readers["pyarrow"], obj=name)
    assert set(readers["pyarrow"]["date"]) == {"2024-01-02", "2024-01-03", "2024-01-04",
                                              "2024-01-05"}
    # A rerun of a finished backfill asks for nothing.
    again = vd.write_history(root, "stock_history_trade", ["AAPL", "MSFT"], "20240101",
                             "20240105", config=pool_config())
    assert again["requested"] == 0 and len(services.requests(method)) == 5 + 10


def foreign_parquet(table=None):
    sink = pyarrow.BufferOutputStream()
    pq.write_table(table if table is not None else pyarrow.table({"x": [1, 2, 3]}), sink)
    return sink.getvalue().to_pybytes()


def test_a_rerun_fetches_again_each_partition_whose_file_is_not_whole(on_cluster, services,
                                                                      tmp_path):
    # A file at a partition's name counts as done only with a Parquet file's magic at both ends
    # and a footer that parses, of the dataset's own columns: anything else would keep the
    # dataset from opening for good, or leave the partition's rows out of every read.
    method = script_days(services, "stock_history_trade")
    root = tmp_path / "trades"
    symbols = ["AAPL", "MSFT"]
    first = vd.write_history(root, "stock_history_trade", symbols, "20240102", "20240105",
                             config=pool_config())
    assert first["written"] == 2 * len(DAYS)
    files = [f for f in dataset_files(root) if f.endswith(".parquet")]
    whole = {f: (root / f).read_bytes() for f in files}
    sample = whole[files[0]]
    footer = int.from_bytes(sample[-8:-4], "little")
    damage = [
        b"",  # empty
        sample[:len(sample) // 2],  # cut
        b"date,price\n2024-01-03,1.0\n",  # another program's bytes
        # The magic at both ends, the footer's bytes garbled.
        sample[:-8 - footer] + b"\xff" * footer + sample[-8:],
        # A whole Parquet file of another table: the dataset would open and leave its rows out.
        foreign_parquet(),
        # The dataset's own columns, one of them of another type.
        foreign_parquet(pq.read_table(pyarrow.BufferReader(sample)).cast(
            pq.read_schema(pyarrow.BufferReader(sample)).set(
                0, pyarrow.field(pq.read_schema(pyarrow.BufferReader(sample)).names[0],
                                 pyarrow.string())))),
    ]
    damaged, kept = files[:len(damage)], files[len(damage):]
    for f, data in zip(damaged, damage):
        (root / f).write_bytes(data)
    asked = len(services.requests(method))
    again = vd.write_history(root, "stock_history_trade", symbols, "20240102", "20240105",
                             config=pool_config())
    assert again == {"requested": len(damaged), "written": len(damaged), "empty": 0,
                     "rows": 3 * len(damaged), "already_done": len(files) - len(damaged)}
    assert len(services.requests(method)) == asked + len(damaged)
    assert {f: (root / f).read_bytes() for f in kept} == {f: whole[f] for f in kept}
    for f in damaged:
        assert pq.read_table(root / f).equals(pq.read_table(pyarrow.BufferReader(whole[f]))), f
    assert pq.read_table(root).num_rows == 3 * len(files)


def with_page_byte_flipped(data):
    """A Parquet file's bytes with one bit flipped in its first column's last page (the last byte
    of that column chunk, inside the page's data), its footer as it was."""
    chunk = pq.read_metadata(pyarrow.BufferReader(data)).row_group(0).column(0)
    at = chunk.data_page_offset + chunk.total_compressed_size - 1
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def test_a_rerun_fetches_again_a_partition_whose_page_is_damaged_under_a_sound_footer(
        on_cluster, services, tmp_path):
    # Each page of a partition's file carries its checksum: a bit flipped inside one, the footer
    # sound, is a file to fetch again. A file written before pages had checksums (as pyarrow
    # writes it, of the dataset's columns) still counts whole by its footer, as it always did.
    method = script_days(services, "stock_history_trade")
    root = tmp_path / "trades"
    first = vd.write_history(root, "stock_history_trade", ["AAPL"], "20240102", "20240105",
                             config=pool_config())
    assert first["written"] == len(DAYS)
    files = [f for f in dataset_files(root) if f.endswith(".parquet")]
    whole = {f: (root / f).read_bytes() for f in files}
    damaged, older, kept = files[0], files[1], files[2:]
    (root / damaged).write_bytes(with_page_byte_flipped(whole[damaged]))
    sink = pyarrow.BufferOutputStream()
    table = pq.read_table(pyarrow.BufferReader(whole[older]))
    pq.write_table(table.replace_schema_metadata(None), sink)
    unchecked = with_page_byte_flipped(sink.getvalue().to_pybytes())
    (root / older).write_bytes(unchecked)
    asked = len(services.requests(method))
    again = vd.write_history(root, "stock_history_trade", ["AAPL"], "20240102", "20240105",
                             config=pool_config())
    assert again == {"requested": 1, "written": 1, "empty": 0, "rows": 3,
                     "already_done": len(files) - 1}
    assert len(services.requests(method)) == asked + 1
    assert pq.read_table(root / damaged).equals(pq.read_table(pyarrow.BufferReader(
        whole[damaged])))
    assert (root / older).read_bytes() == unchecked
    assert {f: (root / f).read_bytes() for f in kept} == {f: whole[f] for f in kept}
    shutil.rmtree(root)


def with_count_lowered(data, count):
    """A partition's Parquet file (of 3 rows) with one bit flipped in its footer so that `count`
    ("row group": its row group's rows; "file": the file's rows) says 2 and every other count
    still 3: what no page's checksum covers."""
    footer_at = len(data) - 8 - int.from_bytes(data[-8:-4], "little")

    def counts(m):
        return {"file": m.num_rows, "row group": m.row_group(0).num_rows,
                "columns": {m.row_group(0).column(c).num_values for c in range(m.num_columns)}}
    assert counts(pq.read_metadata(pyarrow.BufferReader(data))) == {
        "file": 3, "row group": 3, "columns": {3}}
    for at in range(footer_at, len(data) - 8):
        if data[at] != 6:  # 3, as the footer's compact encoding writes it
            continue
        flipped = data[:at] + b"\x04" + data[at + 1:]  # 2
        try:
            got = counts(pq.read_metadata(pyarrow.BufferReader(flipped)))
        except (OSError, ValueError, pyarrow.ArrowException):
            continue
        if got == {"file": 3, "row group": 3, "columns": {3}, count: 2}:
            return flipped
    raise AssertionError(f"no flip gives the {count}'s rows alone as 2")


@pytest.mark.parametrize("count", ["row group", "file"])
def test_a_rerun_fetches_again_a_partition_whose_footer_miscounts_its_rows(
        on_cluster, services, tmp_path, count):
    # The rows a footer gives a row group, or the file, are covered by no page's checksum: a
    # bit flipped there, every page sound, drops rows from every read (a row group read as
    # fewer rows than its pages hold) or miscounts the dataset, and is a file to fetch again.
    method = script_days(services, "stock_history_trade")
    root = tmp_path / "trades"
    first = vd.write_history(root, "stock_history_trade", ["AAPL"], "20240102", "20240105",
                             config=pool_config())
    assert first["written"] == len(DAYS)
    files = [f for f in dataset_files(root) if f.endswith(".parquet")]
    whole = {f: (root / f).read_bytes() for f in files}
    damaged, kept = files[0], files[1:]
    (root / damaged).write_bytes(with_count_lowered(whole[damaged], count))
    if count == "row group":
        assert pq.read_table(root / damaged).num_rows == 2, "the flip loses a row from reads"
    asked = len(services.requests(method))
    again = vd.write_history(root, "stock_history_trade", ["AAPL"], "20240102", "20240105",
                             config=pool_config())
    assert again == {"requested": 1, "written": 1, "empty": 0, "rows": 3,
                     "already_done": len(files) - 1}
    assert len(services.requests(method)) == asked + 1
    assert (root / damaged).read_bytes() == whole[damaged] or pq.read_table(
        root / damaged).equals(pq.read_table(pyarrow.BufferReader(whole[damaged])))
    assert {f: (root / f).read_bytes() for f in kept} == {f: whole[f] for f in kept}
    shutil.rmtree(root)


# A backfill in a process of its own on dask's threads, to the directory of its first argument,
# on the local file system or through fsspec's (its second argument); past `limit` bytes a file
# does not grow, as on a full disk: the write fails (EFBIG) or, `killed`, the process is killed at
# once in the middle of the write (SIGXFSZ), as by a crash, with nothing of its own run after.
BACKFILL = r"""
import resource, signal, sys, dask, velqor, velqor.dask as vd
root, through, limit, way = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
kw = {}
if through == "fsspec":
    import fsspec
    kw["filesystem"] = fsspec.filesystem("file")
config = velqor.Config.production()
config.max_concurrent_requests = 2
if limit:
    # Python ignores SIGXFSZ unless told otherwise; its default action kills the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN if way == "fails" else signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    done = vd.write_history(root, "stock_history_trade", ["AAPL", "MSFT"], "20240102", "20240103",
                            config=config, credentials=velqor.Credentials.from_api_key("k"),
                            **kw)
    print("done", done["written"])
except Exception as e:
    print("failed", type(e).__name__, e)
"""


def backfill(services, root, through, limit=0, way="fails", env=None):
    """The backfill's process: its exit code and the last line it printed."""
    run = subprocess.run([sys.executable, "-c", BACKFILL, str(root), through, str(limit), way],
                         env=child_env({**services.env, "PYTHONDONTWRITEBYTECODE": "1",
                                        **(env or {})}),
                         capture_output=True, text=True, timeout=WAIT)
    return run.returncode, (run.stdout.strip().splitlines() or [run.stderr])[-1]


@pytest.mark.parametrize("way, ended", [("fails", "failed"), ("killed", -signal.SIGXFSZ)])
@pytest.mark.parametrize("through", ["local", "fsspec"])
def test_a_write_stopped_midway_leaves_no_file_under_its_name_and_is_asked_again(
        services, tmp_path, through, way, ended):
    method = script_days(services, "stock_history_trade")
    root = tmp_path / "t"
    # Each file is a few kilobytes: 600 bytes stop every one in its middle.
    code, last = backfill(services, root, through, limit=600, way=way)
    assert (code if way == "killed" else last.split()[0]) == ended, (code, last)
    assert [f for f in dataset_files(root) if f.endswith(".parquet")] == []
    asked = len(services.requests(method))
    assert backfill(services, root, through) == (0, "done 4")
    assert len(services.requests(method)) == asked + 4  # every partition asked again
    assert len(dataset_files(root)) == 4  # no temporary file left either
    for f in dataset_files(root):
        assert pq.read_table(root / f).num_rows == 3, f


def test_each_file_is_on_the_disk_before_its_name_and_its_folder_after(services, tmp_path):
    script_days(services, "stock_history_trade")
    root, log = tmp_path / "t", tmp_path / "sync.log"
    assert backfill(services, root, "local", env=with_sync_log({}, log)) == (0, "done 4")
    files = [root / f for f in dataset_files(root)]
    assert len(files) == 4
    assert_synced_before_named(log, files)


def test_import_velqor_alone_imports_no_dask():
    code = ("import sys, velqor; assert 'dask' not in sys.modules and 'velqor.dask' not in "
            "sys.modules, sorted(m for m in sys.modules if 'dask' in m)\n"
            "from velqor import dask as d; import velqor.dask\n"
            "assert d is sys.modules['velqor.dask'] and velqor.dask is d and "
            "'dask.dataframe' in sys.modules\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                         timeout=WAIT)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("endpoint, method", [("stock_history_trade", "GetStockHistoryTrade"),
                                              ("stock_history_eod", "GetStockHistoryEod")])
def test_month_partitions_ask_each_month_of_the_range_once(services, tmp_path, endpoint,
                                                           method):
    # Rows on both sides of a month's end; each month is one request of its part of the range.
    services.script(method, [{"table": {
        "headers": ["ms_of_day", "sequence", "size", "price", "date"] if endpoint ==
        "stock_history_trade" else ["created", "open", "high", "low", "close", "volume", "date"],
        "rows": [[34_200_000, 1, 100, price(185), d] if endpoint == "stock_history_trade" else
                 [57_600_000, price(185), price(186), price(184), price(185.5), 1000, d]
                 for d in (20240130, 20240131, 20240201, 20240202)]}, "window": True}])
    with dask.config.set(scheduler="threads"):
        config = pool_config(bulk_fetch="off")
        ddf = vd.read_history(endpoint, "AAPL", "20240130", "20240202", partition="month",
                              config=config, credentials=velqor.Credentials.from_api_key("k"))
        assert ddf.npartitions == 2
        parts = [list(ddf.get_partition(i).compute()["date"]) for i in range(2)]
        assert parts == [[20240130, 20240131], [20240201, 20240202]]
        bodies = [bytes.fromhex(r["body"]) for r in services.requests(method)]
        assert len(bodies) == 2
        assert sorted((b"20240130" in b, b"20240131" in b, b"20240201" in b) for b in bodies) \
            == [(False, False, True), (True, True, False)]
        done = vd.write_history(tmp_path / "m", endpoint, "AAPL", "20240130", "20240202",
                                partition="month", config=config,
                                credentials=velqor.Credentials.from_api_key("k"))
    assert done["written"] == 2
    assert dataset_files(tmp_path / "m") == ["symbol=AAPL/month=2024-01/part-0.parquet",
                                             "symbol=AAPL/month=2024-02/part-0.parquet"]


def test_a_backfill_into_another_filesystem_writes_whole_objects_and_resumes(services):
    # Partitioned date first, as partition_by asks.
    fsspec = pytest.importorskip("fsspec")
    import pyarrow.dataset as ds
    import pyarrow.fs as pafs

    method = script_days(services, "stock_history_trade")
    memory = fsspec.filesystem("memory")
    root = f"/velqor-test-{os.getpid()}"
    try:
        with dask.config.set(scheduler="threads"):
            args = (root, "stock_history_trade", "AAPL", "20240101", "20240103")
            kw = dict(config=pool_config(), filesystem=memory, partition_by=("date", "symbol"),
                      credentials=velqor.Credentials.from_api_key("k"))
            first = vd.write_history(*args, **kw)
            asked = len(services.requests(method))
            again = vd.write_history(*args, **kw)
        assert (first["written"], first["empty"], again["requested"]) == (2, 1, 0)
        assert len(services.requests(method)) == asked
        names = sorted(memory.find(root))
        assert names == [f"{root}/_velqor_empty/date=2024-01-01/symbol=AAPL",
                         f"{root}/date=2024-01-02/symbol=AAPL/part-0.parquet",
                         f"{root}/date=2024-01-03/symbol=AAPL/part-0.parquet"], names
        table = ds.dataset(root, partitioning="hive", filesystem=pafs.PyFileSystem(
            pafs.FSSpecHandler(memory))).to_table()
        assert table.num_rows == 2 * 3
        # An object's pages carry their checksums as a local file's do: a bit flipped inside one,
        # its footer sound, is an object fetched again.
        damaged = f"{root}/date=2024-01-02/symbol=AAPL/part-0.parquet"
        whole = memory.cat(damaged)
        memory.pipe(damaged, with_page_byte_flipped(whole))
        with dask.config.set(scheduler="threads"):
            third = vd.write_history(*args, **kw)
        assert third["requested"] == 1 and len(services.requests(method)) == asked + 1
        assert pq.read_table(pyarrow.BufferReader(memory.cat(damaged))).equals(
            pq.read_table(pyarrow.BufferReader(whole)))
    finally:
        memory.rm(root, recursive=True)
