"""velqor-fetch against the local fakes: rows as JSON lines, the list form, the summary and an
error exit. Keeps the tool from rotting. It runs the velqor-fetch of the build under test, the
one whose velqor module these tests import (scripts/test names it in VELQOR_FETCH_BINARY, the
sanitizer build's included), and fails when that program is missing. The output lost to a full
disk is checked for velqor-decode too, the one built beside it."""

import json
import os
import struct
import subprocess

import pytest

from conftest import fetch_binary
from testing.fake_procs import FakeProcess, client_env


BINARY = fetch_binary()
DECODE_BINARY = BINARY.parent / "velqor-decode"  # every bench program lands in <build>/bench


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


def write_record_file(path, table):
    """The table as a record file of zstd chunks, as bench/README.md lays it out."""
    from testing.dravoq_fake import encode_chunks

    with open(path, "wb") as f:
        for message in encode_chunks(table, chunk_rows=2, use_zstd=True):
            f.write(struct.pack("<I", len(message)) + message)


@pytest.mark.parametrize("program, args", [
    ("velqor-fetch", ["stock_history_trade", "symbol=AAPL", "date=2024-01-05", "--bulk-fetch=off"]),
    ("velqor-fetch", ["stock_list_symbols"]),
    ("velqor-fetch", ["stock_list_symbols", "--summary"]),
    ("velqor-decode", ["stock_history_trade", "{record}", "--dump"]),
    ("velqor-decode", ["stock_history_trade", "{record}"]),
], ids=["fetch-rows", "fetch-list", "fetch-summary", "decode-dump", "decode-summary"])
def test_output_lost_to_a_full_disk_fails_and_says_why(request, tmp_path, program, args):
    """Each run prints its output when it can, and the same run with its output on /dev/full,
    every write refused as on a full disk, exits 1 with the system's reason instead of 0."""
    if program == "velqor-fetch":
        binary, (_, dravoq, env) = BINARY, request.getfixturevalue("fakes")
        trades = {"headers": TRADE_HEADERS, "rows": [trade_row(i) for i in range(3)]}
        symbols = {"headers": ["symbol"], "rows": [["AAPL"], ["MSFT"]]}
        for method, table in (("GetStockHistoryTrade", trades), ("GetStockListSymbols", symbols)):
            dravoq.json_command({"cmd": "script", "method": method, "calls": [[{"table": table}]]})
    else:
        binary, env = DECODE_BINARY, None
        if not (binary.is_file() and os.access(binary, os.X_OK)):
            pytest.fail(f"velqor-decode is not built at {binary}: build the bench targets of the "
                        "build under test (cmake --build <build> --target velqor-decode)",
                        pytrace=False)
        record = tmp_path / "trades.rec"
        write_record_file(record, {"headers": TRADE_HEADERS,
                                   "rows": [trade_row(i) for i in range(3)]})
        args = [a.format(record=record) for a in args]
    argv = [str(binary), *args]

    printed = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
    assert printed.returncode == 0 and printed.stdout.strip(), printed.stderr
    with open("/dev/full", "w") as full:
        lost = subprocess.run(argv, env=env, stdout=full, stderr=subprocess.PIPE, text=True,
                              timeout=60)
    assert lost.returncode == 1
    assert lost.stderr == f"{program}: writing the output failed: No space left on device\n"
