"""Library events in Python logging, through an event the library emits today: the warning for
a malformed QUORVIN_* variable, logged while a Config is built."""

import logging
import pathlib
import re
import time

import pytest

import velqor
from log_support import FORWARDER, LogRecords

TARGET_LOGGER = "velqor.config.env"
MESSAGE = ("ignoring malformed env var; keeping hardcoded default env=QUORVIN_MARKET_DATA_PORT "
           "value=not-a-port")


@pytest.fixture
def malformed_port(clean_env, caplog):
    clean_env.setenv("QUORVIN_MARKET_DATA_PORT", "not-a-port")
    caplog.set_level(logging.DEBUG)
    # The bridge caches a logger's level for 250 ms; start from a stale entry.
    time.sleep(0.26)
    yield caplog
    logging.getLogger("velqor").setLevel(logging.NOTSET)
    logging.getLogger(TARGET_LOGGER).setLevel(logging.NOTSET)


def records(caplog):
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name.startswith("velqor")]


def test_the_record_carries_the_logger_name_level_and_field_text(malformed_port):
    cfg = velqor.Config.production()
    assert cfg.market_data_port == 443
    assert records(malformed_port) == [(TARGET_LOGGER, logging.WARNING, MESSAGE)]


def test_a_level_change_reaches_cached_loggers_within_250_ms(malformed_port):
    logging.getLogger("velqor").setLevel(logging.ERROR)
    velqor.Config.production()  # reads ERROR and caches it
    logging.getLogger("velqor").setLevel(logging.DEBUG)
    velqor.Config.production()  # still cached: dropped
    assert records(malformed_port) == []
    time.sleep(0.26)
    velqor.Config.production()
    assert records(malformed_port) == [(TARGET_LOGGER, logging.WARNING, MESSAGE)]


def test_a_logger_that_raises_does_not_break_the_library_call(malformed_port):
    class Broken(logging.Logger):
        def log(self, *args, **kwargs):
            raise RuntimeError("broken")

    manager = logging.Logger.manager
    saved = manager.loggerDict.get(TARGET_LOGGER)
    manager.loggerDict[TARGET_LOGGER] = Broken(TARGET_LOGGER)
    try:
        assert velqor.Config.production().market_data_port == 443
    finally:
        if saved is None:
            del manager.loggerDict[TARGET_LOGGER]
        else:
            manager.loggerDict[TARGET_LOGGER] = saved


def test_secrets_of_the_environment_are_not_logged(clean_env, caplog):
    clean_env.setenv("QUORVIN_CONSOLE_KEY", "c0ffee00-1111-2222-3333-444455556666")
    clean_env.setenv("QUORVIN_API_KEY", "very-secret-api-key")
    clean_env.setenv("QUORVIN_MARKET_DATA_PORT", "c0ffee00-1111-2222-3333-444455556666")
    caplog.set_level(1)
    time.sleep(0.26)
    velqor.Config.production()
    velqor.Credentials.from_env()
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "ignoring malformed env var" in text
    assert "c0ffee00" not in text and "very-secret" not in text


def test_no_secret_in_any_record_of_a_login_and_a_refresh(services, caplog):
    from conftest import SESSION

    refreshed = "5b2e9c1a-7d40-4f8e-a6b3-0c9d8e7f6a51"
    password, key = "Pw-Secret-7319", "Key-Secret-2287"
    caplog.set_level(1)
    time.sleep(0.26)
    with LogRecords("velqor") as arrived:
        with velqor.Client(email="user@example.com", password=password) as c:
            services.login_reply(sessionId=refreshed)
            services.script("GetStockListSymbols", [{"status": 16, "message": "expired"}],
                            [{"table": {"headers": ["symbol"], "rows": [["AAPL"]]}}])
            assert list(c.market_data.stock_list_symbols()) == ["AAPL"]
            assert c.session_uuid() == refreshed
        with velqor.Client(api_key=key):
            pass
        # The records come from I/O workers, maybe after the calls: the last is the key's
        # client's, once its pool is connected.
        assert arrived.wait_past("authenticating against Kaevel API email_prefix=<api-key>",
                                 "request semaphore initialized"), arrived.seen
    records = arrived.records
    messages = [r.getMessage() for r in records]
    text = "\n".join(messages)
    assert "authenticating with Kaevel API" in text and len(messages) > 5
    assert any(r.levelno <= logging.DEBUG for r in records)
    for secret in (password, password.lower(), key, SESSION, refreshed):
        assert secret not in text


def test_a_lowered_level_reaches_feed_events_without_any_library_call(feed):
    from feed_support import feed_config, wait_for

    got = []

    class Keep(logging.Handler):
        def emit(self, record):
            got.append(record.getMessage())

    handler = Keep(logging.DEBUG)
    velqor_logger, flat_files = logging.getLogger("velqor"), logging.getLogger("flatfiles")
    velqor_logger.addHandler(handler)
    for logger in (velqor_logger, flat_files):
        logger.setLevel(logging.WARNING)
    client = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"),
                                    feed_config(velqor, feed))
    try:
        client.start_streaming(lambda event: None)  # reads the levels: INFO events are dropped
        velqor_logger.setLevel(logging.DEBUG)
        time.sleep(0.6)  # no call into the library from here on
        feed.cmd({"cmd": "send", "frames": [{"code": 30, "hex": ""}]})  # the market opens
        assert wait_for(lambda: "market open signal received" in got, timeout=3)
    finally:
        client.stop_streaming()
        velqor_logger.removeHandler(handler)
        for logger in (velqor_logger, flat_files):
            logger.setLevel(logging.NOTSET)


def test_the_level_readings_look_only_at_the_librarys_own_loggers(malformed_port):
    # A program's other loggers are never looked at, however many there are: here one that
    # counts each look (isinstance reads __class__ when the type does not match).
    looked = []

    class Foreign:
        @property
        def __class__(self):
            looked.append(1)
            return Foreign

    manager = logging.Logger.manager
    names = [f"app.module{i}" for i in range(100)]
    for name in names:
        manager.loggerDict[name] = Foreign()
    try:
        for level, expected in ((logging.ERROR, []),  # the parent's level holds for the target
                                (logging.NOTSET, [(TARGET_LOGGER, logging.WARNING, MESSAGE)])):
            logging.getLogger("velqor.config").setLevel(level)  # logging itself looks at all
            looked.clear()
            time.sleep(0.26)  # stale: the next call reads the levels again
            velqor.Config.production()
            assert records(malformed_port) == expected
            assert looked == []
            malformed_port.clear()
    finally:
        for name in names:
            del manager.loggerDict[name]

def test_every_log_target_of_the_sources_is_one_whose_level_is_read():
    root = pathlib.Path(__file__).resolve().parent.parent.parent
    table = (root / "core/observability/log_targets.hpp").read_text()
    listed = set(re.findall(r'"([a-z_:]+)"', table))
    used = set()
    for d in ("core", "python/src"):
        for path in (root / d).rglob("*.[ch]pp"):
            if path.name != "log_targets.hpp":
                used |= set(re.findall(r'"(velqor::[a-z_:]+|flatfiles)"', path.read_text()))
    assert used - listed == set()
    assert listed - used == set()  # no stale entry


def test_the_retry_and_restart_records_show_their_fields_in_their_forms(services, caplog):
    # A transient failure with a retry hint, then an expired session, then rows: one record of
    # each retry and restart report, the endpoint a quoted text, the numbers in decimal and the
    # error as its display text.
    caplog.set_level(logging.DEBUG)
    time.sleep(0.26)
    services.script("GetStockHistoryEod",
                    [{"status": 14, "message": "busy", "retry_after_ms": 300}],
                    [{"status": 16, "message": "expired"}],
                    [{"table": {"headers": ["date"], "rows": []}}])
    cfg = velqor.Config.production()
    cfg.retry_jitter = False
    with LogRecords(keep=lambda r: " endpoint=" in r.getMessage()) as arrived:
        with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
            c.market_data.stock_history_eod_builder("AAPL", "20240102", "20240105").stream(print)
        # Made on the call's I/O worker: they may reach logging after it has returned.
        assert arrived.wait_for_messages(
            "raising retry delay to server-supplied RetryInfo hint",
            "transient gRPC error \u2014 retrying with backoff",
            "session refresh during stream \u2014 restarting from chunk zero"), arrived.seen
    got = {r.getMessage().split(" endpoint=")[0]: (r.name, r.levelno, r.getMessage())
           for r in arrived.records}
    assert got["raising retry delay to server-supplied RetryInfo hint"] == (
        "velqor.dravoq.macros", logging.DEBUG,
        'raising retry delay to server-supplied RetryInfo hint endpoint="stock_history_eod" '
        "hint_ms=300")
    assert got["transient gRPC error \u2014 retrying with backoff"] == (
        "velqor.dravoq.macros", logging.WARNING,
        'transient gRPC error \u2014 retrying with backoff endpoint="stock_history_eod" attempt=1 '
        "delay_ms=300 error=gRPC status Unavailable: busy")
    assert got["session refresh during stream \u2014 restarting from chunk zero"] == (
        "velqor.dravoq.macros", logging.WARNING,
        'session refresh during stream \u2014 restarting from chunk zero '
        'endpoint="stock_history_eod" attempt=2 error=gRPC status Unauthenticated: expired')


def test_the_records_of_io_workers_reach_logging_through_the_forwarder(services, caplog):
    # A worker of the runtime never waits for the interpreter's lock: the records it makes (the
    # call's own, made on its worker) are delivered by the bridge's forwarder thread, never by
    # an I/O worker. Each record kept names the thread that delivered it.
    caplog.set_level(logging.DEBUG)
    time.sleep(0.26)
    services.script("GetStockHistoryEod", [{"status": 14, "message": "busy"}],
                    [{"table": {"headers": ["date"], "rows": []}}])
    cfg = velqor.Config.production()
    cfg.retry_jitter = False
    with LogRecords("velqor.dravoq") as arrived:
        with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
            c.market_data.stock_history_eod_builder("AAPL", "20240102", "20240105").stream(print)
        # The forwarder may deliver them after the call: the retry's is the last it makes.
        assert arrived.wait_for_messages("transient gRPC error"), arrived.seen
    delivered_by = arrived.seen
    threads = {name for name, _ in delivered_by}
    assert delivered_by, "the call's records reached logging"
    assert not {n for n in threads if n.startswith("velqor-rt")}, delivered_by
    assert FORWARDER in threads, delivered_by
