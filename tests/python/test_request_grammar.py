"""The grammar of a request's days, times and symbols, as the library's check that the command
and the backfill ask before they log in refuses what the service never takes: the check with
InvalidParameterError and a text saying what to write, the command with status 2, the usage and
that text once, before its login; no request reaches the fake. (The methods themselves send such
texts as given, for the service to judge: test_demo's pulls.)"""

import os
import subprocess
import sys

import pytest

import velqor
from testing.demo import DemoServices

TRADE = "stock_history_trade"


@pytest.fixture(scope="module")
def services():
    with DemoServices() as s:
        yield s


def requests_of(services, method):
    return [r for r in services.dravoq.json_command({"cmd": "requests"})["requests"]
            if r["method"].endswith(method)]


# (the method's arguments, the command's words after `pull ENDPOINT`, the text of the refusal)
CASES = {
    "a day February lacks": (
        (TRADE, "AAPL"), dict(date="20240230"), ["AAPL", "--date", "20240230"],
        "'date' is not a valid Gregorian date (year 1900-2100, month 1-12, day-of-month including "
        "4/100/400 leap rule), got: '20240230'"),
    "no day at all": (
        (TRADE, "AAPL"), dict(start_date="99999999", end_date="20240105"),
        ["AAPL", "--start-date", "99999999", "--end-date", "20240105"],
        "'start_date' is not a valid Gregorian date"),
    "a leap day of a year without one": (
        (TRADE, "AAPL"), dict(date="1900-02-29"), ["AAPL", "--date", "1900-02-29"],
        "'date' is not a valid Gregorian date"),
    "a word for a day": (
        (TRADE, "AAPL"), dict(date="today"), ["AAPL", "--date", "today"],
        "'date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: 'today'"),
    "a thirteenth month": (
        (TRADE, "AAPL"), dict(date="2024-13-01"), ["AAPL", "--date", "2024-13-01"],
        "'date' is not a valid Gregorian date"),
    "an empty day": (
        (TRADE, "AAPL"), dict(date=""), ["AAPL", "--date", ""],
        "'date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: ''"),
    "full-width digits of a day": (
        (TRADE, "AAPL"), dict(date="２０２４０１０２"), ["AAPL", "--date", "２０２４０１０２"],
        "'date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '２０２４０１０２'"),
    "an hour past the day": (
        (TRADE, "AAPL"), dict(date="20240102", start_time="25:00"),
        ["AAPL", "--date", "20240102", "--start-time", "25:00"],
        "'start_time' must be a time of day from 00:00 to 23:59:59.999 (HH:MM, HH:MM:SS, "
        "HH:MM:SS.mmm or milliseconds since midnight), got: \"25:00\""),
    "a window that ends before it starts": (
        (TRADE, "AAPL"), dict(date="20240102", start_time="12:00", end_time="10:00"),
        ["AAPL", "--date", "20240102", "--start-time", "12:00", "--end-time", "10:00"],
        "the range ends before it starts: 'end_time' (10:00) is before 'start_time' (12:00)"),
    "an empty symbol": (
        (TRADE, ""), dict(date="20240102"), ["", "--date", "20240102"],
        "'symbol' is empty: give a symbol, such as AAPL"),
    "a symbol with a control character": (
        (TRADE, "AA\x07PL"), dict(date="20240102"), ["AA\x07PL", "--date", "20240102"],
        "'symbol' \"AA\\u{7}PL\" holds the control character U+0007: a symbol is printable text"),
    "a symbol with a full-width digit": (
        (TRADE, "BRK１"), dict(date="20240102"), ["BRK１", "--date", "20240102"],
        "'symbol' \"BRK１\" holds the digit U+FF11, which is not one of 0-9: write its digits as "
        "ASCII"),
    "an end-of-day range's day February lacks": (
        ("stock_history_eod", "AAPL", "20240105", "20240230"), {},
        ["AAPL", "20240105", "20240230"], "'end_date' is not a valid Gregorian date"),
}


@pytest.fixture
def library(services, monkeypatch):
    for k, v in services.env.items():
        if k.startswith("QUORVIN_"):
            monkeypatch.setenv(k, v)
    with velqor.Client.from_env() as client:
        yield client


@pytest.mark.parametrize("args, kwargs, words, text", CASES.values(), ids=CASES.keys())
def test_a_value_the_service_never_takes_is_refused_before_any_request(
        services, tmp_path, args, kwargs, words, text):
    endpoint, *positional = args
    method = "Get" + "".join(w.title() for w in endpoint.split("_"))
    before = len(requests_of(services, method))

    with pytest.raises(velqor.InvalidParameterError) as caught:
        velqor._hooks.check_market_data_call(endpoint, *positional, **kwargs)
    assert text in str(caught.value)

    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QUORVIN_", "PYTHON", "VIRTUAL_ENV"))}
    env.update({k: v for k, v in services.env.items() if k.startswith("QUORVIN_")})
    # No key: a command that logged in before refusing would fail on the login instead.
    env.pop("QUORVIN_API_KEY", None)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    env["TMPDIR"] = str(tmp_path)
    done = subprocess.run([sys.executable, "-m", "velqor.__main__", "pull", endpoint, *words],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith(f"usage: velqor pull {endpoint}"), done.stderr
    last = done.stderr.splitlines()[-1]
    assert last.startswith(f"velqor pull {endpoint}: error: ") and text in last, done.stderr
    assert done.stderr.count(text) == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stdout == ""

    assert len(requests_of(services, method)) == before
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("words", [["--date", "20240229"],
                                   ["--date", "20240102", "--start-time", "10:00",
                                    "--end-time", "10:00"]], ids=["a leap day", "an instant"])
def test_what_the_service_takes_is_sent(services, library, words):
    kwargs = dict(zip((w.lstrip("-").replace("-", "_") for w in words[::2]), words[1::2]))
    before = len(requests_of(services, "GetStockHistoryTrade"))
    try:
        library.market_data.stock_history_trade("AAPL", **kwargs)
    except velqor.NotFoundError:  # the fake's days are 2024-01-02 to 2024-01-05
        pass
    assert len(requests_of(services, "GetStockHistoryTrade")) > before


@pytest.mark.parametrize("option, value", [("--timeout-ms", "５０００"), ("--limit", "１")])
def test_a_number_of_the_command_in_digits_other_than_0_9_is_a_usage_mistake(
        services, tmp_path, option, value):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVIN_", "PYTHON"))}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    env["TMPDIR"] = str(tmp_path)
    done = subprocess.run([sys.executable, "-m", "velqor.__main__", "pull", TRADE, "AAPL",
                           "--date", "20240102", option, value], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1].endswith(
        f"argument {option}: {value!r} is not a whole number, 0 or more (write its digits as "
        "0-9)"), done.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("spec, text", [
    ("quote:AA\x07PL", "'symbol' \"AA\\u{7}PL\" holds the control character U+0007"),
    ("quote:index:", "'symbol' is empty: give a symbol, such as AAPL"),
    ("trade:BRK１:20250117:450:C", "'symbol' \"BRK１\" holds the digit U+FF11"),
])
def test_a_feeds_symbol_is_held_to_the_same_grammar_before_the_login(tmp_path, spec, text):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVIN_", "PYTHON"))}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    env["TMPDIR"] = str(tmp_path)
    done = subprocess.run([sys.executable, "-m", "velqor.__main__", "feed", spec, "--seconds",
                           "0"], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("usage: velqor feed"), done.stderr
    assert done.stderr.splitlines()[-1].startswith(f"velqor feed: error: {spec!r}: "), done.stderr
    assert done.stderr.count(text) == 1 and done.stdout == "", done.stderr
    assert os.listdir(tmp_path) == []
