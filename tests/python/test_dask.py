"""velqor.dask on a real distributed cluster of worker processes, against the fakes: the frame is
the single-process rows, the cluster never has more requests in flight than one client's pool,
no secret is in the graph, a lost worker changes nothing, the library's exceptions arrive whole,
and a backfill stopped in the middle is completed by requesting only what is missing."""

import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import velqor

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import cloudpickle  # noqa: E402
import pandas as pd  # noqa: E402

import velqor.dask as vd  # noqa: E402
from conftest import ROOT_DIR, Services, wait_for  # noqa: E402

WORKER_KEY = "dask-worker-key-5e1f0c77"  # QUORVIN_API_KEY of the workers only
POOL = 2
WORKERS, THREADS = 3, 2
DAYS = [20240102, 20240103, 20240104, 20240105]  # Monday 1 January has no rows
WAIT = 120  # every wait of these tests is bounded by this, generously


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
}
PARAMS = {"option_history_greeks_all": {"expiration": "20250117", "strike": "450",
                                        "right": "call"}}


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


@pytest.fixture(scope="module")
def cluster(fake_processes, tmp_path_factory):
    """A LocalCluster of worker processes whose environment points at the fakes, with the API
    key in it; its scratch space is removed with it."""
    kaevel, dravoq = fake_processes
    env = {k: v for k, v in Services(kaevel, dravoq).env.items()}
    env["QUORVIN_API_KEY"] = WORKER_KEY
    scratch = tmp_path_factory.mktemp("dask-scratch")
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    with dask.config.set({
            "temporary-directory": str(scratch),
            # A lost worker's permit comes back within seconds, not the default half minute.
            "distributed.scheduler.locks.lease-timeout": "4s",
            "distributed.scheduler.locks.lease-validation-interval": "500ms"}):
        # The nannies set the environment of every worker they start, a restarted one's too.
        with distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=THREADS,
                                      processes=True, dashboard_address=":0", env=env,
                                      local_directory=str(scratch), silence_logs=40) as lc, \
                distributed.Client(lc, timeout=WAIT) as client:
            client.wait_for_workers(WORKERS, timeout=WAIT)
            yield client
    vd.close_clients()


@pytest.fixture
def on_cluster(cluster, services):
    yield cluster
    # Nothing of a test's computation is left running for the next.
    assert wait_for(lambda: not any(cluster.processing().values()), timeout=WAIT)


def single_process_rows(services, endpoint, symbol, day):
    """What one client in this process gets for that symbol and day, as Arrow columns."""
    with velqor.Client(api_key="k", config=pool_config()) as c:
        try:
            rows = getattr(c.market_data, endpoint)(symbol, date=str(day),
                                                    **PARAMS.get(endpoint, {}))
        except velqor.NotFoundError:
            return None
        return rows.to_arrow()


def cells(series):
    return [None if pd.isna(v) else v for v in series]


@pytest.mark.parametrize("scheduler", ["cluster", "threads"])
@pytest.mark.parametrize("endpoint", sorted(TABLES))
def test_the_frame_is_the_single_process_rows_in_one_schema(on_cluster, services, endpoint,
                                                           scheduler):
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
    # One dtype per column, the meta's, which the tables gave without a call.
    assert list(frame.columns) == list(ddf._meta.columns)
    assert frame.dtypes.to_dict() == ddf._meta.dtypes.to_dict()
    assert len(frame) == 2 * len(DAYS) * 3
    for symbol in symbols:
        for day in [20240101] + DAYS:
            part = frame[(frame["symbol"] == symbol) & (frame["date"] == day)]
            single = single_process_rows(services, endpoint, symbol, day)
            if single is None:
                assert part.empty, (symbol, day)
                continue
            assert len(part) == single.num_rows > 0
            for name in ddf._meta.columns[1:]:
                want = (single.column(name).to_pylist() if name in single.column_names
                        else [None] * single.num_rows)
                assert cells(part[name]) == want, (symbol, day, name)


def in_flight(services):
    return services.dravoq.json_command({"cmd": "in_flight"})


def pending_permits(client):
    """The tasks waiting at the scheduler for a permit of velqor's semaphores."""
    def count(dask_scheduler):
        pending = dask_scheduler.extensions["semaphores"].metrics["pending"]
        return sum(n for name, n in pending.items() if name.startswith("velqor-requests-"))
    return client.run_on_scheduler(count)


def test_the_cluster_never_has_more_requests_in_flight_than_one_pool(on_cluster, services):
    # Six partitions, six worker threads, each worker's client a pool of two: without the
    # cluster's permits six requests are in flight at once.
    script_days(services, "stock_history_trade", {"hold": "gate"})
    ddf = vd.read_history("stock_history_trade", ["AAPL", "MSFT", "IBM"], "20240102",
                          "20240103", config=pool_config())
    future = on_cluster.compute(ddf)
    try:
        settled = wait_for(lambda: in_flight(services)["peak"] > POOL or (
            in_flight(services)["in_flight"] == POOL and pending_permits(on_cluster) == 4),
            timeout=WAIT)
        seen = in_flight(services)
        assert seen["peak"] <= POOL, seen
        assert settled, seen
    finally:
        services.let_go("gate")
    frame = future.result(timeout=WAIT)
    assert len(frame) == 3 * 2 * 3
    assert in_flight(services)["peak"] == POOL


@pytest.mark.parametrize("user, permits", [({"stockSubscription": 1}, 2),
                                            ({"stockSubscription": 0, "optionsSubscription": 3},
                                             8),
                                            ({}, 1)])
def test_without_max_concurrent_requests_the_permits_are_the_pool_of_the_tier(
        on_cluster, services, user, permits):
    services.login_reply(user=user)
    ddf = vd.read_history("stock_history_trade", "AAPL", "20240102", "20240105",
                          config=velqor.Config.production(),
                          credentials=velqor.Credentials.from_api_key(f"tier-{permits}"))
    leases = on_cluster.run_on_scheduler(
        lambda dask_scheduler: dict(dask_scheduler.extensions["semaphores"].max_leases))
    assert {n for name, n in leases.items() if name.startswith("velqor-requests-")
            and name.endswith(f"-{permits}")} == {permits}
    assert ddf.npartitions == 4


def test_no_secret_is_in_the_pickled_graph(on_cluster, services):
    secrets = [b"explicit-key-90ab7e", b"login@example.org", b"pw-2c81d4aa", WORKER_KEY.encode()]
    for credentials in (velqor.Credentials.from_api_key("explicit-key-90ab7e"),
                        velqor.Credentials("login@example.org", "pw-2c81d4aa"),
                        vd.CredentialsSource.env(), None):
        ddf = vd.read_history("stock_history_trade", "AAPL", "20240102", "20240105",
                              config=pool_config(), credentials=credentials)
        graph = cloudpickle.dumps(dict(ddf.__dask_graph__()))
        assert b"_ReadPartition" in graph  # the partitions' function is there to search
        for secret in secrets:
            assert secret not in graph, secret


SECRETS = [b"explicit-key-90ab7e", b"login@example.org", b"pw-2c81d4aa"]
EXPLICIT = {"api key": lambda: velqor.Credentials.from_api_key("explicit-key-90ab7e"),
            "e-mail and password": lambda: velqor.Credentials("login@example.org", "pw-2c81d4aa")}


def local_frame(credentials, symbols="AAPL"):
    with dask.config.set(scheduler="sync"):
        return vd.read_history("stock_history_trade", symbols, "20240102", "20240105",
                               config=pool_config(), credentials=credentials).compute()


def same_frame(got, want):
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


def kaevel_bodies(services):
    return [r["body"] for r in json.loads(services.kaevel.command("requests"))]


@pytest.mark.parametrize("form", sorted(EXPLICIT))
def test_nothing_sent_to_the_cluster_holds_a_secret(on_cluster, services, monkeypatch, form):
    """Every frame this process writes to the scheduler and the workers while a pull with an
    explicit Credentials is built and computed, the worker plugin's registration with it."""
    script_days(services, "stock_history_trade")
    sent = []
    to_frames = distributed.comm.tcp.to_frames

    async def recording(msg, **kw):
        frames = await to_frames(msg, **kw)
        sent.append(b"".join(bytes(f) for f in frames))
        return frames

    plugins = []
    register = distributed.Client.register_plugin

    def registering(self, plugin, *a, **kw):
        plugins.append(cloudpickle.dumps(plugin))
        return register(self, plugin, *a, **kw)

    monkeypatch.setattr(distributed.comm.tcp, "to_frames", recording)
    monkeypatch.setattr(distributed.Client, "register_plugin", registering)
    credentials = EXPLICIT[form]()
    with dask.config.set({"distributed.comm.compression": False}):
        ddf = vd.read_history("stock_history_trade", "AAPL", "20240102", "20240105",
                              config=pool_config(), credentials=credentials)
        frame = ddf.compute()
        # What the capture sees: a text given to a task arrives as it is.
        assert on_cluster.submit(len, "marker-6d1f20", pure=False).result(timeout=WAIT) == 13
    same_frame(frame, local_frame(credentials))
    wire = b"".join(sent)
    assert b"marker-6d1f20" in wire and b"_ReadPartition" in wire
    assert vd._register(credentials).token.encode() in wire
    assert plugins and b"_ClosesClients" in plugins[0]
    for secret in SECRETS:
        assert secret not in wire, secret
        assert not any(secret in p for p in plugins), secret


def test_worker_processes_log_in_with_the_explicit_credentials(on_cluster, services):
    script_days(services, "stock_history_trade")
    credentials = velqor.Credentials("login@example.org", "pw-2c81d4aa")
    before = len(kaevel_bodies(services))
    symbols = ["AAPL", "MSFT", "NVDA"]
    ddf = vd.read_history("stock_history_trade", symbols, "20240102", "20240105",
                          config=pool_config(), credentials=credentials)
    frame = ddf.compute()
    logins = kaevel_bodies(services)[before:]
    same_frame(frame, local_frame(credentials, symbols))
    # The workers' own QUORVIN_API_KEY stays unused: they logged in with the e-mail and password
    # that this process holds.
    assert logins
    assert all("login@example.org" in body and "pw-2c81d4aa" in body for body in logins), logins


def test_a_worker_started_after_the_pull_was_built_asks_for_its_credentials(on_cluster,
                                                                            services):
    script_days(services, "stock_history_trade")
    credentials = velqor.Credentials.from_api_key("explicit-key-90ab7e")
    ddf = vd.read_history("stock_history_trade", "AAPL", "20240102", "20240105",
                          config=pool_config(), credentials=credentials)
    # A worker process ended and started again by its nanny: a new process with a new key,
    # which nothing was sealed for when the pull was built.
    old = on_cluster.run(os.getpid)
    victim = sorted(old)[0]
    os.kill(old[victim], signal.SIGKILL)
    assert wait_for(lambda: victim not in on_cluster.scheduler_info()["workers"], timeout=WAIT)
    on_cluster.wait_for_workers(WORKERS, timeout=WAIT)
    fresh = [w for w, pid in on_cluster.run(os.getpid).items() if pid not in old.values()]
    assert len(fresh) == 1
    frame = on_cluster.compute(ddf, workers=fresh, allow_other_workers=False).result(
        timeout=WAIT)
    same_frame(frame, local_frame(credentials))
    assert on_cluster.run(lambda: bool(vd._clients), workers=fresh) == {fresh[0]: True}


def test_a_changed_box_is_refused_with_the_librarys_exception(on_cluster, services):
    script_days(services, "stock_history_trade")
    credentials = velqor.Credentials.from_api_key("explicit-key-90ab7e")
    ddf = vd.read_history("stock_history_trade", "AAPL", "20240102", "20240102",
                          config=pool_config(), credentials=credentials)
    token = vd._register(credentials).token
    # Each worker's box as it was sent, one bit of its ciphertext changed on the way.
    boxes = {}
    for address, key in on_cluster.run(vd._opening_key).items():
        box = bytearray(credentials._seal_for(key))
        box[-20] ^= 0x01
        boxes[address] = (token, key, bytes(box))
    on_cluster.run(vd._accept_boxes, boxes)
    try:
        with pytest.raises(velqor.InvalidParameterError, match="sealed credentials refused"):
            ddf.compute()
    finally:  # the boxes no task opened
        on_cluster.run(lambda: vd._BOXES.pop(token, None))
    assert services.requests() == []


def test_a_worker_killed_mid_run_changes_no_row(on_cluster, services):
    method = script_days(services, "stock_history_trade", {"hold": "gate"})
    # Permits for every worker thread: each worker has two requests in flight when one is killed.
    every = WORKERS * THREADS
    ddf = vd.read_history("stock_history_trade", ["AAPL", "MSFT"], "20240102", "20240105",
                          config=pool_config(max_concurrent_requests=every))
    future = on_cluster.compute(ddf)
    try:
        assert wait_for(lambda: in_flight(services)["in_flight"] == every, timeout=WAIT)
        busy = [w for w, keys in on_cluster.processing().items() if keys]
        pids = on_cluster.run(os.getpid, workers=busy[:1])
        os.kill(next(iter(pids.values())), signal.SIGKILL)
        assert wait_for(lambda: pids.keys() - set(on_cluster.scheduler_info()["workers"]),
                        timeout=WAIT)
    finally:
        services.let_go("gate")
    frame = future.result(timeout=WAIT)
    asked = len(services.requests(method))
    on_cluster.wait_for_workers(WORKERS, timeout=WAIT)  # the nanny has started another
    with dask.config.set(scheduler="sync"):
        whole = vd.read_history("stock_history_trade", ["AAPL", "MSFT"], "20240102", "20240105",
                                config=pool_config(),
                                credentials=velqor.Credentials.from_api_key("k")).compute()
    pd.testing.assert_frame_equal(frame.reset_index(drop=True), whole.reset_index(drop=True))
    # The killed worker's two partitions were asked again elsewhere.
    assert asked == 2 * 4 + THREADS


def test_a_rate_limit_error_arrives_with_its_retry_hint(on_cluster, services):
    services.script("GetStockHistoryTrade",
                    [{"status": 8, "message": "slow down", "retry_after_ms": 1500}])
    ddf = vd.read_history("stock_history_trade", "AAPL", "20240102", "20240102",
                          config=pool_config(retry_max_attempts=1))
    with pytest.raises(velqor.RateLimitError, match="slow down") as info:
        ddf.compute()
    assert info.value.retry_after == 1.5


@pytest.mark.parametrize("bad, error, message", [
    ({"venue": "nqb", "colour": "red"}, TypeError, "colour"),
    ({"date": "20240102"}, TypeError, "sets `date`"),
    ({"partition": "week"}, velqor.InvalidParameterError, "partition must be"),
])
def test_argument_errors_come_before_anything_is_scheduled(on_cluster, services, bad, error,
                                                           message):
    with pytest.raises(error, match=message):
        vd.read_history("stock_history_trade", "AAPL", "20240102", "20240105",
                        config=pool_config(), **bad)
    assert services.requests() == []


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
    # A crash in the middle of a write leaves a hidden temporary file, which readers skip.
    stale = root / "symbol=MSFT" / "date=2024-01-02" / ".part-0.0123abcd.tmp"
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
    import pyarrow.parquet as pq
    for f in dataset_files(root):
        if f.endswith(".parquet"):
            assert pq.read_table(root / f).equals(pq.read_table(clean / f)), f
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
    finally:
        memory.rm(root, recursive=True)
