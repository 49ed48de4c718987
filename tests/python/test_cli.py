"""The `velqor` command as a user runs it: the console script the wheel installs, in a venv of the
wheel (the documentation's venvs), against the local fakes of the demo, each command's output
compared with what the library gives for the same request. Under the sanitizers, which build no
wheel, the command runs as `python -m velqor.__main__` on the build's module."""

import fcntl
import gzip
import io
import json
import os
import shutil
import signal
import stat
import subprocess
import re
import sys
import threading
import time

import pyarrow
import pyarrow.csv
import pyarrow.ipc
import pyarrow.parquet
import pytest

import velqor
from testing import flatfile_wire
from testing.demo import DAYS, DemoServices, script

SANITIZE = os.environ.get("VELQOR_SANITIZE") == "1"
EOD = ["stock_history_eod", "AAPL", "20240102", "20240105"]
# Four days of trades, which the client cuts into bands: their chunks arrive interleaved.
TRADES = ["stock_history_trade", "AAPL", "--start-date", "20240102", "--end_date", "20240105"]
SYMBOLS = ["stock_list_symbols"]


@pytest.fixture(scope="module")
def services():
    with DemoServices() as s:
        # A pull that fails once some of its rows were sent, and a large one.
        script(s.dravoq, "GetStockHistoryOhlc", [[{"table": {
            "headers": ["ms_of_day", "open", "high", "low", "close", "volume", "count", "date"],
            "rows": [[34_200_000 + i, {"price": [100, 8]}, {"price": [101, 8]},
                      {"price": [99, 8]}, {"price": [100, 8]}, 10, 1, 20240102]
                     for i in range(3000)]}, "chunk_rows": 500},
            {"status": 3, "message": "the service gave up"}]])
        yield s


@pytest.fixture(scope="module")
def velqor_cmd(venvs):
    if SANITIZE:
        return [sys.executable, "-m", "velqor.__main__"]
    python = venvs.python(frozenset(), frozenset())
    return [os.path.join(os.path.dirname(python), "velqor")]


def user_env(services, tmp_path, **extra):
    """A user's environment: the fakes' QUORVIN_* settings and nothing of this interpreter's."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QUORVIN_", "PYTHON", "VIRTUAL_ENV"))}
    env.update({k: v for k, v in services.env.items() if k.startswith("QUORVIN_")})
    if SANITIZE:
        env["PYTHONPATH"] = os.pathsep.join(sys.path)
    scratch = tmp_path / "tmp"
    scratch.mkdir(exist_ok=True)
    env["TMPDIR"] = str(scratch)
    env.update(extra)
    return {k: v for k, v in env.items() if v is not None}


def run(cmd, services, tmp_path, *args, env=None, **kwargs):
    return subprocess.run([*cmd, *args], env=user_env(services, tmp_path, **(env or {})),
                          cwd=tmp_path, capture_output=True, timeout=120, **kwargs)


@pytest.fixture
def library(services, monkeypatch):
    """A client of the library with the user's settings."""
    for k, v in services.env.items():
        if k.startswith("QUORVIN_"):
            monkeypatch.setenv(k, v)
    with velqor.Client.from_env() as client:
        yield client


# What the library gives for each pull's arguments.
METHODS = {
    tuple(EOD): lambda md: md.stock_history_eod("AAPL", "20240102", "20240105"),
    tuple(TRADES): lambda md: md.stock_history_trade("AAPL", start_date="20240102",
                                                     end_date="20240105"),
    tuple(SYMBOLS): lambda md: md.stock_list_symbols(),
}


def expected(client, args):
    return METHODS[tuple(args)](client.market_data).to_arrow()


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def read(fmt, data, schema):
    if fmt == "parquet":
        return pyarrow.parquet.read_table(pyarrow.BufferReader(data))
    if fmt == "arrow":
        try:
            return pyarrow.ipc.open_file(pyarrow.BufferReader(data)).read_all()
        except pyarrow.ArrowInvalid:
            return pyarrow.ipc.open_stream(pyarrow.BufferReader(data)).read_all()
    # A text carries no types: it is read with the columns' own (whether a column may hold
    # nulls included).
    if fmt == "csv":
        return pyarrow.csv.read_csv(io.BytesIO(data), convert_options=pyarrow.csv.ConvertOptions(
            column_types=schema, strings_can_be_null=True, quoted_strings_can_be_null=False)
        ).cast(schema)
    rows = [json.loads(line) for line in data.decode().splitlines()]
    return pyarrow.Table.from_pylist(rows, schema=schema)


def as_rows(table):
    """A table's rows in an order of their own: a pull's in the stream's order (its bands'
    chunks interleaved) hold the list's rows in another order."""
    return sorted(table.to_pylist(), key=repr)


@pytest.mark.parametrize("args", [EOD, TRADES, SYMBOLS], ids=["eod", "trades", "symbols"])
@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet", "arrow"])
@pytest.mark.parametrize("where", ["file", "stdout", "stdout in the list's order"])
def test_a_pull_gives_the_methods_rows_in_every_format(velqor_cmd, services, library, tmp_path,
                                                       args, fmt, where):
    want = expected(library, args)
    ordered = where.endswith("order") and args is TRADES
    if where == "file":
        done = run(velqor_cmd, services, tmp_path, "pull", *args, "-o", f"rows.{fmt}")
        assert (done.returncode, done.stderr, done.stdout) == (0, b"", b"")
        assert sorted(os.listdir(tmp_path)) == [f"rows.{fmt}", "tmp"]
        data = (tmp_path / f"rows.{fmt}").read_bytes()
    else:
        done = run(velqor_cmd, services, tmp_path, "pull", *args, "--format", fmt,
                   *(["--list-order"] if ordered else []))
        assert (done.returncode, done.stderr) == (0, b"")
        data = done.stdout
    got = read(fmt, data, want.schema)
    assert got.schema.equals(want.schema), (got.schema, want.schema)
    # Rows stream out in the order their chunks arrive; a Parquet file and --list-order keep
    # the list's.
    if ordered or args is not TRADES or (fmt, where) == ("parquet", "file"):
        assert got.equals(want), (got, want)
    else:
        assert as_rows(got) == as_rows(want)
    if fmt == "csv":
        assert data.decode().splitlines()[0] == ",".join(f'"{c}"' for c in want.column_names)
    if fmt == "jsonl":
        lines = [json.loads(line) for line in data.decode().splitlines()]
        if ordered or args is not TRADES:
            assert lines == want.to_pylist()
        else:
            assert sorted(lines, key=repr) == as_rows(want)


# A pull whose later chunks the fake holds until the test lets them go: three rows, then the
# hold, then the rest.
HELD_BARS = [[34_200_000 + i, {"price": [100, 8]}, {"price": [101, 8]}, {"price": [99, 8]},
              {"price": [100, 8]}, 10, 1, 20240104] for i in range(6)]


def script_held(services, name, date):
    headers = ["ms_of_day", "open", "high", "low", "close", "volume", "count", "date"]
    script(services.dravoq, "GetStockHistoryOhlc", [[
        {"table": {"headers": headers, "rows": HELD_BARS[:3]}, "chunk_rows": 3},
        {"hold": name},
        {"table": {"headers": headers, "rows": HELD_BARS[3:]}, "chunk_rows": 3}]], match=date)


def lines_while_running(proc, n, within=60):
    """The first `n` lines of the command's stdout, read while it runs (None where they never
    come within the bound), and whether it was still running once they had."""
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(
        proc.stdout.readline() for _ in range(n)), daemon=True)
    reader.start()
    reader.join(within)
    return (None if reader.is_alive() else list(lines)), proc.poll() is None


def test_rows_reach_a_pipe_as_their_chunks_arrive(velqor_cmd, services, tmp_path):
    # The header and the first chunk's rows come out while the service holds the rest: the
    # pull is not gathered first.
    script_held(services, "cli-rows-held", "20240104")
    proc = subprocess.Popen([*velqor_cmd, "pull", "stock_history_ohlc", "AAPL", "--date",
                             "20240104"], env=user_env(services, tmp_path), cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        got, running = lines_while_running(proc, 4)
    finally:
        services.dravoq.json_command({"cmd": "let_go", "name": "cli-rows-held"})
        try:
            rest, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate(timeout=30)
    assert got is not None and running, "no rows came out before the pull ended"
    assert got[0].startswith(b'"ms_of_day","open"')
    assert [int(line.split(b",")[0]) for line in got[1:]] == [34_200_000, 34_200_001,
                                                                34_200_002]
    assert (proc.returncode, err) == (0, b"")
    assert len(rest.splitlines()) == 3
    assert os.listdir(tmp_path / "tmp") == []


def scratch_folders(folder):
    return {n for n in os.listdir(folder) if n.startswith(".velqor-")}


def partial_files(folder):
    return {n for n in os.listdir(folder) if n.endswith(".velqor-partial")}


# What a killed run leaves beside its target, by how it writes: a pull in the list's order its
# scratch folder; a pull streamed to a CSV file the file it writes beside the target, whose first
# chunk's rows are already in it. (the names of the two runs and their days, the pulls' words,
# what finds what they left)
LEFT_BY_A_KILLED_RUN = {
    "its scratch folder": (("cli-scratch-kept", "20240108", "cli-scratch-killed", "20240109"),
                           ["--list-order"], scratch_folders),
    "its partial file": (("cli-partial-kept", "20240111", "cli-partial-killed", "20240112"),
                         [], partial_files),
}


@pytest.mark.parametrize("runs_of, words, left", LEFT_BY_A_KILLED_RUN.values(),
                         ids=LEFT_BY_A_KILLED_RUN.keys())
def test_a_later_run_sweeps_what_a_killed_run_left_and_nothing_of_a_live_one(
        velqor_cmd, services, tmp_path, runs_of, words, left):
    # Two pulls, each held by the service with what it writes beside its target; one is killed
    # for good (SIGKILL: no clean-up runs), the other lives on. A later write into the folder
    # removes the dead run's alone.
    kept, kept_date, killed, killed_date = runs_of
    runs, found = {}, {}
    try:
        for name, date in ((kept, kept_date), (killed, killed_date)):
            script_held(services, name, date)
            before = left(tmp_path)
            runs[name] = subprocess.Popen(
                [*velqor_cmd, "pull", "stock_history_ohlc", "AAPL", "--date", date, *words,
                 "-o", f"{name}.csv"], env=user_env(services, tmp_path), cwd=tmp_path,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 60
            while not left(tmp_path) - before:
                assert runs[name].poll() is None and time.monotonic() < deadline, \
                    "the run never wrote beside its target"
                time.sleep(0.05)
            (found[name],) = left(tmp_path) - before
        runs[killed].kill()
        runs[killed].communicate(timeout=30)
        assert found[killed] in left(tmp_path)
        done = run(velqor_cmd, services, tmp_path, "pull", *EOD, *words, "-o", "eod.csv")
        assert (done.returncode, done.stderr) == (0, b"")
        assert left(tmp_path) == {found[kept]}
    finally:
        for name, proc in runs.items():
            services.dravoq.json_command({"cmd": "let_go", "name": name})
            try:
                proc.communicate(timeout=60)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate(timeout=30)
    assert runs[kept].returncode == 0
    assert left(tmp_path) == set()
    assert sorted(os.listdir(tmp_path)) == sorted([f"{kept}.csv", "eod.csv", "tmp"])


def test_a_second_stop_changes_neither_the_status_nor_the_line(velqor_cmd, services, tmp_path):
    # A pull held by the service after its first chunk, stopped by SIGHUP and then SIGTERM (a
    # closed terminal, then a service manager's stop): the first one's status and line. (Both
    # pending at once, the interpreter runs the lower-numbered SIGHUP's handler first all the
    # same.)
    script_held(services, "cli-two-stops", "20240116")
    target = tmp_path / "bars.csv"
    proc = subprocess.Popen(
        [*velqor_cmd, "pull", "stock_history_ohlc", "AAPL", "--date", "20240116", "-o",
         target.name], env=user_env(services, tmp_path), cwd=tmp_path,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not partial_files(tmp_path):
            assert proc.poll() is None and time.monotonic() < deadline, "no rows came"
            time.sleep(0.05)
        proc.send_signal(signal.SIGHUP)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    finally:
        services.dravoq.json_command({"cmd": "let_go", "name": "cli-two-stops"})
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)
    assert (proc.returncode, err) == (129, b"velqor: hung up\n")
    assert sorted(os.listdir(tmp_path)) == ["tmp"]


@pytest.mark.parametrize("args, limit", [
    (["stock_history_ohlc", "AAPL", "--date", "20240105"], 2),
    (["stock_history_ohlc", "AAPL", "--date", "20240105"], 3),
    (["stock_history_ohlc", "AAPL", "--date", "20240105"], 0),
    (TRADES, 1_234),
    (EOD, 2),
])
def test_limit_stops_the_pull_after_its_rows(velqor_cmd, services, library, tmp_path, args,
                                             limit):
    # The fake holds the bars after the first three for good: a pull that asked for more than
    # --limit wrote would never end.
    script_held(services, "cli-never-let-go", "20240105")
    done = run(velqor_cmd, services, tmp_path, "pull", *args, "--limit", str(limit),
               "--format", "jsonl")
    assert (done.returncode, done.stderr) == (0, b"")
    assert len(done.stdout.decode().splitlines()) == limit
    if args is EOD or args is TRADES:
        want = expected(library, args)
        rows = read("jsonl", done.stdout, want.schema).to_pylist()
        if args is EOD:
            assert rows == want.to_pylist()[:limit]
        else:  # the first rows to arrive, of the four bands' chunks
            whole = {repr(r) for r in want.to_pylist()}
            assert len(rows) == limit and all(repr(r) in whole for r in rows)


def test_stdout_is_csv_without_a_format(velqor_cmd, services, library, tmp_path):
    done = run(velqor_cmd, services, tmp_path, "pull", *EOD)
    assert done.returncode == 0
    assert read("csv", done.stdout, expected(library, EOD).schema).equals(expected(library, EOD))


@pytest.mark.parametrize("args, status, text", [
    (["pull", "no_such_endpoint"], 2, "invalid choice: 'no_such_endpoint'"),
    (["pull", "stock_history_eod", "AAPL"], 2, "the following arguments are required"),
    (["pull", *EOD, "--timeout-ms", "soon"], 2, "'soon' is not a whole number, 0 or more"),
    (["pull", *EOD, "-o", "rows.xlsx"], 2, "cannot tell the format of 'rows.xlsx'"),
    (["feed", "quote"], 2, "'quote' is not KIND:CONTRACT"),
    # A contract the library refuses: before the login, the word named, its detail once.
    (["feed", "trade:SPY:2025011:450:C"], 2, "error: 'trade:SPY:2025011:450:C': configuration "
     "error: contract.expiration: invalid expiration date 2025011"),
    (["feed", "trade:SPY:20250117:450:X"], 2, "'trade:SPY:20250117:450:X': configuration "
     "error: right: invalid option right: 'X'"),
    ([], 2, "a command is required"),
    # Numbers that are no count, ranges that end before they start, options that contradict.
    (["pull", *EOD, "--timeout-ms", "-5"], 2,
     "argument --timeout-ms: '-5' is not a whole number, 0 or more"),
    (["pull", *EOD, "--timeout-ms", str(2 ** 64)], 2,
     f"argument --timeout-ms: {2 ** 64} is out of range for an unsigned 64-bit integer"),
    (["feed", "quote:SPY", "--seconds", "-1"], 2,
     "argument --seconds: '-1' is not a number of seconds, 0 or more"),
    (["feed", "quote:SPY", "--seconds", "nan"], 2, "argument --seconds: 'nan' is not a number"),
    (["pull", "stock_history_eod", "AAPL", "20240105", "2024-01-02"], 2,
     "the range ends before it starts: 2024-01-02 is before 20240105"),
    (["pull", *TRADES[:2], "--start-date", "20240105", "--end-date", "20240102"], 2,
     "the range ends before it starts"),
    # A day no calendar has is the library's to refuse, whichever way round, before any
    # request, and its detail said once.
    (["pull", "stock_history_eod", "AAPL", "2024-13-01", "20240105"], 2,
     "error: configuration error: endpoint.params: 'start_date' is not a valid"),
    (["pull", *TRADES, "--date", "20240102"], 2,
     "give --date or --start-date with --end-date, not both"),
    (["pull", *TRADES[:4]], 2, "--start-date and --end-date go together (or give --date)"),
    (["backfill", "stock_history_trade", "AAPL", "--start-date", "20240105", "--end-date",
      "20240102", "-o", "ds"], 2, "the range ends before it starts"),
    (["backfill", "stock_history_trade", "AAPL", "--start-date", "20240102", "--end-date",
      "20240105", "-o", "-"], 2, "a dataset is a folder: -o - (stdout) cannot hold one"),
    # Names mistyped: the nearest ones, not every one.
    (["pull", "stock_histroy_eod"], 2,
     "invalid choice: 'stock_histroy_eod' (no endpoint of that name; did you mean "
     "stock_history_eod or"),
    (["endpoints", "stok_history_trade"], 2, "did you mean stock_history_trade or"),
    (["endpoints", "zzzz"], 2, "(no endpoint of that name; `velqor endpoints` lists them)"),
    (["backfill", "stock_hist_trade", "AAPL", "--start-date", "20240102", "--end-date",
      "20240105", "-o", "ds"], 2, "argument ENDPOINT: invalid choice: 'stock_hist_trade' (no "
     "row-history endpoint of that name; did you mean stock_history_trade or"),
    (["cache", "clear", "cache", "--endpoint", "stock_history_trad"], 2,
     "argument --endpoint: invalid choice: 'stock_history_trad' (no row-history endpoint"),
    # Words left over: the usage of the command they were given to.
    (["cache", "info", "cache", "more"], 2, "velqor cache info: error: unrecognized arguments: "
     "more"),
    (["pull", *EOD, "more"], 2, "velqor pull stock_history_eod: error: unrecognized arguments"),
    # Words holding a line's break or a terminal's escape (a script's variable): still one line,
    # the characters shown escaped.
    (["cache", "info", "cache", "a\nb", "\x1b[2J\u2028"], 2,
     "unrecognized arguments: a\\nb \\x1b[2J\\u2028"),
    # An empty -o (a variable not set), for every command alike, before any login.
    (["flatfile", "STOCK", "EOD", "20240102", "-o", ""], 2, "-o names no file (an empty path)"),
    (["pull", *EOD, "-o", "", "--format", "csv"], 2, "-o names no file (an empty path)"),
    (["feed", "quote:SPY", "--seconds", "1", "-o", "", "--format", "jsonl"], 2,
     "-o names no file (an empty path)"),
    (["backfill", "stock_history_trade", "AAPL", "--start-date", "20240102", "--end-date",
      "20240105", "-o", ""], 2, "-o names no folder (an empty path): give the dataset's folder"),
    (["--completion", "bash", "--install-completion", "bash"], 2,
     "argument --install-completion: not allowed with argument --completion"),
    (["pull", *EOD, "-o", "rows.csv", "--format", "parquet"], 2,
     "'rows.csv' is csv by its suffix, and --format says parquet"),
    # A flat file's suffix that is none of its formats.
    (["flatfile", "STOCK", "EOD", "20240102", "-o", "eod.xlsx"], 2,
     "cannot tell a flat file's format from 'eod.xlsx': give --format (csv, jsonl, ndjson"),
    # A compression the command cannot write, or one of a format that compresses itself.
    (["pull", *EOD, "-o", "rows.csv.zip"], 2, "cannot write 'rows.csv.zip' as its suffix .zip "
     "says: the command compresses by .gz, .bz2, .xz, .zst alone"),
    (["pull", *EOD, "-o", "rows.lz4", "--format", "csv"], 2, "its suffix .lz4 says"),
    (["pull", *EOD, "-o", "rows.parquet.gz"], 2, "a parquet file compresses its own columns"),
    (["flatfile", "STOCK", "EOD", "20240102", "-o", "eod.csv.zip"], 2, "its suffix .zip says"),
    # A flat file's suffix that names another format than --format does.
    (["flatfile", "STOCK", "EOD", "20240102", "-o", "eod.csv", "--format", "jsonl"], 2,
     "'eod.csv' is csv by its suffix, and --format says jsonl"),
    (["flatfile", "STOCK", "EOD", "20240102", "-o", "eod.parquet", "--format", "csv"], 2,
     "'eod.parquet' is parquet by its suffix, and --format says csv"),
    # The library's refusal, and the service's.
    (["pull", "stock_history_eod", "AAPL", "2024013x", "20240105"], 2,
     "'start_date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '2024013x'"),
    (["pull", "option_snapshot_ohlc", "SPY", "20250117"], 5,
     "gRPC status Unimplemented: no script for GetOptionSnapshotOhlc"),
    (["cache", "info", "no-such-cache"], 1, "no cache folder 'no-such-cache'"),
    # A file the library cannot write is no failure of the network, whatever its class.
    (["pull", *EOD, "-o", "missing/rows.csv"], 1, 'IO error: cannot write "missing/rows.csv": '
     'its folder'),
    # A folder that is there but holds no cache (here the command's temporary folder).
    (["cache", "info", "tmp"], 1, "no cache folder 'tmp': it holds no cache's index"),
    (["cache", "clear", "tmp", "--symbol", "AAPL"], 1, "no cache folder 'tmp'"),
])
def test_an_error_is_one_line_last_on_stderr_with_its_status(velqor_cmd, services, tmp_path,
                                                             args, status, text):
    done = run(velqor_cmd, services, tmp_path, *args, text=True)
    assert done.returncode == status, done.stderr
    last = done.stderr.splitlines()[-1]
    assert text in last and last.startswith("velqor"), done.stderr
    assert "Traceback" not in done.stderr
    if status == 2:  # the usage of the command it was given to, never the whole list of names
        assert done.stderr.startswith("usage: velqor") and "stock_history_greeks" not in (
            done.stderr), done.stderr
        words = [a for a in args if not a.startswith("-")][:1]
        if words and words[0] in ("pull", "cache", "backfill"):
            assert done.stderr.startswith(f"usage: velqor {words[0]}"), done.stderr
    assert os.listdir(tmp_path) == ["tmp"]


# A day without rows (the fake's trades and bars are of 2024-01-02 to 2024-01-05 alone).
HOLIDAY = ["stock_history_trade", "AAPL", "--date", "20240110"]


@pytest.mark.parametrize("args", [HOLIDAY, ["stock_history_eod", "AAPL", "20240110",
                                            "20240111"]], ids=["trades", "eod"])
@pytest.mark.parametrize("fmt, where", [("csv", "stdout"), ("csv", "file"), ("jsonl", "file"),
                                        ("parquet", "file"), ("arrow", "file"),
                                        ("parquet", "stdout"), ("arrow", "stdout")])
def test_a_pull_without_rows_is_an_empty_output_and_no_failure(velqor_cmd, services, tmp_path,
                                                               args, fmt, where):
    target = ["-o", f"day.{fmt}"] if where == "file" else ["--format", fmt]
    done = run(velqor_cmd, services, tmp_path, "pull", *args, *target)
    assert (done.returncode, done.stderr) == (0, b"")
    data = (tmp_path / f"day.{fmt}").read_bytes() if where == "file" else done.stdout
    # The columns the endpoint's rows may carry, and no row: a stock endpoint's without the
    # contract's, which no day of the stock's rows has (its files then combine).
    schema = velqor._hooks.endpoint_rows(args[0]).to_arrow().schema
    assert not {"expiration", "strike", "right"} & set(schema.names)
    if fmt == "csv":
        assert data.decode() == ",".join(f'"{c}"' for c in schema.names) + "\n"
    elif fmt == "jsonl":
        assert data == b""
    else:
        got = read(fmt, data, schema)
        assert got.num_rows == 0 and got.schema.equals(schema), got.schema


@pytest.mark.parametrize("target", [[], ["-o", "day.csv"], ["-o", "day.parquet"]])
def test_fail_if_empty_makes_a_pull_without_rows_status_3(velqor_cmd, services, tmp_path,
                                                          target):
    done = run(velqor_cmd, services, tmp_path, "pull", *HOLIDAY, "--fail-if-empty", *target,
               text=True)
    assert (done.returncode, done.stdout) == (3, "")
    assert done.stderr == "velqor: error: no rows: gRPC status NotFound: no data for the request\n"
    assert sorted(os.listdir(tmp_path)) == ["tmp"]
    # With rows, the flag changes nothing.
    assert run(velqor_cmd, services, tmp_path, "pull", *EOD, "--fail-if-empty").returncode == 0


def test_the_network_has_a_status_of_its_own(velqor_cmd, services, tmp_path):
    # Nothing listens on port 1: the connection is refused.
    done = run(velqor_cmd, services, tmp_path, "pull", *EOD,
               env={"QUORVIN_MARKET_DATA_PORT": "1"}, text=True)
    assert done.returncode == 6, done.stderr
    assert done.stderr.startswith("velqor: error: ") and len(done.stderr.splitlines()) == 1


@pytest.mark.parametrize("where", ["the environment", "the config file"])
def test_the_request_timeout_is_a_setting_of_the_environment_or_the_config_file(
        velqor_cmd, services, tmp_path, where):
    # The demo's quote history never answers: the pull ends at the deadline the setting gives,
    # where without it the client's default would wait 300 s.
    args = ["pull", "stock_history_quote", "AAPL", "--date", "20240102"]
    if where == "the environment":
        done = run(velqor_cmd, services, tmp_path, *args,
                   env={"QUORVIN_REQUEST_TIMEOUT_SECS": "1"}, text=True)
    else:
        settings = {k: v for k, v in user_env(services, tmp_path).items()
                    if k.startswith("QUORVIN_")}
        (tmp_path / "job.env").write_text(
            "".join(f"{k}={v}\n" for k, v in settings.items())
            + "QUORVIN_REQUEST_TIMEOUT_SECS=1\n")
        done = run(velqor_cmd, services, tmp_path, "--config", "job.env", *args, text=True)
        (tmp_path / "job.env").unlink()
    assert (done.returncode, done.stdout) == (6, "")
    assert done.stderr == "velqor: error: Request deadline exceeded after 1000 ms\n"
    assert os.listdir(tmp_path) == ["tmp"]


def test_the_statuses_are_in_the_help(velqor_cmd, services, tmp_path):
    shown = " ".join(run(velqor_cmd, services, tmp_path, "--help", text=True).stdout.split())
    for said in ("0 done (a pull without rows too", "2 a usage mistake", "3 no rows, with "
                 "--fail-if-empty", "4 the credentials", "5 the service", "6 the network"):
        assert said in shown, shown


@pytest.mark.parametrize("key, text", [
    (None, "QUORVIN_API_KEY is not set in the environment"),
    ("", "QUORVIN_API_KEY is set but empty"),
    # A key the login does not know: the service's refusal, as the library words it.
    ("not-the-demo-key", "invalid credentials (server returned 401/404)"),
])
def test_a_missing_or_wrong_key_is_the_librarys_error(velqor_cmd, services, tmp_path, key, text):
    done = run(velqor_cmd, services, tmp_path, "pull", *EOD, env={"QUORVIN_API_KEY": key},
               text=True)
    assert done.returncode == 4, done.stderr
    last = done.stderr.splitlines()[-1]
    assert last.startswith("velqor: error: ") and text in last, done.stderr
    assert "Traceback" not in done.stderr
    # How to set a key that is missing.
    assert ("export QUORVIN_API_KEY=..." in last and "--config FILE" in last) == (
        key in (None, "")), last


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_a_failed_pull_leaves_the_file_there_as_it_was(velqor_cmd, services, tmp_path, fmt):
    # The service fails the pull after 3,000 rows: the file written aside goes, the old one stays.
    target = tmp_path / f"bars.{fmt}"
    target.write_bytes(b"the file before")
    done = run(velqor_cmd, services, tmp_path, "pull", "stock_history_ohlc", "AAPL", "--date",
               "20240102", "-o", target.name, text=True)
    assert done.returncode == 5  # the service's failure
    assert "the service gave up" in done.stderr.splitlines()[-1]
    assert target.read_bytes() == b"the file before"
    assert sorted(os.listdir(tmp_path)) == [target.name, "tmp"]
    assert os.listdir(tmp_path / "tmp") == []


def requests_of(services, method):
    return [r for r in services.dravoq.json_command({"cmd": "requests"})["requests"]
            if r["method"].endswith(method)]


def interrupted(cmd, services, tmp_path, ready, sig=signal.SIGINT, within=60):
    """Runs the command until `ready()` holds, then sends it `sig` (SIGINT: Ctrl-C); its status,
    stdout and stderr. A child that never gets ready, or does not end within 30 s of the signal,
    fails the test; it is killed and reaped either way, every wait bounded."""
    proc = subprocess.Popen(cmd, env=user_env(services, tmp_path), cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + within
        while not ready():
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                out, err = proc.communicate(timeout=30)
                pytest.fail(f"the command never got ready (status {proc.returncode}): {err}")
            time.sleep(0.05)
        proc.send_signal(sig)
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate(timeout=30)
            pytest.fail(f"the command did not end within 30 s of {sig.name}: {err}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)
    return proc.returncode, out, err


def test_an_interrupted_run_that_never_gets_ready_fails_within_its_bound(services, tmp_path):
    # A command that never ends and never gets ready: the helper fails the test, and does not
    # wait for the command.
    with pytest.raises(pytest.fail.Exception, match="never got ready"):
        interrupted([sys.executable, "-c", "import time; time.sleep(3600)"], services, tmp_path,
                    lambda: False, within=0.5)


STOPS = [(signal.SIGINT, 130, "velqor: interrupted"), (signal.SIGTERM, 143, "velqor: terminated"),
         (signal.SIGHUP, 129, "velqor: hung up")]


@pytest.mark.parametrize("sig, status, line", STOPS, ids=lambda v: getattr(v, "name", None))
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_a_stop_ends_a_pull_with_its_status_and_leaves_the_file_as_it_was(
        velqor_cmd, services, tmp_path, fmt, sig, status, line):
    # The demo's quote history never comes: the pull waits until it is stopped.
    target = tmp_path / f"quotes.{fmt}"
    target.write_bytes(b"the file before")
    before = len(requests_of(services, "GetStockHistoryQuote"))
    got, out, err = interrupted(
        [*velqor_cmd, "pull", "stock_history_quote", "AAPL", "--date", "20240102", "-o",
         target.name], services, tmp_path,
        lambda: len(requests_of(services, "GetStockHistoryQuote")) > before, sig)
    assert (got, out, err) == (status, "", line + "\n")
    assert target.read_bytes() == b"the file before"
    assert sorted(os.listdir(tmp_path)) == [target.name, "tmp"]
    assert os.listdir(tmp_path / "tmp") == []


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "arrow"])
def test_a_closed_stdout_ends_the_pull_quietly(velqor_cmd, services, tmp_path, fmt):
    # `velqor pull ... | head -c 100`: 20,000 trades are far more than a pipe holds.
    proc = subprocess.Popen([*velqor_cmd, "pull", *TRADES, "--format", fmt],
                            env=user_env(services, tmp_path), cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert len(proc.stdout.read(100)) == 100
        proc.stdout.close()
        err = proc.stderr.read()
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stderr.close()
    assert (proc.returncode, err) == (0, b"")
    assert os.listdir(tmp_path / "tmp") == []


def peak_kib(cmd, env, cwd):
    """The largest resident size the command's process reached, in KiB (the kernel's count)."""
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0, err
    return usage.ru_maxrss


@pytest.mark.skipif(SANITIZE, reason="the sanitizers' memory is no sign of the command's")
def test_a_large_pull_streams_in_bounded_memory(velqor_cmd, services, tmp_path):
    # Each day of BIG has as many trades as asked; the whole pull would take about 100 bytes a
    # row as a list, and as much again as CSV text. A pull four times as large takes no more.
    days = [str(d) for d in DAYS]
    peaks = {}
    for symbol, rows_per_day in (("BIGA", 100_000), ("BIGB", 400_000)):
        script(services.dravoq, "GetStockHistoryTrade", [[{
            "bench_rows": "trade", "days": days, "rows_per_day": rows_per_day,
            "chunk_rows": 20_000}]], match=symbol)
        peaks[symbol] = peak_kib(
            [*velqor_cmd, "pull", "stock_history_trade", symbol, "--start-date", days[0],
             "--end-date", days[-1]], user_env(services, tmp_path), tmp_path)
    grown_mib = (peaks["BIGB"] - peaks["BIGA"]) / 1024
    print("peak resident KiB", peaks)
    # 1.2 million more rows: some 120 MiB as rows, 60 MiB as text.
    assert grown_mib < 40, peaks


def test_each_command_and_endpoint_has_help(velqor_cmd, services, tmp_path):
    from velqor import _cli
    from velqor._cli import facts as _cli_facts
    for args in (["--help"], ["pull", "--help"], ["feed", "--help"], ["replay", "--help"],
                 ["flatfile", "--help"], ["backfill", "--help"], ["cache", "info", "--help"],
                 ["cache", "clear", "--help"], ["config", "--help"], ["endpoints", "--help"]):
        done = run(velqor_cmd, services, tmp_path, *args, text=True)
        assert done.returncode == 0 and done.stdout.startswith("usage: velqor"), args
        if args != ["--help"]:
            assert "\nExample:\n  velqor " in done.stdout and "\nMore: " in done.stdout, args
    # Each command's DATE is what that command takes.
    flat = run(velqor_cmd, services, tmp_path, "flatfile", "--help", text=True).stdout
    assert "YYYYMMDD" in flat and "2024-01-02" not in flat
    # Every endpoint's, from its documentation, with an option per optional parameter.
    methods = [n for n in dir(velqor.MarketDataView) if hasattr(velqor.MarketDataView,
                                                                n + "_builder")]
    found = _cli_facts.endpoints()
    assert sorted(found) == sorted(methods) and len(found) == 60
    import contextlib
    for name, e in found.items():
        text = io.StringIO()
        with contextlib.redirect_stdout(text):
            assert _cli.main(["pull", name, "--help"]) == 0
        doc = getattr(velqor.MarketDataView, name).__doc__
        shown = " ".join(text.getvalue().split())
        assert doc.splitlines()[0] in shown, name
        for p in e.optional:
            assert p.option in text.getvalue(), (name, p.name)
        # Its parameters described, the defaults its documentation gives shown, an example and
        # where the guide is; the method's `progress` paragraph is the Python call's.
        assert "an integer" not in shown and "`progress`:" not in shown, name
        for default in re.findall(r"^\s*- `\w+`: `\"?(.*?)\"?`$", doc.split(
                "Defaults (upstream):")[-1] if "Defaults (upstream):" in doc else "", re.M):
            assert f"(default: {default})" in shown, (name, default)
        assert f"Example: velqor pull {name} " in shown and "More: " in shown, name


def test_endpoints_lists_each_with_the_list_it_returns(velqor_cmd, services, library, tmp_path):
    done = run(velqor_cmd, services, tmp_path, "endpoints", text=True)
    assert done.returncode == 0
    listed = dict(line.split() for line in done.stdout.splitlines())
    assert listed["stock_history_eod"] == type(library.market_data.stock_history_eod(
        "AAPL", "20240102", "20240105")).__name__
    assert listed["stock_list_symbols"] == "StringList"
    assert len(listed) == 60
    one = run(velqor_cmd, services, tmp_path, "endpoints", "stock_history_trade", text=True)
    signature = velqor.MarketDataView.stock_history_trade.__text_signature__
    for name in ("date", "start_time", "end_time", "venue", "start_date", "end_date"):
        assert "--" + name.replace("_", "-") in one.stdout and name in signature
    doc = velqor.MarketDataView.stock_history_trade.__doc__
    assert doc.split("\n\n")[1].strip() in one.stdout and "`progress`" not in one.stdout
    # The defaults its documentation gives; the others are the service's, unsaid.
    assert "--start-time  time, default: 09:30:00" in one.stdout
    assert "--venue       {nqb,utp_cta}, default: nqb" in one.stdout
    assert "--date        date\n" in one.stdout


def test_config_shows_where_each_setting_came_from_and_no_secret(velqor_cmd, services,
                                                                 tmp_path):
    secret = "live-key-0123456789-abcdefgh"
    url = "https://someone:hunter2@login.example/auth"
    done = run(velqor_cmd, services, tmp_path, "config", text=True,
               env={"QUORVIN_API_KEY": secret, "QUORVIN_KAEVEL_URL": url,
                    "QUORVIN_MARKET_DATA_PORT": "4443"})
    assert done.returncode == 0, done.stderr
    rows = {line.split()[0]: line.split()[1:] for line in done.stdout.splitlines()}
    assert rows["market_data_port"] == ["4443", "QUORVIN_MARKET_DATA_PORT"]
    assert rows["request_timeout_secs"] == ["300", "default"]
    assert rows["kaevel_url"] == ["https://****@login.example/auth", "QUORVIN_KAEVEL_URL"]
    assert rows["credentials"] == ["API", "key", "****efgh", "QUORVIN_API_KEY"]
    for part in (secret[:-4], "hunter2", "someone"):
        assert part not in done.stdout + done.stderr
    # From a file, as Client.from_dotenv reads one.
    (tmp_path / "settings.env").write_text(
        f"QUORVIN_API_KEY={secret}\nQUORVIN_MARKET_DATA_PORT=4444\n")
    done = run(velqor_cmd, services, tmp_path, "--config", "settings.env", "config", text=True)
    rows = {line.split()[0]: line.split()[1:] for line in done.stdout.splitlines()}
    assert rows["market_data_port"] == ["4444", "settings.env", "(QUORVIN_MARKET_DATA_PORT)"]
    assert rows["request_timeout_secs"] == ["300", "default"]
    assert secret[:-4] not in done.stdout + done.stderr
    (tmp_path / "settings.env").unlink()


def feed_events(client, subs, seconds=2):
    got = []
    with client.streaming(got.append) as session:
        session.subscribe_many(subs)
        time.sleep(seconds)
    return got


def comparable(records):
    """Events as JSON objects, without what differs from session to session."""
    return [{k: v for k, v in r.items() if k != "received_at_ns"} for r in records
            if r["kind"] in ("quote", "trade")]


@pytest.mark.parametrize("spec", ["QUOTE:SPY", "Trade:SPY:20250117:450:C",
                                  "FULL_TRADES:option"])
def test_a_feeds_kind_is_read_in_any_letter_case(spec):
    from velqor._cli import feed
    kind, _, rest = spec.partition(":")
    assert repr(feed.subscription(spec)) == repr(feed.subscription(f"{kind.lower()}:{rest}"))


def test_feed_prints_the_events_the_library_delivers(velqor_cmd, services, library, tmp_path):
    from velqor._cli import feed
    specs = ["quote:SPY", "trade:SPY:20250117:450:C"]
    done = run(velqor_cmd, services, tmp_path, "feed", *specs, "--seconds", "2", text=True)
    assert (done.returncode, done.stderr) == (0, "")
    printed = [json.loads(line) for line in done.stdout.splitlines()]
    subs = [velqor.Contract.stock("SPY").quote(), velqor.Contract.option(
        "SPY", expiration="20250117", strike=450, right="C").trade()]
    delivered = [feed.event_record(e) for e in feed_events(library, subs)]
    assert comparable(printed) == comparable(delivered) and len(comparable(printed)) == 8
    assert {"kind", "symbol", "sec_type", "strike", "bid", "ask"} <= set(printed[-1]) | set(
        comparable(printed)[0])


def test_feed_records_and_replay_gives_the_recordings_events(velqor_cmd, services, tmp_path):
    from velqor._cli import feed
    done = run(velqor_cmd, services, tmp_path, "feed", "quote:SPY", "--seconds", "2",
               "--record", "rec", text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("recorded ") and done.stdout.endswith(" to rec\n")
    events = []
    velqor.replay(tmp_path / "rec", events.append)
    # Its data events, as the feed's lines are; the session's too where asked, as the feed's.
    for flag, kept in (((), feed.DATA_KINDS), (("--session-events",), None)):
        replayed = run(velqor_cmd, services, tmp_path, "replay", "rec", *flag, text=True)
        assert replayed.returncode == 0, replayed.stderr
        assert [json.loads(line) for line in replayed.stdout.splitlines()] == [
            json.loads(feed.event_line(e)) for e in events if kept is None or e.kind in kept]
    assert any(e.kind == "quote" for e in events)
    for fmt in ("parquet", "arrow", "csv"):
        done = run(velqor_cmd, services, tmp_path, "replay", "rec", "-o", f"events.{fmt}")
        assert done.returncode == 0, done.stderr
        batches = list(velqor.replay_batches(tmp_path / "rec"))
        want = pyarrow.Table.from_batches(batches)
        got = read(fmt, (tmp_path / f"events.{fmt}").read_bytes(), want.schema)
        assert got.equals(want), fmt
        (tmp_path / f"events.{fmt}").unlink()
    import shutil
    shutil.rmtree(tmp_path / "rec")


def test_feed_writes_its_data_events_to_a_file(velqor_cmd, services, tmp_path):
    done = run(velqor_cmd, services, tmp_path, "feed", "quote:SPY", "--seconds", "2", "-o",
               "quotes.parquet", text=True)
    assert (done.returncode, done.stderr) == (0, "")
    quotes = pyarrow.parquet.read_table(tmp_path / "quotes.parquet")
    assert quotes.column("event_type").to_pylist() == ["quote"] * 4
    assert quotes.column("bid").to_pylist() == [475.1, 475.11, 475.12, 475.13]
    (tmp_path / "quotes.parquet").unlink()


@pytest.mark.parametrize("sig, status, line", STOPS, ids=lambda v: getattr(v, "name", None))
def test_ctrl_c_ends_the_feed_cleanly_and_publishes_its_file(velqor_cmd, services, tmp_path,
                                                             sig, status, line):
    # Once the file being written aside has its schema, the session has started.
    def writing():
        return any(n.endswith(".velqor-partial") and (tmp_path / n).stat().st_size > 0
                   for n in os.listdir(tmp_path))

    got, _, err = interrupted([*velqor_cmd, "feed", "quote:SPY", "-o", "quotes.arrow"],
                              services, tmp_path, writing, sig)
    assert (got, err) == (status, line + "\n")
    assert sorted(os.listdir(tmp_path)) == ["quotes.arrow", "tmp"]
    # Whole: an Arrow file of the feed's columns, with the quotes that had come (maybe none).
    quotes = pyarrow.ipc.open_file(str(tmp_path / "quotes.arrow")).read_all()
    assert quotes.schema.names[:2] == ["event_type", "symbol"]
    assert set(quotes.column("event_type").to_pylist()) <= {"quote"}
    (tmp_path / "quotes.arrow").unlink()


@pytest.mark.parametrize("sig, status, line", STOPS[:2], ids=lambda v: getattr(v, "name", None))
def test_a_stop_publishes_the_feeds_json_lines_taken(velqor_cmd, services, tmp_path, sig, status,
                                                     line):
    # Once the file being written aside holds the demo's four quotes.
    def quoted():
        return any(n.endswith(".velqor-partial")
                   and (tmp_path / n).read_bytes().count(b'"kind":"quote"') == 4
                   for n in os.listdir(tmp_path))

    got, _, err = interrupted([*velqor_cmd, "feed", "quote:SPY", "-o", "quotes.jsonl"],
                              services, tmp_path, quoted, sig)
    assert (got, err) == (status, line + "\n")
    assert sorted(os.listdir(tmp_path)) == ["quotes.jsonl", "tmp"]
    records = [json.loads(x) for x in (tmp_path / "quotes.jsonl").read_text().splitlines()]
    assert [r["kind"] for r in records].count("quote") == 4
    (tmp_path / "quotes.jsonl").unlink()


@pytest.mark.parametrize("name, given, fmt", [
    ("eod.jsonl", [], "jsonl"),
    # A suffix that names the format --format names, by its other name or in another case.
    ("eod.ndjson", ["--format", "jsonl"], "jsonl"), ("eod.CSV", ["--format", "csv"], "csv")])
def test_flatfile_writes_what_flatfile_to_path_writes(velqor_cmd, services, library, tmp_path,
                                                      name, given, fmt):
    done = run(velqor_cmd, services, tmp_path, "flatfile", "STOCK", "EOD", "20240102", "-o",
               name, *given, text=True)
    assert (done.returncode, done.stdout) == (0, f"{name}\n"), done.stderr
    path = library.flatfile_to_path("STOCK", "EOD", "20240102", str(tmp_path / "lib"), fmt)
    assert (tmp_path / name).read_bytes() == open(path, "rb").read()
    os.unlink(path)
    (tmp_path / name).unlink()


@pytest.fixture
def empty_day(services):
    """The flat-file servers answering a day without rows: the file's columns, and no row."""
    blob = flatfile_wire.assemble_blob(flatfile_wire.LAYOUTS[("STOCK", "EOD")], [],
                                       flatfile_wire.STOCK)
    services.flat_files.command(cmd="blob", hex=blob.hex())
    yield
    services.flat_files.command(cmd="blob", synthetic=True)


FLAT_HEADER = ("symbol,ms_of_day,ms_of_day2,open,high,low,close,volume,count,bid_size,"
               "bid_exchange,bid,bid_condition,ask_size,ask_exchange,ask,ask_condition,date\n")
FLAT_COLUMNS = FLAT_HEADER.strip().split(",")


# Killed for good (SIGKILL) once its flat file is whole in its scratch folder, as it is read to
# be compressed or copied: no clean-up runs.
KILLED_AT_READ = r'''
import os, signal, sys

def audit(event, args):
    if (event == "open" and isinstance(args[0], str) and args[1] in ("r", "rb")
            and os.path.dirname(args[0]) != os.environ["TMPDIR"]
            and os.path.dirname(os.path.dirname(args[0])) == os.environ["TMPDIR"]):
        os.kill(os.getpid(), signal.SIGKILL)

sys.addaudithook(audit)
'''


@pytest.mark.parametrize("target", [["-o", "day.csv.gz"], ["-o", "-"],
                                    ["-o", "day.csv", "--fail-if-empty"]])
def test_a_later_flat_file_sweeps_the_scratch_a_killed_one_left(velqor_cmd, services, tmp_path,
                                                                target):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(KILLED_AT_READ)
    day = ["flatfile", "STOCK", "EOD", "20240102", *target]
    killed = run(velqor_cmd, services, tmp_path, *day, env={"PYTHONPATH": str(hooks)})
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    (left,) = os.listdir(tmp_path / "tmp")  # the day's file, whole, in its run's folder
    assert os.listdir(tmp_path / "tmp" / left)
    done = run(velqor_cmd, services, tmp_path, *day)
    assert done.returncode == 0, done.stderr
    assert os.listdir(tmp_path / "tmp") == []
    shutil.rmtree(hooks)
    for name in os.listdir(tmp_path):
        if name != "tmp":
            os.unlink(tmp_path / name)


@pytest.mark.parametrize("target, written, empty", [
    (["-o", "day.csv"], "day.csv", FLAT_HEADER.encode()),
    (["-o", "day"], "day.csv", FLAT_HEADER.encode()),
    (["-o", "day.jsonl"], "day.jsonl", b""),
    (["-o", "day.csv.gz"], "day.csv.gz", FLAT_HEADER.encode()),
    (["-o", "-"], None, FLAT_HEADER.encode()),
    (["-o", "day.parquet"], "day.parquet", None),
    (["-o", "day.arrow"], "day.arrow", None),
])
def test_a_flat_file_without_rows_is_an_empty_output_or_with_fail_if_empty_status_3(
        velqor_cmd, services, tmp_path, empty_day, target, written, empty):
    day = ["flatfile", "STOCK", "EOD", "20240110"]
    done = run(velqor_cmd, services, tmp_path, *day, *target, "--fail-if-empty", text=True)
    assert (done.returncode, done.stdout) == (3, ""), done.stderr
    assert done.stderr == "velqor: error: no rows in the flat file of STOCK EOD 20240110\n"
    assert os.listdir(tmp_path) == ["tmp"] and os.listdir(tmp_path / "tmp") == []
    # Without the flag the day is done, its output empty.
    done = run(velqor_cmd, services, tmp_path, *day, *target)
    assert (done.returncode, done.stderr) == (0, b"")
    if written is None:
        data = done.stdout
    else:
        assert done.stdout.decode() == f"{written}\n"
        data = (tmp_path / written).read_bytes()
        (tmp_path / written).unlink()
    if written is not None and written.endswith(".gz"):
        data = gzip.decompress(data)
    if empty is not None:
        assert data == empty
    else:
        # The columns of the day's file, as a day with rows gives them.
        got = read(written.rsplit(".", 1)[1], data, None)
        assert got.num_rows == 0 and got.schema.names == ["symbol", "expiration", "strike",
                                                          "right"] + FLAT_COLUMNS[1:]


def test_fail_if_empty_keeps_a_flat_file_with_rows(velqor_cmd, services, library, tmp_path):
    for target in ("day.csv", "day.csv.gz"):
        done = run(velqor_cmd, services, tmp_path, "flatfile", "STOCK", "EOD", "20240102", "-o",
                   target, "--fail-if-empty", text=True)
        assert (done.returncode, done.stdout, done.stderr) == (0, f"{target}\n", "")
        path = library.flatfile_to_path("STOCK", "EOD", "20240102", str(tmp_path / "lib"),
                                        "csv")
        data = (tmp_path / target).read_bytes()
        assert (gzip.decompress(data) if target.endswith(".gz") else data) == open(
            path, "rb").read()
        os.unlink(path)
        (tmp_path / target).unlink()


# Once the command has made the file it writes aside (an audit hook sees its open), something
# takes the target's place as another program might: a named pipe, or another file.
MEANWHILE = r'''
import os, sys

kind, place, mark = os.environ["VELQOR_TEST_MEANWHILE"].split(":", 2)


def audit(event, args):
    if (event == "open" and args and isinstance(args[0], str)
            and args[0].endswith(".velqor-partial") and not os.path.exists(mark)):
        open(mark, "w").close()
        if os.path.lexists(place):
            os.unlink(place)
        if kind == "fifo":
            os.mkfifo(place, 0o600)
        else:
            with open(place, "w") as f:
                f.write("theirs")


sys.addaudithook(audit)
'''


def write_target(folder, kind):
    """A target of `kind` for `-o`, in `folder`: the path to give and the place the rows go."""
    if kind == "a link":
        (folder / "real").mkdir()
        place = folder / "real" / "kept.csv"
        place.write_bytes(b"the file before")
        place.chmod(0o640)
        (folder / "link.csv").symlink_to("real/kept.csv")
        return folder / "link.csv", place
    place = folder / "eod.csv"
    if kind == "a file":
        place.write_bytes(b"the file before")
        place.chmod(0o600)
    return place, place


@pytest.mark.parametrize("target, meanwhile", [
    ("a file", None), ("a link", None), ("nothing", "fifo"), ("a file", "fifo"),
    ("a link", "fifo"), ("a file", "file")])
def test_a_pulls_file_keeps_its_mode_and_its_link_and_replaces_only_what_it_found(
        velqor_cmd, services, library, tmp_path, target, meanwhile):
    # The file a link names is replaced under its own name, its mode kept; what took the
    # target's place while the rows were written is left as it is and told by the path given.
    folder = tmp_path / "out"
    folder.mkdir()
    path, place = write_target(folder, target)
    mode = stat.S_IMODE(place.stat().st_mode) if place.exists() else 0o666 & ~umask()
    env = {}
    if meanwhile is not None:
        (tmp_path / "hooks").mkdir()
        (tmp_path / "hooks" / "sitecustomize.py").write_text(MEANWHILE)
        mark = tmp_path / "hooks" / "fired"
        hooks = str(tmp_path / "hooks")
        env = {"PYTHONPATH": os.pathsep.join([hooks, *sys.path]) if SANITIZE else hooks,
               "VELQOR_TEST_MEANWHILE": f"{meanwhile}:{place}:{mark}"}
    done = run(velqor_cmd, services, tmp_path, "pull", *EOD, "-o", str(path), env=env, text=True)
    if path != place:
        assert os.readlink(path) == "real/kept.csv"
    if meanwhile is None:
        assert done.returncode == 0, done.stderr
        want = expected(library, EOD)
        assert read("csv", place.read_bytes(), want.schema).equals(want)
        assert stat.S_IMODE(place.stat().st_mode) == mode
    else:
        assert mark.exists(), "the hook never ran"
        taken = "a named pipe" if meanwhile == "fifo" else "another file"
        assert (done.returncode, done.stderr) == (
            1, f'velqor: error: IO error: cannot write "{path}": {taken} took its place while it '
               "was written; it was left as it is and the file written was not published\n")
        if meanwhile == "fifo":
            assert stat.S_ISFIFO(os.lstat(place).st_mode)
        else:
            assert place.read_text() == "theirs"
        shutil.rmtree(tmp_path / "hooks")
    assert sorted(os.listdir(place.parent)) == [place.name]
    assert os.listdir(tmp_path / "tmp") == []
    shutil.rmtree(folder)


def decompressed(path):
    """The bytes of a compressed file, by its suffix."""
    import bz2
    import gzip
    import lzma
    suffix = os.path.splitext(path)[1]
    if suffix == ".zst":
        with pyarrow.CompressedInputStream(pyarrow.OSFile(str(path)), "zstd") as f:
            return f.read()
    return {".gz": gzip, ".bz2": bz2, ".xz": lzma}[suffix].open(path).read()


@pytest.mark.parametrize("name, given, fmt", [
    ("rows.csv.gz", [], "csv"), ("rows.csv.bz2", [], "csv"), ("rows.jsonl.xz", [], "jsonl"),
    ("rows.csv.zst", [], "csv"), ("rows.gz", ["--format", "csv"], "csv")])
def test_a_compressions_suffix_compresses_the_rows(velqor_cmd, services, library, tmp_path, name,
                                                   given, fmt):
    plain = run(velqor_cmd, services, tmp_path, "pull", *TRADES, "--list-order", "--format", fmt)
    done = run(velqor_cmd, services, tmp_path, "pull", *TRADES, "--list-order", "-o", name,
               *given)
    assert (done.returncode, done.stderr) == (0, b"")
    assert decompressed(tmp_path / name) == plain.stdout and len(plain.stdout) > 100_000
    assert sorted(os.listdir(tmp_path)) == [name, "tmp"]


def test_a_compressed_flat_file_and_flat_files_as_parquet_and_arrow(velqor_cmd, services, library,
                                                                     tmp_path):
    day = ["flatfile", "STOCK", "EOD", "20240102", "-o"]
    path = library.flatfile_to_path("STOCK", "EOD", "20240102", str(tmp_path / "lib.csv"))
    text = open(path, "rb").read()
    os.unlink(path)
    rows = library.flat_files.request("STOCK", "EOD", "20240102").to_arrow()
    for name in ("eod.csv.gz", "eod.parquet", "eod.arrow", "eod.feather"):
        done = run(velqor_cmd, services, tmp_path, *day, name, text=True)
        assert (done.returncode, done.stdout, done.stderr) == (0, f"{name}\n", "")
        if name.endswith(".gz"):
            assert decompressed(tmp_path / name) == text
        else:
            got = read("parquet" if name.endswith(".parquet") else "arrow",
                       (tmp_path / name).read_bytes(), rows.schema)
            assert got.equals(rows) and got.num_rows > 0
        (tmp_path / name).unlink()
    assert os.listdir(tmp_path) == ["tmp"]


def test_a_target_in_place_without_a_suffix_takes_stdouts_format(velqor_cmd, services, library,
                                                                 tmp_path):
    want = expected(library, EOD)
    for target in ("/dev/null", "/dev/stdout"):
        done = run(velqor_cmd, services, tmp_path, "pull", *EOD, "-o", target)
        assert (done.returncode, done.stderr) == (0, b""), target
        assert done.stdout == (b"" if target == "/dev/null" else run(
            velqor_cmd, services, tmp_path, "pull", *EOD).stdout)
    # A named pipe without a suffix, its reader there first.
    fifo = tmp_path / "rows"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()), daemon=True)
    reader.start()
    done = run(velqor_cmd, services, tmp_path, "pull", *EOD, "-o", str(fifo))
    if done.returncode != 0:  # the pipe never opened: its reader is let go
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    reader.join(60)
    assert (done.returncode, done.stderr) == (0, b"") and got
    assert read("csv", got[0], want.schema).equals(want)
    fifo.unlink()


@pytest.mark.parametrize("args", [
    ["feed", "quote:SPY", "--seconds", "1", "--record", "rec", "--format", "csv"],
    ["feed", "quote:SPY", "--seconds", "1", "--record", "rec", "-o", "/dev/stdout", "--format",
     "jsonl"],
    ["flatfile", "STOCK", "EOD", "20240102", "-o", "/dev/stdout"]], ids=["feed-csv",
                                                                      "feed-jsonl", "flatfile"])
def test_the_commands_own_line_never_lands_among_the_rows_on_stdout(
        velqor_cmd, services, library, tmp_path, args):
    done = run(velqor_cmd, services, tmp_path, *args)
    assert done.returncode == 0, done.stderr
    if args[0] == "flatfile":
        path = library.flatfile_to_path("STOCK", "EOD", "20240102", str(tmp_path / "lib"), "csv")
        assert (done.stdout, done.stderr) == (open(path, "rb").read(), b"")
        os.unlink(path)
        return
    # The events alone on stdout; the recording's line on stderr.
    assert re.fullmatch(rb"recorded \d+ events in \d+ segments? to rec\n", done.stderr), \
        done.stderr
    lines = done.stdout.splitlines()
    assert lines and b"recorded" not in done.stdout
    if "csv" in args:
        assert pyarrow.csv.read_csv(io.BytesIO(done.stdout)).num_rows == len(lines) - 1
    else:
        assert all(isinstance(json.loads(line), dict) for line in lines)
    shutil.rmtree(tmp_path / "rec")


@pytest.mark.parametrize("closed, args, status", [
    (">&-", ["pull", *EOD], 1), (">&-", ["pull", *EOD, "-o", "eod.csv"], 0),
    (">&-", ["--version"], 1), ("2>&-", ["pull", "stock_history_eod", "AAPL", "2024010", "20240105"],
                                2)])
def test_a_stream_the_shell_closed_is_told_or_not_needed(velqor_cmd, services, library, tmp_path,
                                                        closed, args, status):
    # Python gives a descriptor the shell closed as None.
    done = subprocess.run(["bash", "-c", f'exec "$@" {closed}', "velqor", *velqor_cmd, *args],
                          env=user_env(services, tmp_path), cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr + done.stdout
    if closed == "2>&-":  # nothing the command tells lands among the rows on stdout
        assert done.stdout == ""
    elif status == 1:
        assert done.stderr == "velqor: error: [Errno 9] stdout is closed\n"
    else:
        want = expected(library, EOD)
        assert read("csv", (tmp_path / "eod.csv").read_bytes(), want.schema).equals(want)
        (tmp_path / "eod.csv").unlink()


def test_backfill_without_dask_names_the_extra(velqor_cmd, services, tmp_path):
    if SANITIZE:
        pytest.skip("the build's interpreter has dask")
    done = run(velqor_cmd, services, tmp_path, "backfill", "stock_history_trade", "AAPL",
               "--start-date", "20240102", "--end-date", "20240105", "-o", "ds", text=True)
    assert done.returncode == 1
    assert "pip install 'velqor-py[dask]'" in done.stderr.splitlines()[-1]
    assert not (tmp_path / "ds").exists()


def test_backfill_writes_the_dataset_of_write_history(venvs, velqor_cmd, services, library,
                                                      tmp_path):
    cmd = velqor_cmd if SANITIZE else [venvs.python(frozenset({"dask"}), frozenset()),
                                       *velqor_cmd]
    done = run(cmd, services, tmp_path, "backfill", "stock_history_trade", "AAPL",
               "--start-date", "20240102", "--end-date", "20240105", "-o", "ds", text=True)
    assert done.returncode == 0, done.stderr
    dataset = pyarrow.parquet.read_table(tmp_path / "ds")
    want = library.market_data.stock_history_trade("AAPL", start_date="20240102",
                                                   end_date="20240105").to_arrow()
    assert dataset.num_rows == want.num_rows
    assert sorted(dataset.column("price").to_pylist()) == sorted(want.column("price").to_pylist())
    # The cluster's scratch space goes with it.
    assert os.listdir(tmp_path / "tmp") == []
    shutil.rmtree(tmp_path / "ds")


def test_a_backfills_failing_symbol_is_one_line_saying_what_is_whole(venvs, velqor_cmd,
                                                                     services, tmp_path):
    script(services.dravoq, "GetStockHistoryTrade", [[{"status": 13, "message": "it broke"}]],
           match="BADX")
    cmd = velqor_cmd if SANITIZE else [venvs.python(frozenset({"dask"}), frozenset()),
                                       *velqor_cmd]
    done = run(cmd, services, tmp_path, "backfill", "stock_history_trade", "BADX",
               "--start-date", "20240102", "--end-date", "20240103", "-o", "ds", text=True)
    # The cluster's own record of the failed task and its traceback are not shown.
    assert done.returncode == 5 and done.stdout == "", done.stderr
    assert done.stderr == ("velqor: error: gRPC status Internal: it broke (0 whole files in "
                           "'ds'; a rerun asks only for the rest)\n")
    shutil.rmtree(tmp_path / "ds", ignore_errors=True)
    assert os.listdir(tmp_path / "tmp") == []


def test_cache_info_and_clear(velqor_cmd, services, tmp_path):
    done = run(velqor_cmd, services, tmp_path, "pull", *TRADES, "--cache", "cache", "-o",
               "t.parquet")
    assert done.returncode == 0, done.stderr
    cache = velqor.Cache(tmp_path / "cache")
    info = run(velqor_cmd, services, tmp_path, "cache", "info", "cache", "--json", text=True)
    assert info.returncode == 0, info.stderr
    held = cache.info()
    # What the folder holds, not what this process (which read nothing) read of it.
    assert json.loads(info.stdout) == {"bytes": held["bytes"], "days": held["days"], "entries": [
        {**e, "ranges": [["20240102", "20240105"]]} for e in cache.summary()]}
    assert held["days"] == 4
    lines = run(velqor_cmd, services, tmp_path, "cache", "info", "cache", text=True).stdout
    assert f"days: {held['days']}" in lines.splitlines()
    assert "hits" not in lines and "misses" not in lines
    entry = cache.summary()[0]
    size = f"{entry['bytes'] / 1024:.1f}"  # in KiB, as people read sizes
    assert ["stock_history_trade", "AAPL", str(entry["days"]), size, "KiB",
            "20240102-20240105"] in [
        line.split() for line in lines.splitlines()]
    assert f"bytes: {held['bytes'] / 1024:.1f} KiB" in lines.splitlines()
    cleared = run(velqor_cmd, services, tmp_path, "cache", "clear", "cache", "--symbol", "AAPL",
                  text=True)
    assert (cleared.returncode, cleared.stdout) == (0, "removed 4 days\n")
    assert cache.info()["days"] == 0
    import shutil
    shutil.rmtree(tmp_path / "cache")
    (tmp_path / "t.parquet").unlink()


def test_shell_completion_completes_commands_endpoints_and_options(velqor_cmd, services,
                                                                   tmp_path):
    script_text = run(velqor_cmd, services, tmp_path, "--completion", "bash", text=True).stdout
    (tmp_path / "velqor.bash").write_text(script_text)

    def complete(line):
        words = line.split(" ")
        probe = (f"source {tmp_path / 'velqor.bash'}\nCOMP_WORDS=({' '.join(words)})\n"
                 f"COMP_CWORD={len(words) - 1}\nCOMP_LINE='{line}'\nCOMP_POINT={len(line)}\n"
                 f"_shtab_velqor velqor\nprintf '%s\\n' \"${{COMPREPLY[@]}}\"\n")
        done = subprocess.run(["bash", "-c", probe], capture_output=True, text=True, timeout=30)
        return done.stdout.split()

    assert "pull" in complete("velqor pu")
    assert complete("velqor pull stock_history_e") == ["stock_history_eod"]
    assert "--start-date" in complete("velqor pull stock_history_trade --start-")
    assert "stock_history_trade" not in complete("velqor pull option_")
    (tmp_path / "velqor.bash").unlink()
    zsh = run(velqor_cmd, services, tmp_path, "--completion", "zsh", text=True)
    assert zsh.returncode == 0 and "#compdef velqor" in zsh.stdout


# Raises a signal in the command's own process at one moment of its run, the first time it comes:
# where a module is about to be imported, or a Parquet writer finalised; or once a file has been
# opened or a folder made (an audit hook sees the call, whose return lets the signal through:
# Python handles it in the caller, after the call's work is done), or once the library's last
# step of a whole write has renamed the file into place (its hook wrapped); or as the process
# ends: at its first write to stdout (its file's writes wrapped), in its last exit handler (this
# module's, registered first, runs last), or as the interpreter finalises (an object of this
# module's finalised). It marks that it did, so that a test knows the moment came. (It uses
# `_signal`, which the interpreter has loaded already, so that `signal`'s import is the
# command's own.)
STOP_AT = r'''
import _signal as signal, atexit, io, os, sys, threading

kind, what = os.environ["VELQOR_TEST_STOP_AT"].split(":", 1)
sig = int(os.environ["VELQOR_TEST_STOP_SIGNAL"])
fired = []


def fire():
    if not fired:
        fired.append(True)
        open(os.environ["VELQOR_TEST_STOP_MARK"], "w").close()
        signal.raise_signal(sig)


def fire_after():
    """The signal held back until the audited call has returned: let through at the first event
    of its caller's (a call or a return), where Python raises it."""
    if fired:
        return
    fired.append(True)
    open(os.environ["VELQOR_TEST_STOP_MARK"], "w").close()
    signal.pthread_sigmask(signal.SIG_BLOCK, {sig})
    signal.pthread_kill(threading.main_thread().ident, sig)
    hook = {audit.__code__, fire_after.__code__}

    def returned(frame, event, arg):
        if frame.f_code not in hook:
            sys.setprofile(None)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {sig})

    sys.setprofile(returned)


def wrap_publish():
    import velqor
    publish = velqor._hooks.publish_synced

    def published(aside, *rest):
        publish(aside, *rest)
        if what in os.path.basename(aside):
            fire()

    velqor._hooks.publish_synced = published


class Finder:
    def find_spec(self, name, path=None, target=None):
        if kind == "import" and name == what:
            fire()
        if kind == "published" and name == "velqor._cli.output":
            wrap_publish()
        if kind == "del" and name == "pyarrow.parquet":
            sys.meta_path.remove(self)
            import importlib.util
            spec = importlib.util.find_spec(name)
            run = spec.loader.exec_module

            def exec_module(module):
                run(module)
                finalise = module.ParquetWriter.__del__

                def __del__(writer):
                    fire()
                    finalise(writer)

                module.ParquetWriter.__del__ = __del__

            spec.loader.exec_module = exec_module
            return spec
        return None


sys.meta_path.insert(0, Finder())


def audit(event, args):
    if (kind in ("open", "os.mkdir") and event == kind and args
            and isinstance(args[0], str) and what in os.path.basename(args[0])):
        fire_after()


sys.addaudithook(audit)


class Stdout(io.FileIO):
    def write(self, data):
        fire()
        return super().write(data)


class Finalised:
    # What it calls bound now: the interpreter clears the modules' names as it finalises them.
    def __del__(self, mark=os.environ["VELQOR_TEST_STOP_MARK"], sig=sig, open=open,
                raise_signal=signal.raise_signal):
        open(mark, "w").close()
        raise_signal(sig)


if kind == "write" and what == "stdout":
    sys.stdout = io.TextIOWrapper(io.BufferedWriter(Stdout(1, "w", closefd=False)),
                                  encoding=sys.stdout.encoding, errors=sys.stdout.errors)
if kind == "exit" and what == "atexit":
    atexit.register(fire)
if kind == "exit" and what == "finalising":
    finalised = Finalised()
'''


LISTED = "in the list's order"


@pytest.mark.skipif(SANITIZE, reason="the console script's first module is the wheel's")
@pytest.mark.parametrize("moment, published, sig, status, line, order", [
    # Its start: the extension's import, the parse of its type information.
    ("import:velqor", False, *STOPS[0], LISTED),
    ("import:velqor", False, *STOPS[1], LISTED),
    ("open:__init__.pyi", False, *STOPS[2], LISTED),
    ("open:__init__.pyi", False, *STOPS[1], LISTED),
    # The pull's own folder beside the target, just made; the file written aside, just made.
    ("os.mkdir:.velqor-", False, *STOPS[0], LISTED),
    ("open:velqor-partial", False, *STOPS[0], LISTED),
    ("open:velqor-partial", False, *STOPS[2], LISTED),
    # Inside a finaliser, which Python would print as ignored and go on: raised again before
    # the file is published.
    ("del:ParquetWriter", False, *STOPS[0], LISTED),
    # The file written aside has just taken the target's name.
    ("published:velqor-partial", True, *STOPS[1], LISTED),
    # The same moments of a pull whose rows go out as they arrive, with nothing staged.
    ("open:velqor-partial", False, *STOPS[0], "as the rows arrive"),
    ("published:velqor-partial", True, *STOPS[1], "as the rows arrive"),
], ids=lambda v: getattr(v, "name", v if isinstance(v, str) else None))
def test_a_stop_at_any_moment_ends_with_its_status_one_line_and_the_file_whole(
        velqor_cmd, services, library, tmp_path, moment, published, sig, status, line, order):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(STOP_AT)
    mark = tmp_path / "hooks" / "fired"
    target = tmp_path / "trades.csv"
    target.write_bytes(b"the file before")
    # In the list's order, the pull is staged in a folder of its own beside the target.
    staged = ["--list-order"] if order == LISTED else []
    done = run(velqor_cmd, services, tmp_path, "pull", *TRADES, *staged, "-o", target.name, env={
        "PYTHONPATH": str(hooks), "VELQOR_TEST_STOP_AT": moment,
        "VELQOR_TEST_STOP_SIGNAL": str(int(sig)), "VELQOR_TEST_STOP_MARK": str(mark)})
    assert mark.exists(), "the moment never came"
    assert (done.returncode, done.stdout, done.stderr.decode()) == (status, b"", line + "\n")
    if published:  # whole
        want = expected(library, TRADES)
        got = read("csv", target.read_bytes(), want.schema)
        assert got.equals(want) if staged else as_rows(got) == as_rows(want)
    else:
        assert target.read_bytes() == b"the file before"
    assert sorted(os.listdir(tmp_path)) == ["hooks", "tmp", target.name]
    assert os.listdir(tmp_path / "tmp") == []
    shutil.rmtree(hooks)
    target.unlink()


# The command's own start and end. The signal module's import: the console script's first module
# sets the handlers before it (before that module nothing of the command's runs). Stdout's one
# write, once the work is done, to a reader that has stopped reading (its pipe full): the stop
# ends the process at once, what stdout held dropped. Its last exit handler, the work whole: the
# signal's status and line all the same. The interpreter's finalisation, where a signal would end
# the process by its default action: the command's process ends before it, so it never comes.
@pytest.mark.skipif(SANITIZE, reason="the console script's first module is the wheel's")
@pytest.mark.parametrize("moment, sig, status, line", [
    ("import:signal", *STOPS[0]), ("import:signal", *STOPS[1]),
    ("write:stdout", *STOPS[0]), ("write:stdout", *STOPS[1]), ("write:stdout", *STOPS[2]),
    ("exit:atexit", *STOPS[0]), ("exit:atexit", *STOPS[1]),
    ("exit:finalising", *STOPS[1]),
], ids=lambda v: getattr(v, "name", v if isinstance(v, str) and ":" in v else None))
def test_a_stop_as_the_command_starts_or_ends_is_its_status_and_one_line(
        velqor_cmd, services, tmp_path, moment, sig, status, line):
    listing = run(velqor_cmd, services, tmp_path, "endpoints").stdout
    assert len(listing) < 8192  # so that its one write to stdout is the last flush's
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(STOP_AT)
    mark = hooks / "fired"
    env = user_env(services, tmp_path, PYTHONPATH=str(hooks), VELQOR_TEST_STOP_AT=moment,
                   VELQOR_TEST_STOP_SIGNAL=str(int(sig)), VELQOR_TEST_STOP_MARK=str(mark))
    read_end, write_end = os.pipe()
    filler = b""
    try:
        if moment == "write:stdout":
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
            filler = b"x" * fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
            os.write(write_end, filler)
        proc = subprocess.Popen([*velqor_cmd, "endpoints"], env=env, cwd=tmp_path,
                                stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        write_end = None
        try:
            _, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate(timeout=30)
            pytest.fail(f"the command did not end within 30 s of {sig.name}")
        out = b""
        while block := os.read(read_end, 1 << 16):
            out += block
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    if moment == "exit:finalising":
        assert not mark.exists(), "the interpreter finalised the command's process"
        assert (proc.returncode, err, out) == (0, b"", listing)
    else:
        assert mark.exists(), "the moment never came"
        assert (proc.returncode, err.decode()) == (status, line + "\n")
        assert out == (listing if moment == "exit:atexit" else filler)
    shutil.rmtree(hooks)


@pytest.fixture(scope="module")
def recorded(velqor_cmd, services, tmp_path_factory):
    """A recording of the demo's quotes, made by the command."""
    where = tmp_path_factory.mktemp("recorded")
    done = run(velqor_cmd, services, where, "feed", "quote:SPY", "--seconds", "2", "--record",
               "rec")
    assert done.returncode == 0, done.stderr
    yield where / "rec"
    shutil.rmtree(where)


def recording_copy(recorded, where, *, refused_after=False, cut=False):
    """A copy of the recording at `where`: with its segment again as a second one and then a
    FIFO in a third one's place, which every reader refuses once it reaches it (`refused_after`),
    or with its segment cut short (`cut`)."""
    shutil.copytree(recorded, where)
    (first,) = sorted(where.iterdir())
    if cut:
        data = first.read_bytes()
        first.write_bytes(data[:len(data) * 2 // 3])
    if refused_after:
        shutil.copy(first, where / first.name.replace("-0000000001-", "-0000000002-"))
        os.mkfifo(where / first.name.replace("-0000000001-", "-0000000003-"))
    return where


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no full device here")
@pytest.mark.parametrize("args, path", [
    (["pull", *EOD, "-o", "/dev/full"], "/dev/full"),
    (["pull", *EOD, "-o", "/dev/full", "--format", "parquet"], "/dev/full"),
    (["pull", *TRADES, "-o", "/dev/full", "--format", "parquet"], "/dev/full"),
    (["replay", "RECORDED", "-o", "/dev/full"], "/dev/full"),
    (["replay", "RECORDED", "-o", "/dev/full", "--format", "csv"], "/dev/full"),
], ids=["pull-csv", "pull-parquet", "pull-streamed-parquet", "replay-jsonl", "replay-csv"])
def test_a_full_device_is_one_style_of_line_naming_the_path(velqor_cmd, services, tmp_path,
                                                            recorded, args, path):
    args = [str(recorded) if a == "RECORDED" else a for a in args]
    done = run(velqor_cmd, services, tmp_path, *args, text=True)
    assert (done.returncode, done.stderr) == (1, f'velqor: error: IO error: cannot write "{path}"'
                                              ': No space left on device (os error 28)\n')


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no full device here")
@pytest.mark.parametrize("args", [
    ["pull", *EOD], ["pull", *TRADES, "--format", "parquet"], ["pull", *TRADES, "--format", "arrow"],
    ["replay", "RECORDED"], ["endpoints"], ["--help"], ["pull", "stock_history_eod", "--help"],
], ids=["pull-csv", "pull-parquet", "pull-arrow", "replay", "endpoints", "help", "pull-help"])
def test_a_full_stdout_is_told_in_the_style_of_a_files_line(velqor_cmd, services, tmp_path,
                                                            recorded, args):
    args = [str(recorded) if a == "RECORDED" else a for a in args]
    with open("/dev/full", "wb") as full:
        done = subprocess.run([*velqor_cmd, *args], env=user_env(services, tmp_path),
                              cwd=tmp_path, stdout=full, stderr=subprocess.PIPE, text=True,
                              timeout=120)
    assert (done.returncode, done.stderr) == (
        1, "velqor: error: IO error: cannot write stdout: No space left on device (os error 28)\n")


def test_a_replay_of_a_path_that_is_not_there_says_so(velqor_cmd, services, tmp_path):
    done = run(velqor_cmd, services, tmp_path, "replay", "nowhere", text=True)
    assert (done.returncode, done.stderr) == (1, 'velqor: error: IO error: cannot read "nowhere": '
                                              'No such file or directory (os error 2)\n')


def test_a_replay_whose_write_fails_fails_with_one_line(velqor_cmd, services, tmp_path,
                                                         recorded):
    # stdout a descriptor open only for reading: each event's write fails, as on a full disk;
    # unbuffered, each fails as it is made, as those of a replay longer than the buffer do.
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    with open(blocker, "rb") as readonly:
        done = subprocess.run([*velqor_cmd, "replay", str(recorded)], cwd=tmp_path,
                              env=user_env(services, tmp_path, PYTHONUNBUFFERED="1"),
                              stdout=readonly,
                              stderr=subprocess.PIPE, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (1, "velqor: error: [Errno 9] Bad file descriptor\n")
    blocker.unlink()


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet", "arrow"])
def test_a_replay_refused_midway_leaves_the_file_as_it_was_with_one_line(
        velqor_cmd, services, tmp_path, recorded, fmt):
    # Two whole segments, then one this velqor cannot read: refused once the file is open.
    recording_copy(recorded, tmp_path / "rec", refused_after=True)
    target = tmp_path / f"events.{fmt}"
    target.write_bytes(b"the file before")
    done = run(velqor_cmd, services, tmp_path, "replay", "rec", "-o", target.name, text=True)
    assert done.returncode == 1
    (line,) = done.stderr.splitlines()
    assert line.startswith("velqor: error: ") and "it is a FIFO, not a file" in line, line
    assert target.read_bytes() == b"the file before"
    assert sorted(os.listdir(tmp_path)) == [target.name, "rec", "tmp"]
    assert os.listdir(tmp_path / "tmp") == []
    shutil.rmtree(tmp_path / "rec")
    target.unlink()


@pytest.mark.parametrize("args, told", [([], True), (["-q"], False)])
def test_a_torn_recordings_warning_is_told_once_as_the_commands_own(
        velqor_cmd, services, tmp_path, recorded, args, told):
    recording_copy(recorded, tmp_path / "rec", cut=True)
    done = run(velqor_cmd, services, tmp_path, *args, "replay", "rec", text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    if told:
        assert len(lines) == 1 and lines[0].startswith(
            "velqor: warning: recording segment rec/segment-0000000001-"), lines
        assert "was cut short" in lines[0]
    else:
        assert lines == []
    shutil.rmtree(tmp_path / "rec")


def test_ctrl_c_ends_a_backfill_at_once_with_one_line(venvs, velqor_cmd, services, tmp_path):
    # The demo's quote history never comes: every worker waits in its pull.
    cmd = velqor_cmd if SANITIZE else [venvs.python(frozenset({"dask"}), frozenset()),
                                       *velqor_cmd]
    before = len(requests_of(services, "GetStockHistoryQuote"))
    status, out, err = interrupted(
        [*cmd, "backfill", "stock_history_quote", "AAPL", "MSFT", "--start-date", "20240102",
         "--end-date", "20240105", "-o", "ds"], services, tmp_path,
        lambda: len(requests_of(services, "GetStockHistoryQuote")) > before)
    assert (status, out, err) == (130, "", "velqor: interrupted\n")
    for folder, _, files in os.walk(tmp_path / "ds"):
        assert files == [], (folder, files)
    assert os.listdir(tmp_path / "tmp") == []  # the cluster's scratch space gone too
    shutil.rmtree(tmp_path / "ds", ignore_errors=True)


def column_kinds(fields):
    """Each column's kind of type (float, integer, text, truth value), whatever its width."""
    def kind(t):
        t = str(t).lower()
        for word, k in (("float", "float"), ("double", "float"), ("int", "integer"),
                        ("bool", "truth"), ("str", "text"), ("object", "text")):
            if word in t:
                return k
        return t
    return {name: kind(t) for name, t in fields}


@pytest.mark.parametrize("reader", ["pyarrow", "polars", "pandas"])
def test_csv_reads_back_as_the_methods_column_types(velqor_cmd, services, library, tmp_path,
                                                    reader):
    # The demo's end-of-day opens and closes are whole dollars: 185.0, a float all the same.
    done = run(velqor_cmd, services, tmp_path, "pull", *EOD)
    assert done.returncode == 0, done.stderr
    want = expected(library, EOD)
    assert 185.0 in want.column("open").to_pylist()
    if reader == "pyarrow":
        fields = [(f.name, f.type) for f in pyarrow.csv.read_csv(io.BytesIO(done.stdout)).schema]
    elif reader == "polars":
        import polars
        fields = list(polars.read_csv(io.BytesIO(done.stdout)).schema.items())
    else:
        import pandas
        fields = list(pandas.read_csv(io.BytesIO(done.stdout)).dtypes.items())
    assert column_kinds(fields) == column_kinds((f.name, f.type) for f in want.schema)
    assert b",185.0," in done.stdout


def test_feed_and_replay_give_one_json_lines_shape(velqor_cmd, services, tmp_path, recorded):
    shutil.copytree(recorded, tmp_path / "rec")
    shown = run(velqor_cmd, services, tmp_path, "replay", "rec")
    assert shown.returncode == 0, shown.stderr
    assert json.loads(shown.stdout.splitlines()[0])["kind"]
    for args in (["--format", "jsonl"], ["-o", "-"], ["-o", "-", "--format", "jsonl"]):
        done = run(velqor_cmd, services, tmp_path, "replay", "rec", *args)
        assert (done.returncode, done.stdout) == (0, shown.stdout), args
    done = run(velqor_cmd, services, tmp_path, "replay", "rec", "-o", "events.jsonl")
    assert (done.returncode, (tmp_path / "events.jsonl").read_bytes()) == (0, shown.stdout)
    # A live feed's lines, with --format jsonl as without.
    for args in ([], ["--format", "jsonl"]):
        done = run(velqor_cmd, services, tmp_path, "feed", "quote:SPY", "--seconds", "2", *args,
                   text=True)
        assert done.returncode == 0, done.stderr
        records = [json.loads(line) for line in done.stdout.splitlines()]
        assert [r["kind"] for r in records if r["kind"] == "quote"] == ["quote"] * 4, args
        assert {r["sec_type"] for r in records if r["kind"] == "quote"} == {"STOCK"}, args
    for command in ("feed", "replay"):
        text = " ".join(run(velqor_cmd, services, tmp_path, command, "--help",
                            text=True).stdout.split())
        assert "jsonl (the default, on stdout too) an object per event" in text, command
        assert "csv by default" not in text, command
    shutil.rmtree(tmp_path / "rec")
    (tmp_path / "events.jsonl").unlink()


def test_dash_is_stdout(velqor_cmd, services, library, tmp_path):
    done = run(velqor_cmd, services, tmp_path, "pull", *EOD, "-o", "-", "--format", "parquet")
    assert done.returncode == 0, done.stderr
    assert read("parquet", done.stdout, None).equals(expected(library, EOD))
    flat = run(velqor_cmd, services, tmp_path, "flatfile", "STOCK", "EOD", "20240102", "-o", "-",
               "--format", "jsonl")
    assert flat.returncode == 0, flat.stderr
    path = library.flatfile_to_path("STOCK", "EOD", "20240102", str(tmp_path / "lib"), "jsonl")
    assert flat.stdout == open(path, "rb").read()
    os.unlink(path)
    assert sorted(os.listdir(tmp_path)) == ["tmp"]
    assert os.listdir(tmp_path / "tmp") == []


def test_a_live_feed_reaches_a_pipe_as_its_events_come(velqor_cmd, services, tmp_path):
    # No --seconds: the feed runs until it is stopped, and its rows are read while it runs.
    proc = subprocess.Popen([*velqor_cmd, "feed", "quote:SPY", "--format", "csv"],
                            env=user_env(services, tmp_path), cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(
        proc.stdout.readline() for _ in range(5)), daemon=True)
    try:
        reader.start()
        reader.join(60)
        # What had come while the feed ran (the rest comes once it ends).
        running, got = proc.poll() is None, list(lines)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate(timeout=30)
    assert running and len(got) == 5, got
    assert got[0].startswith(b'"event_type","symbol"')
    assert [line.split(b",")[0] for line in got[1:]] == [b'"quote"'] * 4


def test_version_is_the_distributions_and_leaves_the_greeks_own(velqor_cmd, services, venvs,
                                                                tmp_path):
    python = venvs.python(frozenset(), frozenset())
    wanted = subprocess.run([python, "-c", "import velqor; print(velqor.__version__)"],
                            capture_output=True, text=True, timeout=60).stdout.strip()
    metadata = subprocess.run(
        [python, "-c", "from importlib import metadata; print(metadata.version('velqor-py'))"],
        capture_output=True, text=True, timeout=60).stdout.strip()
    assert wanted == metadata and wanted
    done = run(velqor_cmd, services, tmp_path, "--version", text=True)
    assert (done.returncode, done.stdout) == (0, f"velqor {wanted}\n")
    assert f"velqor {wanted}:" in run(velqor_cmd, services, tmp_path, "--help", text=True).stdout
    # The Greeks endpoints' own --version reaches the request.
    done = run(velqor_cmd, services, tmp_path, "pull", "option_history_greeks_all", "SPY",
               "20250117", "--date", "20240102", "--version", "1", text=True)
    assert done.returncode == 5 and "no script for GetOptionHistoryGreeksAll" in done.stderr


def test_the_bar_of_a_pull_cut_into_bands_is_drawn_by_its_fraction():
    from velqor._cli import common
    stream = io.StringIO()
    # No band has ended: the bytes move the bar (a band's half at 1 MiB of each).
    common.Bar(stream)(velqor.Progress(bands_total=4, bytes_received=4 << 20, rows=149_000,
                                       elapsed=1.0))
    assert stream.getvalue() == ("\rvelqor: [##########----------] 149,000 rows, 4.0 MiB, "
                                 "0/4 bands, 1.0 s")


@pytest.mark.parametrize("report, drawn", [
    # Work that lasts under half a second draws nothing.
    ([velqor.Progress(rows=10, elapsed=0.2), velqor.Progress(rows=20, finished=True)], False),
    ([velqor.Progress(rows=10, elapsed=0.2), velqor.Progress(rows=2000, elapsed=0.6,
                                                            bytes_received=3 << 20),
      velqor.Progress(rows=3000, elapsed=0.9), velqor.Progress(rows=4000, finished=True)], True),
])
def test_the_bar_shows_only_work_that_lasts_and_is_cleared_when_it_ends(report, drawn):
    from velqor._cli import common
    stream = io.StringIO()
    bar = common.Bar(stream)
    for p in report:
        bar(p)
    text = stream.getvalue()
    assert bool(text) == drawn
    if drawn:
        assert "velqor: 2,000 rows, 3.0 MiB, 0.6 s" in text
        # The last line written blanks the longest one drawn and leaves the cursor at its start.
        assert text.endswith("\r" + " " * len("velqor: 2,000 rows, 3.0 MiB, 0.6 s") + "\r")
    # A bar stopped before its end is cleared too.
    stopped = io.StringIO()
    bar = common.Bar(stopped)
    bar(velqor.Progress(rows=1, elapsed=0.7))
    bar.clear()
    assert stopped.getvalue().endswith("\r")
    assert stopped.getvalue().split("\r")[-2].strip() == ""


@pytest.mark.parametrize("final, shown", [
    # The band warnings, held to the end, are told there and folded.
    (None, ["velqor: warning: a RuntimeWarning of the library",
            "velqor: warning: shard band failed terminally band=0 error=gone",
            "velqor: warning: shard band failed terminally: 3 more like it"]),
    # Their error is the one the command ends with: they say nothing more.
    ("gone", ["velqor: warning: a RuntimeWarning of the library"]),
    ("another error", ["velqor: warning: a RuntimeWarning of the library",
                       "velqor: warning: shard band failed terminally band=0 error=gone",
                       "velqor: warning: shard band failed terminally: 3 more like it"])])
def test_library_warnings_are_the_commands_own_and_repeats_are_folded(capsys, final, shown):
    import logging
    from velqor._cli import common
    reports = common.Reports()
    reports.start(0)
    try:
        log = logging.getLogger("velqor.dravoq.shard")
        for band in range(4):
            log.warning(f"shard band failed terminally band={band} error=gone")
        log.warning("shard band failed terminally band=0 error=gone")  # the same, again
        log.info("an INFO record")
        import warnings
        warnings.warn("a RuntimeWarning of the library", RuntimeWarning)
        reports.end(final=final)
    finally:
        reports.close_logging()
    assert capsys.readouterr().err.splitlines() == shown


def test_a_bands_warning_that_restates_the_error_is_not_shown(velqor_cmd, services, tmp_path):
    # A symbol the service refuses, in each of the four bands of the day (a date it cannot read
    # the library refuses before any request).
    script(services.dravoq, "GetStockHistoryTrade",
           [[{"status": 3, "message": "invalid symbol: 'NOSUCH' is not listed"}]],
           match="NOSUCH")
    before = len(requests_of(services, "GetStockHistoryTrade"))
    done = run(velqor_cmd, services, tmp_path, "pull", "stock_history_trade", "NOSUCH", "--date",
               "20240102", text=True)
    assert len(requests_of(services, "GetStockHistoryTrade")) - before == 4
    assert (done.returncode, done.stderr) == (5, "velqor: error: gRPC status InvalidArgument: "
                                              "invalid symbol: 'NOSUCH' is not listed\n")


@pytest.mark.parametrize("args, shown", [
    (["-q"], []), ([], []), (["-v"], ["info"]), (["-vv"], ["debug", "info"])])
def test_quiet_and_verbose_choose_how_much_of_the_log_is_shown(velqor_cmd, services, tmp_path,
                                                               args, shown):
    # The flat-file download logs its login and its end at INFO.
    done = run(velqor_cmd, services, tmp_path, *args, "flatfile", "STOCK", "EOD", "20240102",
               "-o", "eod.csv", text=True)
    assert done.returncode == 0, done.stderr
    levels = sorted({line.split(":")[1].strip() for line in done.stderr.splitlines()})
    assert levels == shown, done.stderr
    assert all(line.startswith("velqor: ") for line in done.stderr.splitlines())
    (tmp_path / "eod.csv").unlink()


def test_config_json_and_a_setting_the_library_ignored(velqor_cmd, services, tmp_path):
    short = "key-12chars!"
    done = run(velqor_cmd, services, tmp_path, "config", "--json", text=True,
               env={"QUORVIN_MARKET_DATA_PORT": "abc", "QUORVIN_API_KEY": short})
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert found["market_data_port"] == {
        "value": 443, "from": "default (QUORVIN_MARKET_DATA_PORT was ignored)"}
    assert found["request_timeout_secs"] == {"value": 300, "from": "default"}
    # A short key shows none of itself.
    assert found["credentials"] == {"value": "API key ****", "from": "QUORVIN_API_KEY"}
    assert short[-4:] not in done.stdout


@pytest.mark.parametrize("args, where", [
    (["--version"], "stdout"), (["--help"], "stdout"), (["pull", "stock_history_eod", "--help"],
                                                       "stdout"),
    (["--completion", "bash"], "stdout"), (["--install-completion", "bash"], "folder")])
def test_a_failed_write_of_help_version_or_completion_is_one_line(velqor_cmd, services, tmp_path,
                                                                 args, where):
    # stdout a descriptor open only for reading; the completions' folder under a file.
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    with open(blocker, "rb") as readonly:
        done = subprocess.run([*velqor_cmd, *args], cwd=tmp_path, timeout=120,
                              stdout=readonly if where == "stdout" else subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True,
                              env=user_env(services, tmp_path, XDG_DATA_HOME=str(blocker)))
    assert done.returncode == 1, done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith("velqor: error: ") and (
        "Bad file descriptor" if where == "stdout" else "Not a directory") in line, line
    blocker.unlink()


# The interpreters the module is run with here: this one, and the patch release whose argparse
# drops a failed write of what it prints, where it is installed.
PYTHONS = [sys.executable] + [p for p in ["/root/.pyenv/versions/3.11.7/bin/python"]
                              if os.path.exists(p)]


@pytest.mark.parametrize("python", PYTHONS)
@pytest.mark.parametrize("args", [["--version"], ["--help"], ["pull", "stock_history_eod",
                                                             "--help"]])
@pytest.mark.parametrize("how", ["closed", "unbuffered and read-only"])
def test_a_failed_write_of_help_or_version_is_told_on_every_interpreter(services, tmp_path,
                                                                        python, args, how):
    # The build's module, as `python -m velqor.__main__` runs it.
    env = user_env(services, tmp_path, PYTHONPATH=os.path.dirname(velqor.__file__))
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    with open(blocker, "rb") as readonly:
        if how == "closed":
            cmd = ["bash", "-c", 'exec "$@" >&-', "velqor", python, "-m", "velqor.__main__",
                   *args]
            done = subprocess.run(cmd, cwd=tmp_path, env=env, timeout=120,
                                  capture_output=True, text=True)
        else:
            env["PYTHONUNBUFFERED"] = "1"
            done = subprocess.run([python, "-m", "velqor.__main__", *args], cwd=tmp_path,
                                  env=env, timeout=120, stdout=readonly,
                                  stderr=subprocess.PIPE, text=True)
    assert done.returncode == 1, done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith("velqor: error: ") and (
        "stdout is closed" if how == "closed" else "Bad file descriptor") in line, line
    blocker.unlink()


def test_completion_is_installed_once_and_completes_the_feeds_specs(velqor_cmd, services,
                                                                    tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    for _ in range(2):
        done = run(velqor_cmd, services, tmp_path, "--install-completion", "bash", text=True,
                   env={"HOME": str(home), "XDG_DATA_HOME": None,
                        "BASH_COMPLETION_USER_DIR": None})
        assert done.returncode == 0, done.stderr
    folder = home / ".local" / "share" / "bash-completion" / "completions"
    assert os.listdir(folder) == ["velqor"]
    assert done.stdout.startswith(f"wrote {folder / 'velqor'}")
    printed = run(velqor_cmd, services, tmp_path, "--completion", "bash", text=True).stdout
    assert (folder / "velqor").read_text() == printed
    probe = (f"source {folder / 'velqor'}\nCOMP_WORDS=(velqor feed '')\nCOMP_CWORD=2\n"
             f"COMP_LINE='velqor feed '\nCOMP_POINT=12\n_shtab_velqor velqor\n"
             f"printf '%s\\n' \"${{COMPREPLY[@]}}\"\n")
    offered = subprocess.run(["bash", "-c", probe], capture_output=True, text=True, cwd=tmp_path,
                             timeout=30).stdout.split()
    assert {"quote:", "trade:", "full_trades:option"} <= set(offered), offered
    assert "tmp" not in offered  # no file names
    shutil.rmtree(home)


@pytest.mark.parametrize("args", [[], ["--format", "csv"]], ids=["jsonl", "csv"])
def test_a_live_feed_ends_quietly_once_its_reader_is_gone(velqor_cmd, services, tmp_path, args):
    # `velqor feed quote:SPY | head -c 100`: the demo's four quotes come at once, then none, so
    # no write of the feed's would find the pipe closed.
    proc = subprocess.Popen([*velqor_cmd, "feed", "quote:SPY", *args],
                            env=user_env(services, tmp_path), cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert len(proc.stdout.read(100)) == 100
        proc.stdout.close()
        try:
            err = proc.communicate(timeout=30)[1]
        except subprocess.TimeoutExpired:
            pytest.fail("the feed went on after its reader had gone")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)
    assert (proc.returncode, err) == (0, b"")


def test_csv_floats_read_back_as_floats_whatever_their_values():
    from velqor._cli import output as _cli_output
    values = [185.0, -3.0, 0.5, 1e20, 1e-7, float("nan"), float("inf"), float("-inf"), None, -0.0]
    table = pyarrow.table({"x": pyarrow.array(values), "n": pyarrow.array(range(10), pyarrow.int32()),
                           "t": pyarrow.array(['a"b', "", None, "c,d", "e\nf", "g", "h", "i",
                                               "j", "k"])})
    sink = io.BytesIO()
    writer = _cli_output.CsvWriter(sink, table.schema)
    for batch in table.to_batches(max_chunksize=3):
        writer.write_batch(batch)
    data = sink.getvalue()
    assert [line.split(b",")[0] for line in data.splitlines()[1:6]] == [
        b"185.0", b"-3.0", b"0.5", b"1e+20", b"1e-7"]
    # Every column but the floats as pyarrow's own writer writes it.
    theirs = io.BytesIO()
    with pyarrow.csv.CSVWriter(theirs, table.schema) as w:
        w.write_table(table)
    assert ([line.split(b",", 1)[1] for line in data.splitlines()[1:] if line.count(b",") >= 2]
            == [line.split(b",", 1)[1] for line in theirs.getvalue().splitlines()[1:]
                if line.count(b",") >= 2])
    import pandas
    import polars
    assert pyarrow.csv.read_csv(io.BytesIO(data)).schema.field("x").type == pyarrow.float64()
    assert str(polars.read_csv(io.BytesIO(data)).schema["x"]) == "Float64"
    got = pandas.read_csv(io.BytesIO(data))["x"]
    assert str(got.dtype) == "float64"
    want = pandas.Series(values, dtype="float64")
    assert got.equals(want), (list(got), values)


def test_a_range_of_one_day_is_a_range(velqor_cmd, services, tmp_path):
    done = run(velqor_cmd, services, tmp_path, "pull", "stock_history_eod", "AAPL", "20240102",
               "2024-01-02", text=True)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
