"""velqor.dask beside other work of the same process: a scheduler that does not answer the
plugin's registration holds no other pool and is given up at its bound."""

import asyncio
import contextlib
import logging
import threading

import pytest

import velqor

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")

import velqor.dask as vd  # noqa: E402
from conftest import wait_for  # noqa: E402
from test_dask import WAIT, pool_config, script_days  # noqa: E402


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
def stalled_registration(scratch):
    """A cluster of worker threads of this process whose scheduler leaves a plugin's registration
    unanswered until `release` is set: its Client, how many registrations arrived and were
    answered, and `release`. Its files go to `scratch`."""
    release = threading.Event()
    calls = {"arrived": 0, "answered": 0}
    with dask.config.set({"temporary-directory": str(scratch)}), \
            distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                     dashboard_address=":0", silence_logs=40,
                                     local_directory=str(scratch)) as lc, \
            distributed.Client(lc, timeout=WAIT) as client:
        original = lc.scheduler.handlers["register_scheduler_plugin"]

        async def register_scheduler_plugin(plugin, name=None, *, idempotent):
            calls["arrived"] += 1
            while not release.is_set():
                await asyncio.sleep(0.02)
            done = await original(plugin=plugin, name=name, idempotent=idempotent)
            calls["answered"] += 1
            return done

        lc.scheduler.handlers["register_scheduler_plugin"] = register_scheduler_plugin
        try:
            yield client, calls, release
        finally:
            release.set()
            vd.close_clients()


def test_a_registration_that_stalls_holds_no_other_pool(services, clean_env, tmp_path):
    script_days(services, "stock_history_trade")
    clean_env.setenv("QUORVIN_API_KEY", "k")  # the workers are threads of this process
    credentials = vd.CredentialsSource.env()
    # A bound no wait here reaches: the other pool's pull ends while the registration waits.
    with dask.config.set({"distributed.comm.timeouts.connect": f"{10 * WAIT}s"}), \
            stalled_registration(tmp_path) as (client, calls, release):
        first = client.compute(pull("AAPL", pool_config(), credentials))
        assert wait_for(lambda: calls["arrived"] == 1, timeout=WAIT)
        # Another pool of the account (another semaphore) on the same worker.
        other = client.compute(pull(["MSFT", "IBM"], pool_config(max_concurrent_requests=3),
                                    credentials))
        assert len(other.result(timeout=WAIT)) == 2 * 3
        assert calls == {"arrived": 1, "answered": 0} and not first.done()
        release.set()
        assert len(first.result(timeout=WAIT)) == 3
        # One registration for the scheduler, which took the plugin.
        assert calls == {"arrived": 1, "answered": 1}
        assert client.run_on_scheduler(
            lambda dask_scheduler: "velqor" in dask_scheduler.plugins)


def test_a_registration_that_stalls_is_given_up_at_its_bound(services, clean_env, tmp_path,
                                                            caplog):
    script_days(services, "stock_history_trade")
    clean_env.setenv("QUORVIN_API_KEY", "k")
    credentials = vd.CredentialsSource.env()
    with dask.config.set({"distributed.comm.timeouts.connect": "3s"}), \
            stalled_registration(tmp_path) as (client, calls, release), \
            caplog.at_level(logging.WARNING, logger="velqor.dask"):
        address = client.scheduler.address
        frame = client.compute(pull(["AAPL", "MSFT"], pool_config(), credentials))
        # Never answered: the pull goes on once the bound passed, as without a plugin.
        assert len(frame.result(timeout=WAIT)) == 2 * 3
        assert calls == {"arrived": 1, "answered": 0}
        warned = [r.getMessage() for r in caplog.records if r.name == "velqor.dask"]
        assert warned == [
            f"velqor.dask could not add its plugin to the scheduler {address} (no answer in 3 s, "
            "distributed.comm.timeouts.connect): a lost worker's request permits come back only "
            "at the semaphore's lease time-out"], warned
