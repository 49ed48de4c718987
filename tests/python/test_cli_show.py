"""What the `velqor` command shows: its help's choices, defaults and addresses, the options it
takes as the others do, its completion's feed specs, the feed's lines, the bar of a backfill and
the cache's views."""

import contextlib
import io
import json
import os
import shutil

import pytest

import velqor
from test_cli import TRADES, run, services, velqor_cmd  # noqa: F401 (fixtures)


def command(*args, stdin_tty=False):
    """The command run in this process: its status, stdout and stderr."""
    from velqor import _cli
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = _cli.main(list(args))
    return status, out.getvalue(), err.getvalue()


def help_text(*args):
    status, text, _ = command(*args, "--help")
    assert status == 0
    return " ".join(text.split())


@pytest.mark.parametrize("args, shown", [
    (("flatfile",), "REQ_TYPE the dataset: one of EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE, "
                    "TRADE_QUOTE, in any letter case"),
    (("flatfile",), "SEC_TYPE the security type: one of OPTION, STOCK, INDEX"),
    (("pull", "stock_list_dates"), "REQUEST_TYPE the kind of rows to ask for: one of trade, "
                                   "quote, eod, ohlc"),
    (("pull", "stock_history_quote"), "(default: the client's request_timeout_secs, 300 s "
                                      "unless QUORVIN_REQUEST_TIMEOUT_SECS, in the environment "
                                      "or in the --config file, sets another)"),
    (("pull", "stock_history_eod"), "More: guide/command-line.html#a-pull-to-stdout-or-to-a-"
                                    "file of the velqor documentation"),
    (("pull", "stock_history_eod"), "START_DATE the range's first day, as 20240102 or "
                                    "2024-01-02 (or --start-date START_DATE)"),
    (("feed",), "--session-events"),
    (("backfill",), "--progress"),
    (("cache", "clear"), "--yes"),
])
def test_help_shows_choices_defaults_and_where_the_guide_is(args, shown):
    assert shown in help_text(*args)


@pytest.mark.parametrize("args", [
    ("pull", "stock_history_quote", "AAPL", "--date", "20240102"),
    ("feed", "quote:SPY", "-o", "f.jsonl"),
    ("replay", "rec"),
])
def test_a_format_is_taken_in_any_letter_case(args):
    from velqor._cli import top
    for given in ("JSONL", "Jsonl"):
        assert top.parser().parse_args([*args, "--format", given]).format == "jsonl"


@pytest.mark.parametrize("args, said", [
    (("pull", "stock_history_eod", "AAPL", "--start-dat", "20240102"),
     "unrecognized arguments: --start-dat 20240102 (did you mean --start-date?)"),
    (("pull", "stock_history_trade", "AAPL", "--dat", "20240102"),
     "(did you mean --date"),
    (("pull", "stock_history_eod", "AAPL", "20240102", "--end-date", "20240105",
      "--start-date", "20240102"), "START_DATE given twice"),
    (("pull", "stock_history_eod", "AAPL", "--end-date", "20240105"),
     "the following arguments are required: START_DATE (or --start-date)"),
    (("pull", "stock_history_eod", "AAPL"),
     "required: START_DATE, END_DATE (or --start-date and --end-date)"),
    (("feed", "full_trades:index"), "the feed publishes full_trades of option and stock only"),
    (("feed", "full_open_interest:stock"), "full_open_interest of option only"),
])
def test_a_usage_error_says_what_was_meant(args, said, monkeypatch):
    # No login is tried: the environment has no credentials, which a login would report.
    monkeypatch.delenv("QUORVIN_API_KEY", raising=False)
    status, out, err = command(*args)
    assert (status, out) == (2, "") and said in " ".join(err.split()), err


def test_eods_dates_are_taken_as_options_too(velqor_cmd, services, tmp_path):
    forms = {}
    for name, args in (("positional", ["20240102", "20240105"]),
                       ("options", ["--start-date", "20240102", "--end_date", "2024-01-05"])):
        done = run(velqor_cmd, services, tmp_path, "pull", "stock_history_eod", "AAPL", *args)
        assert done.returncode == 0, done.stderr
        forms[name] = done.stdout
    assert forms["options"] == forms["positional"] and forms["options"].count(b"\n") == 5


def test_completion_offers_the_full_streams_the_feed_publishes(velqor_cmd, services, library,
                                                               tmp_path):
    from velqor._cli import completion
    specs = [s for s in completion.feed_specs() if s.startswith("full_")]
    assert sorted(specs) == ["full_open_interest:option", "full_trades:option",
                             "full_trades:stock"]
    # Each the library accepts, and each other one it refuses: the table is the library's.
    kinds = [n for n in dir(velqor.SecType) if n.isupper()]
    with library.streaming(lambda e: None) as session:
        for kind in ("full_trades", "full_open_interest"):
            for t in kinds:
                sub = getattr(getattr(velqor.SecType, t), kind)()
                try:
                    session.subscribe(sub)
                    accepted = True
                except velqor.QuorvinError:
                    accepted = False
                assert accepted == (f"{kind}:{t.lower()}" in specs), (kind, t)
    refused = run(velqor_cmd, services, tmp_path, "feed", "full_trades:rate", "--seconds", "1")
    assert (refused.returncode, refused.stdout) == (2, b"")
    assert b"login_success" not in refused.stderr


@pytest.mark.parametrize("flag, session_kinds", [((), False), (("--session-events",), True)])
def test_the_feeds_lines_are_its_data_events_unless_asked(velqor_cmd, services, tmp_path, flag,
                                                         session_kinds):
    done = run(velqor_cmd, services, tmp_path, "feed", "quote:SPY", *flag, "--seconds", "2",
               text=True)
    assert done.returncode == 0, done.stderr
    kinds = [json.loads(line)["kind"] for line in done.stdout.splitlines()]
    assert kinds.count("quote") == 4
    assert ("login_success" in kinds) == session_kinds
    assert (set(kinds) == {"quote"}) != session_kinds


from test_cli import library  # noqa: E402,F401 (a fixture)


def test_cache_info_says_which_days_it_holds(monkeypatch):
    from velqor._cli import cache as cache_command

    class Index:
        def held_runs(self):
            # Two pulls of one symbol (other arguments) that meet, a weekend between two runs,
            # a gap of a weekday, and another symbol.
            return [("stock_history_trade", "AAPL", 20240102, 20240103),
                    ("stock_history_trade", "AAPL", 20240104, 20240105),
                    ("stock_history_trade", "AAPL", 20240108, 20240108),
                    ("stock_history_trade", "AAPL", 20240110, 20240111),
                    ("stock_history_quote", "MSFT", 20240102, 20240102)]

    class Cache:
        def _index(self):
            return Index()

    held = cache_command.held_ranges(Cache())
    assert held == {("stock_history_trade", "AAPL"): [("20240102", "20240108"),
                                                      ("20240110", "20240111")],
                    ("stock_history_quote", "MSFT"): [("20240102", "20240102")]}
    assert cache_command.ranges_text(held[("stock_history_trade", "AAPL")]) == (
        "20240102-20240108, 20240110-20240111")
    assert cache_command.ranges_text([(f"2024010{d}",) * 2 for d in range(1, 8)]) == (
        "20240101, 20240102, 20240103, 20240104 and 3 more")


@pytest.fixture
def full_cache(velqor_cmd, services, tmp_path):
    done = run(velqor_cmd, services, tmp_path, "pull", *TRADES, "--cache", "cache", "-o",
               "t.parquet")
    assert done.returncode == 0, done.stderr
    (tmp_path / "t.parquet").unlink()
    yield velqor.Cache(tmp_path / "cache"), str(tmp_path / "cache")
    shutil.rmtree(tmp_path / "cache")


@pytest.mark.parametrize("terminal, answer, args, status, said, left", [
    (False, "", (), 2, "give --yes to do so", 4),
    (True, "n\n", (), 1, "nothing removed", 4),
    (True, "\n", (), 1, "nothing removed", 4),
    (True, "y\n", (), 0, "", 0),
    (False, "", ("--yes",), 0, "", 0),
    (False, "", ("--symbol", "AAPL"), 0, "", 0),
])
def test_cache_clear_of_everything_is_confirmed(full_cache, monkeypatch, terminal, answer, args,
                                                status, said, left):
    from velqor._cli import cache as cache_command
    cache, folder = full_cache
    monkeypatch.setattr(cache_command, "interactive", lambda: terminal)
    monkeypatch.setattr("sys.stdin", io.StringIO(answer))
    got, out, err = command("cache", "clear", folder, *args)
    assert (got, cache.info()["days"]) == (status, left), err
    assert said in " ".join(err.split())
    assert out == ("removed 4 days\n" if left == 0 else "")
    assert ("remove every day" in err) == terminal


def test_a_backfill_shows_a_bar_of_its_symbol_days(venvs, velqor_cmd, services, tmp_path):
    from test_cli import SANITIZE
    cmd = velqor_cmd if SANITIZE else [venvs.python(frozenset({"dask"}), frozenset()),
                                       *velqor_cmd]
    done = run(cmd, services, tmp_path, "backfill", "stock_history_trade", "AAPL",
               "--start-date", "20240102", "--end-date", "20240105", "-o", "ds", "--progress",
               )
    assert done.returncode == 0, done.stderr
    drawn = [d.strip() for d in done.stderr.decode().split("\r") if d.strip()]
    assert drawn[0].startswith("velqor: 0/4 symbol-days, "), drawn
    assert drawn[-1].startswith("velqor: 4/4 symbol-days, "), drawn
    # Cleared as the work ends: the line left is blank.
    assert done.stderr.endswith(b"\r") and b"written: 4" in done.stdout
    shutil.rmtree(tmp_path / "ds")
