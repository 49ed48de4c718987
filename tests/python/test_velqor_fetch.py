"""velqor-fetch against the local fakes: rows as JSON lines, the list form, the summary and an
error exit. Keeps the tool from rotting. It runs the velqor-fetch of the build under test, the
one whose velqor module these tests import (scripts/test names it in VELQOR_FETCH_BINARY, the
sanitizer build's included), and fails when that program is missing."""

import json
import os
import subprocess

import pytest

from conftest import fetch_binary
from testing.fake_procs import FakeProcess, client_env


BINARY = fetch_binary()


@pytest.fixture(scope="module", autouse=True)
def built_binary():
    if not (BINARY.is_file() and os.access(BINARY, os.X_OK)):
        pytest.fail(f"velqor-fetch is not built at {BINARY}: build the bench targets of the build "
                    "under test (cmake --build <build> --target velqor-fetch) or set "
                    "VELQOR_FETCH_BINARY", pytrace=False)


TRADE_HEADERS = ["ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3",
                 "ext_condition4", "condition", "size", "exchange", "price", "condition_flags",
                 "price_flags", "volume_type", "records_back", "date"]


def trade_row(i):
    return [34_200_000 + i, i, 1, None, 3, 4, 5, 100 + i, 7, {"price": [12345 + i, 8]}, 0, 0, 0, 0,
            20240105]


@pytest.fixture
def fakes():
    with FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq:
        yield kaevel, dravoq, client_env(kaevel.port, dravoq.port)


def run(env, *args):
    return subprocess.run([str(BINARY), *args], env=env, capture_output=True, text=True, timeout=60)


def test_trade_rows_print_as_json_lines_in_field_order(fakes):
    _, dravoq, env = fakes
    table = {"headers": TRADE_HEADERS, "rows": [trade_row(i) for i in range(3)]}
    dravoq.json_command({"cmd": "script", "method": "GetStockHistoryTrade",
                         "calls": [[{"table": table, "chunk_rows": 2, "zstd": True}]]})
    r = run(env, "stock_history_trade", "symbol=AAPL", "date=2024-01-05", "--bulk-fetch=off")
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(lines) == 3
    assert list(lines[0])[:3] == ["ms_of_day", "sequence", "ext_condition1"]
    assert [row["ms_of_day"] for row in lines] == [34_200_000, 34_200_001, 34_200_002]
    assert lines[1]["size"] == 101 and lines[1]["date"] == 20240105
    assert lines[0]["ext_condition2"] is None and lines[0]["ext_condition1"] == 1
    assert [row["price"] for row in lines] == pytest.approx([123.45, 123.46, 123.47])
    assert lines[0]["right"] is None
    reqs = dravoq.json_command({"cmd": "requests"})["requests"]
    assert [q["method"] for q in reqs] == ["GetStockHistoryTrade"]
    assert bytes.fromhex(reqs[0]["body"]).find(b"20240105") >= 0


def test_list_endpoint_prints_strings_and_summary_counts_rows(fakes):
    _, dravoq, env = fakes
    table = {"headers": ["symbol"], "rows": [["AAPL"], ["MSFT"], ['Q"X']]}
    dravoq.json_command({"cmd": "script", "method": "GetStockListSymbols",
                         "calls": [[{"table": table}]]})
    r = run(env, "stock_list_symbols")
    assert r.returncode == 0, r.stderr
    assert [json.loads(line) for line in r.stdout.splitlines()] == ["AAPL", "MSFT", 'Q"X']
    s = run(env, "stock_list_symbols", "--summary")
    assert s.returncode == 0, s.stderr
    summary = json.loads(s.stdout)
    assert summary["rows"] == 3 and summary["seconds"] >= 0


def test_errors_go_to_stderr_with_exit_status_one(fakes):
    _, dravoq, env = fakes
    dravoq.json_command({"cmd": "script", "method": "GetStockListSymbols",
                         "calls": [[{"status": 5, "message": "nothing here"}]]})
    r = run(env, "stock_list_symbols")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.strip()
    bad = run(env, "no_such_endpoint")
    assert bad.returncode == 1 and "no_such_endpoint" in bad.stderr
