"""Config: presets, the property setters and their refusals, the reconnect policy and callback,
and the TLS setting."""

import pathlib

import pytest

import velqor
from velqor import Config, InvalidParameterError


@pytest.fixture
def cfg(clean_env):
    return Config.production()


def test_presets_and_defaults(clean_env):
    prod = Config.production()
    assert repr(prod) == "Config(market_data=dravoq.quorvin.example:443, streaming_hosts=4)"
    assert (prod.market_data_environment, prod.streaming_environment) == ("PROD", "PROD")
    assert prod.market_data_tls is True and prod.max_concurrent_requests is None
    assert (prod.retry_initial_delay_ms, prod.retry_max_delay_ms, prod.retry_max_elapsed_secs) == (
        250, 30000, 300)
    assert (prod.wait_mode, prod.bulk_fetch, prod.reconnect_jitter, prod.reconnect_policy) == (
        "spin", "auto", "full", "auto")
    assert prod.client_type == "core-velqor"
    dev = Config.dev()
    assert dev.streaming_environment == "DEV" and dev.market_data_environment == "PROD"
    assert repr(dev).endswith("streaming_hosts=1)")
    stage = Config.stage()
    assert stage.market_data_environment == "STAGE" and stage.streaming_environment == "PROD"
    assert stage.market_data_host == "dravoq-stage.quorvin.example"
    stage.market_data_host = "x"
    assert stage.market_data_host == "x"
    assert repr(stage).startswith("Config(market_data=x:443")
    assert "Default: 443." in type(prod).market_data_port.__doc__


def test_streaming_server_list_and_key_pins(cfg):
    assert cfg.streaming_hosts is None  # the environment's servers
    cfg.streaming_hosts = ["127.0.0.1:20000", "feed.test:20001"]
    assert cfg.streaming_hosts == ["127.0.0.1:20000", "feed.test:20001"]
    assert repr(cfg).endswith("streaming_hosts=2)")
    cfg.streaming_hosts = "a.test:1, b.test:2"
    assert cfg.streaming_hosts == ["a.test:1", "b.test:2"]
    cfg.streaming_hosts = None
    assert repr(cfg).endswith("streaming_hosts=4)")
    pins = cfg.streaming_spki_pins
    assert len(pins) == 1 and len(pins[0]) == 64
    cfg.streaming_spki_pins = pins + ["ab" * 32]
    assert cfg.streaming_spki_pins == pins + ["ab" * 32]
    with pytest.raises(TypeError):
        cfg.streaming_spki_pins = [1]


# (attribute, value assigned, value read back)
ACCEPTED = [
    ("wait_mode", "BUSYSPIN", "busyspin"),
    ("bulk_fetch", "Off", "off"),
    ("reconnect_jitter", "NONE", "none"),
    ("reconnect_policy", "MANUAL", "manual"),
    ("retry_initial_delay_ms", 1500, 1500),
    ("retry_max_elapsed_secs", 0, 0),
    # Durations read back what was set, far past what a wait can hold.
    ("retry_max_delay_ms", 2**64 - 1, 2**64 - 1),
    ("retry_initial_delay_ms", 2**63 + 1, 2**63 + 1),
    ("retry_max_elapsed_secs", 2**64 - 1, 2**64 - 1),
    ("reconnect_max_elapsed_secs", 10**12, 10**12),
    ("reconnect_stable_window_secs", 2**64 - 1, 2**64 - 1),
    ("flatfiles_initial_backoff_secs", 2**64 - 1, 2**64 - 1),
    ("flatfiles_max_backoff_secs", 9223372037, 9223372037),
    ("market_data_port", 65535, 65535),
    ("market_data_port", True, 1),
    ("max_concurrent_requests", None, None),
    ("max_concurrent_requests", 0, 0),
    ("worker_threads", 0, 0),
    ("streaming_ring_size", 100, 100),
    ("request_timeout_secs", 2**64 - 1, 2**64 - 1),
    ("retry_jitter", False, False),
    ("market_data_tls", False, False),
    ("kaevel_url", "not even a url", "not even a url"),
    ("consumer_cpu", 3, 3),
]


@pytest.mark.parametrize("attr, value, expected", ACCEPTED)
def test_setters_store_any_value_of_the_right_type(cfg, attr, value, expected):
    setattr(cfg, attr, value)
    assert getattr(cfg, attr) == expected


# (attribute, value, exception, message, note parameter)
REFUSED = [
    ("wait_mode", " spin", InvalidParameterError,
     'unknown wait_mode: " spin" (expected "spin", "busyspin", "park" or "backoff")', None),
    ("wait_mode", "p\xad\u200b\u2028\xa0\u0301é", InvalidParameterError,
     'unknown wait_mode: "p\\u{ad}\\u{200b}\\u{2028}\\u{a0}\u0301é" '
     '(expected "spin", "busyspin", "park" or "backoff")', None),
    ("bulk_fetch", "manual", InvalidParameterError,
     'unknown bulk_fetch: "manual" (expected "auto" or "off")', None),
    ("reconnect_jitter", "", InvalidParameterError,
     'unknown reconnect_jitter: "" (expected "full" or "none")', None),
    ("reconnect_policy", "Custom", InvalidParameterError,
     'unknown reconnect_policy: "custom" (expected "auto" or "manual")', None),
    ("market_data_port", 65536, OverflowError,
     "65536 is out of range for an unsigned 16-bit integer (0 to 65535)", "port"),
    ("market_data_port", -1, OverflowError,
     "-1 is out of range for an unsigned 16-bit integer (0 to 65535)", "port"),
    ("market_data_port", 443.0, TypeError, "'float' object cannot be interpreted as an integer",
     "port"),
    ("retry_jitter", 1, TypeError, "'int' object is not an instance of 'bool'", "jitter"),
    ("kaevel_url", b"https://x", TypeError, "'bytes' object is not an instance of 'str'", "url"),
    ("reconnect_max_attempts", 2**32, OverflowError,
     "4294967296 is out of range for an unsigned 32-bit integer (0 to 4294967295)",
     "max_attempts"),
    ("retry_initial_delay_ms", "250", TypeError, "'str' object cannot be interpreted as an integer",
     "ms"),
    ("request_timeout_secs", "5", TypeError, "'str' object cannot be interpreted as an integer",
     "secs"),
]


class Index:
    """An int by its __index__, as a NumPy integer is."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def overflow(value, bits):
    return (f"{value} is out of range for an unsigned {bits}-bit integer "
            f"(0 to {2**bits - 1})")


# A count the setting's field cannot hold is the binding's OverflowError, durations included; the
# range the settings check at connect is not looked at here.
REFUSED += [
    (attr, value, OverflowError, overflow(int(value.__index__()), bits), param)
    for attr, value, bits, param in [
        ("request_timeout_secs", -5, 64, "secs"),
        ("request_timeout_secs", 2**64, 64, "secs"),
        ("retry_initial_delay_ms", 2**64, 64, "ms"),
        ("flatfiles_max_backoff_secs", -1, 64, "secs"),
        ("park_interval_us", -2**70, 64, "us"),
        ("max_concurrent_requests", Index(-1), 32, "n"),
    ]]


@pytest.mark.parametrize("attr, value, exc, message, param", REFUSED)
def test_refused_values_leave_the_record_unchanged(cfg, attr, value, exc, message, param):
    before = getattr(cfg, attr)
    with pytest.raises(exc) as info:
        setattr(cfg, attr, value)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (
        [f"while processing '{param}'"] if param else None)
    assert getattr(cfg, attr) == before


def test_invalid_parameter_error_is_a_value_error(cfg):
    with pytest.raises(ValueError):
        cfg.bulk_fetch = "sometimes"


def test_attempt_limits_exist_only_under_the_auto_policy(cfg):
    cfg.reconnect_policy = "manual"
    cfg.reconnect_max_attempts = 5
    assert cfg.reconnect_max_attempts == 30
    cfg.reconnect_policy = "auto"
    assert cfg.reconnect_max_attempts == 30

    cfg.reconnect_max_attempts = 5
    cfg.reconnect_max_rate_limited_attempts = 6
    cfg.reconnect_max_server_restart_attempts = 7
    cfg.reconnect_max_elapsed_secs = 8
    cfg.reconnect_stable_window_secs = 9
    assert (cfg.reconnect_max_attempts, cfg.reconnect_max_elapsed_secs) == (5, 8)
    cfg.reconnect_policy = "auto"  # always the built-in limits
    assert (cfg.reconnect_max_attempts, cfg.reconnect_max_rate_limited_attempts,
            cfg.reconnect_max_server_restart_attempts, cfg.reconnect_max_elapsed_secs,
            cfg.reconnect_stable_window_secs) == (30, 100, 60, 300, 60)


def test_reconnect_callback_installs_and_removes_the_custom_policy(cfg):
    cfg.reconnect_max_attempts = 5
    cfg.reconnect_callback = print
    assert cfg.reconnect_policy == "custom"
    assert cfg.reconnect_max_attempts == 30
    with pytest.raises(InvalidParameterError, match="^reconnect_callback must be callable$"):
        cfg.reconnect_callback = 5
    assert cfg.reconnect_policy == "custom"
    cfg.reconnect_callback = None
    assert cfg.reconnect_policy == "auto" and cfg.reconnect_max_attempts == 30
    with pytest.raises(AttributeError):
        cfg.reconnect_callback


def test_property_access_rules(cfg):
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del cfg.market_data_port
    with pytest.raises(AttributeError):
        cfg.streaming_environment = "DEV"
    with pytest.raises(AttributeError):
        del cfg.market_data_environment
    with pytest.raises(AttributeError):
        cfg.no_such_setting = 1


def test_from_dotenv(clean_env, tmp_path):
    env = tmp_path / ".env"
    env.write_text("export QUORVIN_MARKET_DATA_TYPE=stage\nQUORVIN_MARKET_DATA_PORT='8443'\n"
                   "# comment\nQUORVIN_API_KEY=k\n")
    cfg = Config.from_dotenv(str(env))
    assert (cfg.market_data_environment, cfg.market_data_port) == ("STAGE", 8443)
    with pytest.raises(velqor.ConfigError, match="failed to read .env file"):
        Config.from_dotenv(str(tmp_path / "missing.env"))
    with pytest.raises(TypeError):
        Config.from_dotenv(pathlib.Path(env))
    env.write_text("QUORVIN_STREAMING_TYPE=moon\n")
    with pytest.raises(InvalidParameterError, match="QUORVIN_STREAMING_TYPE"):
        Config.from_dotenv(str(env))


def test_the_request_timeout_is_read_from_the_environment_and_a_dotenv_file(clean_env,
                                                                           tmp_path):
    clean_env.setenv("QUORVIN_REQUEST_TIMEOUT_SECS", " 3600 ")
    assert Config.production().request_timeout_secs == 3600
    (tmp_path / "job.env").write_text("QUORVIN_REQUEST_TIMEOUT_SECS=900\n")
    assert Config.from_dotenv(str(tmp_path / "job.env")).request_timeout_secs == 900
    # Its attribute says where it comes from, as every setting of the environment does.
    assert "Environment: QUORVIN_REQUEST_TIMEOUT_SECS." in Config.request_timeout_secs.__doc__


def test_environment_overrides_and_the_plain_h2c_rule(clean_env):
    clean_env.setenv("QUORVIN_MARKET_DATA_TLS", "0")
    clean_env.setenv("QUORVIN_MARKET_DATA_HOST", "127.0.0.1")
    clean_env.setenv("QUORVIN_MARKET_DATA_PORT", "50051")
    cfg = Config.production()
    assert (cfg.market_data_tls, cfg.market_data_host, cfg.market_data_port) == (
        False, "127.0.0.1", 50051)

    clean_env.delenv("QUORVIN_MARKET_DATA_HOST")
    with pytest.raises(InvalidParameterError) as info:
        Config.production()
    assert "market_data.tls" in str(info.value)
    assert '"dravoq.quorvin.example"' in str(info.value)

    clean_env.setenv("QUORVIN_MARKET_DATA_TYPE", "DEV")
    with pytest.raises(InvalidParameterError, match="QUORVIN_MARKET_DATA_TYPE"):
        Config.production()


def test_a_config_shared_between_threads_is_never_seen_half_written(cfg):
    import threading
    stop = False

    def writer():
        while not stop:
            cfg.market_data_host = "a" * 50
            cfg.market_data_host = "b" * 50

    t = threading.Thread(target=writer)
    t.start()
    try:
        for _ in range(2000):
            assert cfg.market_data_host in ("a" * 50, "b" * 50, "dravoq.quorvin.example")
    finally:
        stop = True
        t.join()


def test_flags_take_numpy_booleans_but_not_integers(cfg):
    numpy = pytest.importorskip("numpy")
    cfg.retry_jitter = numpy.bool_(False)
    assert cfg.retry_jitter is False
    cfg.flatfiles_jitter = numpy.array([True])[0]
    assert cfg.flatfiles_jitter is True
    with pytest.raises(TypeError):
        cfg.retry_jitter = numpy.int64(1)
