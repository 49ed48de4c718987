"""The `velqor` command (also `python -m velqor`): pulls, the feed, recordings, flat files,
backfills, the cache and the settings, from a shell. A thin layer over the public API: its
commands and parameters are the methods' own, read from the type information the build writes
from the endpoint table (_cli_facts), and its files come from the library's own writers or
pyarrow's, published whole (_cli_output). DESIGN.md, "The command line and notebooks".

It is built on the standard library's argparse: the commands are made at run time from the
endpoints, which argparse takes as data, and it adds no dependency; shtab writes the shell
completion from the same parser."""

from __future__ import annotations

import argparse
import contextlib
import datetime
import difflib
import errno
import io
import json
import logging
import os
import re
import shutil
import sys
import tempfile
import textwrap
import threading
import time
import types
import warnings

from . import _cli_facts as facts
from . import _cli_output as out
from . import _cli_stops as stops

PROG = "velqor"

KIND_HELP = {
    "text": "text",
    "date": "a date, 20240102 or 2024-01-02",
    "time": "a time of day (US-Eastern), 09:30 or 09:30:00.000",
    "symbols": "one or more symbols",
    "int": "an integer",
    "float": "a number",
    "bool": "true or false",
    "choice": "one of the choices, in any letter case",
}


class Choices(tuple):
    """A closed set of texts, taken in any letter case as the library's parsers take them."""

    def __contains__(self, value) -> bool:
        return isinstance(value, str) and value.lower() in {c.lower() for c in self}


def boolean(text: str) -> bool:
    words = {"true": True, "yes": True, "1": True, "false": False, "no": False, "0": False}
    if text.lower() not in words:
        raise argparse.ArgumentTypeError(f"{text!r} is not true or false")
    return words[text.lower()]


def number(convert, what, least=None):
    """A parser of a number argument: `what` names what it takes; `least`, the smallest value it
    takes. A number that is not finite is refused."""
    def parse(text):
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}") from None
        if value != value or value in (float("inf"), float("-inf")):
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}")
        if least is not None and value < least:
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}")
        return value
    parse.__name__ = what
    return parse


# The endpoints' integer parameters (a time-out, a count of strikes or of days) are counts: none
# is negative. Their largest values are the library's, which refuses one beyond them.
CONVERT = {"int": number(int, "a whole number, 0 or more", least=0),
           "float": number(float, "a number"), "bool": boolean}


class Formatter(argparse.RawDescriptionHelpFormatter):
    """Keeps a description's paragraphs and list items apart, each wrapped to the terminal; a
    line indented by two spaces (an example's command) is kept as it is."""

    def _fill_text(self, text, width, indent):
        blocks = []
        for block in text.split("\n\n"):
            lines = []
            for line in block.split("\n"):
                bullet = "  " if line.startswith("- ") else ""
                if line.startswith("  "):
                    lines.append(indent + line)
                    continue
                lines.append(textwrap.fill(line, width, initial_indent=indent,
                                           subsequent_indent=indent + bullet)
                             if line.strip() else "")
            blocks.append("\n".join(lines))
        return "\n\n".join(blocks)


def suggestion(value, names, what: str, listing: str) -> str:
    """What a usage error says of a name that is none of `names`: the nearest ones, else where
    they are listed (never all of them)."""
    near = difflib.get_close_matches(str(value), list(names), n=3, cutoff=0.6)
    if near:
        return (f"invalid choice: {value!r} (no {what} of that name; did you mean "
                f"{' or '.join(near)}?)")
    return f"invalid choice: {value!r} (no {what} of that name; {listing} lists them)"


class Parser(argparse.ArgumentParser):
    """argparse's parser with the command's usage errors: a name of a long list gets its nearest
    names, and words left over are told with the usage of the command they were given to."""

    def _check_value(self, action, value):
        if (isinstance(action, argparse._SubParsersAction) and value not in action.choices
                and len(action.choices) > 12):
            raise argparse.ArgumentError(action, suggestion(
                value, action.choices, "endpoint", f"`{PROG} endpoints`"))
        super()._check_value(action, value)

    def parse_args(self, args=None, namespace=None):
        parsed, extras = self.parse_known_args(args, namespace)
        if extras:
            getattr(parsed, "parser_", self).error(
                "unrecognized arguments: " + " ".join(extras))
        return parsed


def version() -> str:
    """The distribution's version: the module's, else (the documentation's build, which reads
    the parser without the module) the installed distribution's metadata."""
    found = getattr(sys.modules.get("velqor"), "__version__", None)
    if found is None:
        try:
            from importlib import metadata
            found = metadata.version("velqor-py")
        except Exception:
            found = "(unknown version)"
    return found


def docs_page(anchor: str = "") -> str:
    """Where the documentation tells of the command: the page of the distribution's documentation
    address, or the page's name where the metadata gives none."""
    try:
        from importlib import metadata
        urls = metadata.metadata("velqor-py").get_all("Project-URL") or []
    except Exception:
        urls = []
    for entry in urls:
        label, _, url = entry.partition(",")
        if label.strip().lower() in ("documentation", "docs", "homepage"):
            return f"{url.strip().rstrip('/')}/guide/command-line.html{anchor}"
    return "the guide's page \"The command line\" (guide/command-line)"


# What the endpoints' parameters are, by name; one the table does not know is described by its
# kind (KIND_HELP).
PARAM_HELP = {
    "symbol": "the symbol, such as AAPL (an option's: its underlying's)",
    "symbols": "one or more symbols, such as AAPL MSFT",
    "date": "the day, as 20240102 or 2024-01-02",
    "start_date": "the range's first day, as 20240102 or 2024-01-02",
    "end_date": "the range's last day (included), as 20240105 or 2024-01-05",
    "expiration": "the option's expiration day, as 20250117 or 2025-01-17",
    "start_time": "the earliest time of day of each day's rows (US-Eastern), 09:30 or "
                  "09:30:00.000",
    "end_time": "the latest time of day of each day's rows (US-Eastern), 16:00 or 16:00:00.000",
    "min_time": "the oldest time of day (US-Eastern) a snapshot may be from",
    "time_of_day": "the time of day (US-Eastern), 09:30 or 09:30:00.000",
    "strike": "the strike price, such as 450 or 450.5 (* for every strike)",
    "right": "the option's right",
    "interval": "the sampling interval of the rows",
    "venue": "where the data comes from",
    "timeout_ms": "the call's time-out in milliseconds (else the client's request_timeout_secs)",
    "strike_range": "how many strikes above and below the underlying's price",
    "max_dte": "the most days to expiration",
    "annual_dividend": "the annual dividend the Greeks are computed with",
    "rate_type": "the interest rate the Greeks are computed with",
    "rate_value": "the interest rate's value the Greeks are computed with, in place of "
                  "--rate-type's",
    "stock_price": "the underlying's price the Greeks are computed with",
    "version": "the version of the Greeks' computation",
    "request_type": "the kind of rows to ask for",
    "year": "the year, such as 2024",
}

# The values of an endpoint's example (`velqor pull ENDPOINT --help`), by parameter name.
EXAMPLE = {"symbol": "AAPL", "symbols": "AAPL MSFT", "date": "20240102",
           "start_date": "20240102", "end_date": "20240105", "expiration": "20250117",
           "time_of_day": "09:30", "year": "2024"}


def documented_defaults(doc: str) -> dict[str, str]:
    """The defaults an endpoint's documentation gives ("Defaults (upstream):" and its list)."""
    found = {}
    _, _, block = doc.partition("Defaults (upstream):")
    for m in re.finditer(r"^- `(\w+)`: `(.*?)`$", block, re.M):
        found[m.group(1)] = m.group(2).strip('"')
    return found


def command_doc(doc: str) -> str:
    """An endpoint's documentation as its command's help gives it: without the method's
    `progress` paragraph (the command has --progress) and its defaults' list (each option shows
    its own)."""
    doc = doc.split("Defaults (upstream):", 1)[0]
    kept = [b for b in doc.split("\n\n") if not b.lstrip().startswith("`progress`")]
    return "\n\n".join(kept).strip()


def param_help(p: facts.Param, defaults: dict[str, str]) -> str:
    text = PARAM_HELP.get(p.name, KIND_HELP[p.kind])
    if p.name in defaults:
        text += f" (default: {defaults[p.name]})"
    return text


def example(e: facts.Endpoint) -> str:
    words = [PROG, "pull", e.name]
    for p in e.required:
        words.append(p.choices[0] if p.choices else EXAMPLE.get(p.name, p.name.upper()))
    if any(p.name == "date" for p in e.optional):
        words += ["--date", EXAMPLE["date"]]
    words += ["-o", f"{e.name}.csv"]
    return " ".join(words)


def epilog(*examples: str, anchor: str = "") -> str:
    lines = "\n".join(f"  {x}" for x in examples)
    return f"Example:\n{lines}\n\nMore: {docs_page(anchor)}"


def path_hint(action, kind):
    # What the shell completes this argument with (_completion); argparse ignores it.
    action.velqor_path = kind
    return action


def add_verbosity(p, default):
    """-q and -v: how much of the library's log the command shows (Reports)."""
    group = p.add_mutually_exclusive_group()
    group.add_argument("-q", "--quiet", dest="verbosity", action="store_const", const=-1,
                       default=default, help="show none of the library's warnings")
    group.add_argument("-v", "--verbose", dest="verbosity", action="count", default=default,
                       help="show the library's INFO log records too (-vv: its DEBUG ones)")


def parents():
    """The options every command takes: where its settings come from, and (for those that write
    rows) where they go and the progress bar."""
    config = argparse.ArgumentParser(add_help=False)
    add_verbosity(config, argparse.SUPPRESS)
    config.add_argument(
        "--config", metavar="FILE", default=argparse.SUPPRESS,
        help="the credentials and settings of this .env file, as Client.from_dotenv reads it "
             "(else the QUORVIN_* environment variables, as Client.from_env)")
    output = output_options(
        "write the rows to this file, in the format of its suffix (.csv, .jsonl, .parquet, "
        ".arrow for an Arrow IPC file); it appears whole or not at all. Without it, or with -, "
        "the rows go to stdout",
        "the format of the rows (stdout: csv by default; arrow is an Arrow IPC stream there)")
    progress = argparse.ArgumentParser(add_help=False)
    progress.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                          help="a progress bar on stderr (by default when it is a terminal)")
    return config, output, progress


def output_options(output_help: str, format_help: str) -> argparse.ArgumentParser:
    """-o and --format, with what they say of the command's rows or events."""
    output = argparse.ArgumentParser(add_help=False)
    path_hint(output.add_argument("-o", "--output", metavar="PATH", help=output_help), "file")
    output.add_argument("--format", choices=out.FORMATS, help=format_help)
    return output


def events_output():
    """-o and --format of the feed and of a replay, whose JSON lines are one object per event."""
    return output_options(
        "write the events to this file, in the format of its suffix (.jsonl, .csv, .parquet, "
        ".arrow for an Arrow IPC file); it appears whole or not at all. Without it, or with -, "
        "they go to stdout",
        "the format of the events: jsonl (the default, on stdout too) an object per event, its "
        "kind, its contract's fields and its own; csv, parquet and arrow the data events as the "
        "feed's batches' columns (arrow is an Arrow IPC stream on stdout)")


def add_endpoint(commands, e: facts.Endpoint, config, output, progress):
    defaults = documented_defaults(e.doc)
    sub = commands.add_parser(
        e.name, help=f"{e.summary} ({e.returns})", description=command_doc(e.doc),
        formatter_class=Formatter, parents=[output, progress, config], allow_abbrev=False,
        epilog=epilog(example(e), anchor="#a-pull-to-stdout-or-to-a-file"))
    for p in e.required:
        sub.add_argument(p.name, metavar=p.name.upper(), type=CONVERT.get(p.kind, str),
                         nargs="+" if p.kind == "symbols" else None,
                         choices=Choices(p.choices) if p.choices else None,
                         help=param_help(p, defaults))
    for p in e.optional:
        sub.add_argument(p.option, dest=p.name, type=CONVERT.get(p.kind, str),
                         metavar=None if p.choices else p.name.upper(),
                         choices=Choices(p.choices) if p.choices else None,
                         help=param_help(p, defaults))
    path_hint(sub.add_argument("--cache", metavar="DIR",
                               help="pull through a velqor.Cache of this folder"), "dir")
    sub.set_defaults(run=run_pull, parser_=sub)


def parser(with_endpoints: bool = True) -> argparse.ArgumentParser:
    """The whole command line; the 60 endpoints' commands only `with_endpoints` (they are read
    from the type information, which the other commands do not need)."""
    config, output, progress = parents()
    top = Parser(
        prog=PROG, allow_abbrev=False, formatter_class=Formatter,
        description=f"{PROG} {version()}: the Quorvin market-data services from a shell: "
                    "historical pulls into "
                    "files or pipes, the real-time feed, recordings, flat files, backfills on "
                    "Dask and the cache of pulls. Credentials and settings come from the "
                    "QUORVIN_* environment variables, as Client.from_env() takes them, or from "
                    "--config FILE.",
        epilog="`velqor COMMAND --help` describes each command; `velqor pull ENDPOINT --help` "
               f"an endpoint. More: {docs_page()}")
    top.add_argument("--version", action="version", version=f"{PROG} {version()}",
                     help="print the version and exit")
    top.add_argument("--config", metavar="FILE", default=None,
                     help=next(a.help for a in config._actions if a.dest == "config"))
    add_verbosity(top, 0)
    # One or the other: printing the script and installing it are two ways of one step.
    shells = top.add_mutually_exclusive_group()
    shells.add_argument("--completion", choices=("bash", "zsh"),
                        help="print the completion script of this shell and exit")
    shells.add_argument("--install-completion", choices=("bash", "zsh"),
                        help="write the completion script into this shell's folder of "
                             "completions for the user, where the shell loads it when first "
                             "asked, and exit")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")

    pull = commands.add_parser(
        "pull", help="a historical pull, into a file or to stdout", formatter_class=Formatter,
        description="A pull of any of the endpoints, by its method's name: its required "
                    "parameters in the method's order, the optional ones as --name value. "
                    "The rows are those of the method's typed list (its to_arrow() columns, "
                    "types and values), to a file or to stdout; a long pull streams through "
                    "the builder's chunk stream in bounded memory.",
        epilog=epilog("velqor pull stock_history_eod AAPL 20240102 20240105 -o eod.csv",
                      anchor="#a-pull-to-stdout-or-to-a-file"),
        allow_abbrev=False)
    pull.set_defaults(parser_=pull)
    if with_endpoints:
        endpoints = pull.add_subparsers(dest="endpoint", metavar="ENDPOINT", required=True)
        for e in facts.endpoints().values():
            add_endpoint(endpoints, e, config, output, progress)

    listing = commands.add_parser(
        "endpoints", help="every endpoint, or one with its parameters and documentation",
        description="Every endpoint with the list class it returns; with a NAME, its "
                    "parameters with their types and defaults, and its documentation.",
        formatter_class=Formatter, epilog=epilog("velqor endpoints stock_history_eod",
                                                 anchor="#find-an-endpoint"),
        parents=[config], allow_abbrev=False)
    listing.add_argument("name", nargs="?", metavar="NAME", help="an endpoint's name")
    listing.set_defaults(run=run_endpoints, parser_=listing)

    feed = commands.add_parser(
        "feed", help="the real-time feed as JSON lines, into a file or a recording",
        formatter_class=Formatter,
        description="Subscribes to each SPEC and prints the events as JSON lines (one object "
                    "per event: its kind, its contract's fields and its own fields), or writes "
                    "them to a file (-o; in CSV, Parquet or Arrow the data events, as the "
                    "feed's batches), or records them to a recording folder (--record), until "
                    "--seconds have passed or it is stopped (Ctrl-C, SIGTERM, SIGHUP); the "
                    "session ends cleanly either way, and the file holds the events taken.\n\n"
                    "A SPEC is KIND:SYMBOL for a stock (quote:SPY), KIND:index:SYMBOL for an "
                    "index, KIND:SYMBOL:EXPIRATION:STRIKE:RIGHT for an option "
                    "(trade:SPY:20250117:450:C), or a full stream of a security type "
                    "(full_trades:option). " + spec_words(),
        epilog=epilog("velqor feed quote:SPY trade:SPY:20250117:450:C --seconds 60 -o spy.csv",
                      anchor="#the-feed-a-recording-and-its-replay"),
        parents=[events_output(), config], allow_abbrev=False)
    path_hint(feed.add_argument("spec", nargs="+", metavar="SPEC", help="what to subscribe to"),
              "spec")
    feed.add_argument("--seconds", type=number(float, "a number of seconds, 0 or more", least=0),
                      metavar="N", help="stop after N seconds (else at Ctrl-C)")
    path_hint(feed.add_argument("--record", metavar="DIR",
                                help="record the session's events to this recording folder"),
              "dir")
    feed.add_argument("--since", metavar="TIME",
                      help="begin at this US-Eastern time of today (09:30): the history of each "
                           "stock trade or quote SPEC up to the live edge, then live")
    feed.add_argument("--fill-gaps", action="store_true",
                      help="fill each reconnect's gap in the stock trades and quotes from history")
    feed.set_defaults(run=run_feed, parser_=feed)

    replay = commands.add_parser(
        "replay", help="a recording's events, as the feed gives them",
        description="A recording's events as `velqor feed` gives them: JSON lines on stdout, "
                    "or written to a file (-o), or its data events in another format.",
        formatter_class=Formatter, epilog=epilog(
            "velqor replay spy-quotes --format csv",
            anchor="#the-feed-a-recording-and-its-replay"),
        parents=[events_output(), config], allow_abbrev=False)
    path_hint(replay.add_argument("dir", metavar="DIR", help="a recording folder (or segment)"),
              "dir")
    replay.set_defaults(run=run_replay, parser_=replay)

    closed = facts.closed_texts()
    flatfile = commands.add_parser(
        "flatfile", help="a whole day's flat file, as flatfile_to_path writes it",
        description="A flat file written to PATH as Client.flatfile_to_path writes it: whole or "
                    "not at all, in the format --format names or PATH's suffix gives (CSV "
                    "otherwise, with its extension added to a name without one). Prints the "
                    "path written.",
        formatter_class=Formatter, epilog=epilog("velqor flatfile STOCK EOD 20240102 -o eod.csv",
                                                 anchor="#flat-files-and-backfills"),
        parents=[progress, config], allow_abbrev=False)
    flatfile.add_argument("sec_type", metavar="SEC_TYPE",
                          choices=Choices(closed["_FlatFileSecType"]), help="the security type")
    flatfile.add_argument("req_type", metavar="REQ_TYPE",
                          choices=Choices(closed["_FlatFileReqType"]), help="the dataset")
    flatfile.add_argument("date", metavar="DATE", help="the day, as YYYYMMDD (20240102)")
    path_hint(flatfile.add_argument("-o", "--output", metavar="PATH", required=True,
                                    help="the file to write (-: stdout)"), "file")
    flatfile.add_argument("--format", choices=Choices(closed["_FlatFileFormat"]),
                          help="the file's format")
    flatfile.set_defaults(run=run_flatfile, parser_=flatfile)

    backfill = commands.add_parser(
        "backfill", help="symbol-days into a partitioned Parquet dataset, on Dask",
        description="velqor.dask.write_history: the days of each SYMBOL into a hive-partitioned "
                    "Parquet dataset, on the Dask scheduler at --scheduler or a local cluster. "
                    "A rerun asks only for what has no whole file. Needs the dask extra "
                    "(pip install 'velqor-py[dask]'). Prints what was written.",
        formatter_class=Formatter, epilog=epilog(
            "velqor backfill stock_history_trade AAPL MSFT --start-date 20240102 "
            "--end-date 20240131 -o trades", anchor="#flat-files-and-backfills"),
        parents=[config], allow_abbrev=False)
    backfill.add_argument("endpoint", metavar="ENDPOINT", help="a row-history endpoint")
    backfill.add_argument("symbols", nargs="+", metavar="SYMBOL", help="the symbols")
    backfill.add_argument("--start-date", required=True, metavar="D", help=KIND_HELP["date"])
    backfill.add_argument("--end-date", required=True, metavar="D", help=KIND_HELP["date"])
    path_hint(backfill.add_argument("-o", "--output", metavar="DATASET", required=True,
                                    help="the dataset's folder"), "dir")
    backfill.add_argument("--scheduler", metavar="ADDRESS",
                          help="a Dask scheduler's address (else a local cluster)")
    path_hint(backfill.add_argument("--cache", metavar="DIR",
                                    help="pull through a velqor.Cache of this folder"), "dir")
    backfill.set_defaults(run=run_backfill, parser_=backfill)

    cache = commands.add_parser("cache", help="what a cache folder holds, or clear it",
                                description="A velqor.Cache folder: what it holds, or clear it.",
                                allow_abbrev=False)
    cache.set_defaults(parser_=cache)
    cache_commands = cache.add_subparsers(dest="cache_command", metavar="COMMAND", required=True)
    info = cache_commands.add_parser(
        "info", help="what the folder holds", allow_abbrev=False, parents=[config],
        formatter_class=Formatter, epilog=epilog("velqor cache info market-cache",
                                                 anchor="#the-cache"),
        description="The cache's info(), then a line per endpoint and symbol with its days and "
                    "bytes.")
    path_hint(info.add_argument("dir", metavar="DIR", help="the cache's folder"), "dir")
    info.add_argument("--json", action="store_true", help="the same as one JSON object")
    info.set_defaults(run=run_cache_info, parser_=info)
    clear = cache_commands.add_parser(
        "clear", help="remove days from the folder", allow_abbrev=False, parents=[config],
        formatter_class=Formatter, epilog=epilog(
            "velqor cache clear market-cache --endpoint stock_history_trade --symbol AAPL",
            anchor="#the-cache"),
        description="Removes the days of --endpoint and of --symbol (every day without either) "
                    "and prints how many.")
    path_hint(clear.add_argument("dir", metavar="DIR", help="the cache's folder"), "dir")
    clear.add_argument("--endpoint", metavar="E", help="a row-history endpoint's name")
    clear.add_argument("--symbol", metavar="S", help="a symbol")
    clear.set_defaults(run=run_cache_clear, parser_=clear)

    settings = commands.add_parser(
        "config", help="the settings in force, and where each came from",
        description="Every setting a client made by the other commands would have, with its "
                    "value and where it came from (the default, an environment variable, "
                    "--config FILE); the credentials only masked.",
        formatter_class=Formatter, epilog=epilog("velqor config --json",
                                                 anchor="#settings-and-errors"),
        parents=[config], allow_abbrev=False)
    settings.add_argument("--json", action="store_true", help="the same as one JSON object")
    settings.set_defaults(run=run_config, parser_=settings)
    return top


def spec_words() -> str:
    return ("KIND is " + ", ".join(subscription_kinds()) + "; a full stream's, "
            + ", ".join(full_kinds()) + ".")


# --- running ------------------------------------------------------------------------------------

def velqor():
    import velqor
    return velqor


def client(args):
    v = velqor()
    if getattr(args, "config", None):
        return v.Client.from_dotenv(args.config)
    return v.Client.from_env()


class Bar:
    """The command's progress line on stderr, given each of the call's reports: drawn only once
    the work has lasted half a second (a short pull shows none), rewritten in place, and cleared
    when the work ends, however it ends (`clear`)."""

    AFTER = 0.5  # seconds

    def __init__(self, stream):
        self.stream, self.width = stream, 0

    def __call__(self, p) -> None:
        if p.finished:
            self.clear()
        elif p.elapsed >= self.AFTER:
            self.draw(bar_text(p))

    def draw(self, text: str) -> None:
        self.stream.write("\r" + text + " " * max(0, self.width - len(text)))
        self.stream.flush()
        self.width = max(self.width, len(text))

    def clear(self) -> None:
        if self.width:
            try:
                self.stream.write("\r" + " " * self.width + "\r")
                self.stream.flush()
            except (OSError, ValueError):
                pass
            self.width = 0


def bar_text(p) -> str:
    parts = [f"{p.rows:,} rows"]
    received = human_bytes(p.bytes_received)
    parts.append(f"{received} of {human_bytes(p.bytes_total)}" if p.bytes_total else received)
    if p.bands_total:
        parts.append(f"{p.bands_done}/{p.bands_total} bands")
    parts.append(f"{p.elapsed:.1f} s")
    return f"{PROG}: " + ", ".join(parts)


def progress(args):
    """The `progress` of the command's long calls: its Bar where stderr is a terminal (or with
    --progress), else None."""
    if args.progress is False:
        return None
    if getattr(args, "bar_", None) is None:
        try:
            shown = args.progress or sys.stderr.isatty()
        except (AttributeError, ValueError):
            shown = False
        if not shown:
            return None
        args.bar_ = Bar(sys.stderr)
    return args.bar_


def request(market, e: facts.Endpoint, args):
    """The builder of the pull with every argument given, or (where the builder has no setter for
    one, as option_list_dates's has none for strike and right) the method's own call."""
    required = [getattr(args, p.name) for p in e.required]
    given = {p.name: getattr(args, p.name) for p in e.optional
             if getattr(args, p.name) is not None}
    builder = getattr(market, e.name + "_builder")(*required)
    if all(hasattr(builder, name) for name in given):
        for name, value in given.items():
            try:
                builder = getattr(builder, name)(value)
            except OverflowError as error:  # beyond what the parameter holds
                raise out.UsageError(f"argument --{name.replace('_', '-')}: {error}") from None
        return builder, None
    return None, lambda: getattr(market, e.name)(*required, **given)


def compact_date(text):
    """A date argument as YYYYMMDD where it is one of the two forms the library takes, else
    None (the library then says what is wrong with it)."""
    if isinstance(text, str):
        digits = text.replace("-", "") if len(text) == 10 and text[4::3] == "--" else text
        if len(digits) == 8 and digits.isascii() and digits.isdigit():
            try:
                datetime.date(int(digits[:4]), int(digits[4:6]), int(digits[6:]))
            except ValueError:  # no day of the calendar: the library says so
                return None
            return digits
    return None


def check_dates(args):
    """The rules of a command's dates the service would otherwise answer for after a request:
    `--date` or `--start-date` with `--end-date` (where all three are options), and a range that
    does not end before it starts."""
    date, start, end = (getattr(args, n, None) for n in ("date", "start_date", "end_date"))
    if date is not None and (start is not None or end is not None):
        raise out.UsageError("give --date or --start-date with --end-date, not both")
    if hasattr(args, "date") and (start is None) != (end is None):
        raise out.UsageError("--start-date and --end-date go together (or give --date)")
    first, last = compact_date(start), compact_date(end)
    if first is not None and last is not None and first > last:
        raise out.UsageError(f"the range ends before it starts: {end} is before {start}")


def as_typed_list(result, e: facts.Endpoint):
    # A method that returns a Python list of rows (the option snapshots) has a typed list class
    # of its element; its builder returns that class itself.
    if isinstance(result, list):
        element = re.fullmatch(r"list\[(\w+)\]", e.returns).group(1)
        return getattr(velqor(), element + "List")(result)
    return result


def run_pull(args):
    e = facts.endpoints()[args.endpoint]
    check_dates(args)
    fmt = out.format_of(args.output, args.format)
    out.pyarrow()
    with client(args) as c:
        market = c.market_data
        if args.cache is not None:
            market = market.cached(velqor().Cache(args.cache))
        builder, call = request(market, e, args)
        if builder is not None and e.streams:
            if fmt == "parquet" and args.output is not None:
                builder.to_parquet(args.output, progress=progress(args))
                return 0
            # The builder's Parquet write is its chunk stream in bounded memory, with the rows in
            # the method's order (a pull cut into bands arrives interleaved, and the write puts
            # it back in order); its file is read back a row group at a time into the format.
            with stops.guarded(out.scratch, args.output) as scratch:
                staged = builder.to_parquet(os.path.join(scratch, "pull.parquet"),
                                            progress=progress(args))
                write_parquet_file(staged, args.output, fmt)
            return 0
        rows = as_typed_list(builder.list() if builder is not None else call(), e)
        if fmt == "parquet" and args.output is not None:
            rows.to_parquet(args.output)
            return 0
        table = rows.to_arrow()
        with out.output(args.output, fmt, table.schema) as w:
            for batch in table.to_batches():
                w.write(batch)
    return 0


def write_parquet_file(path, target, fmt):
    pa = out.pyarrow()
    source = pa.parquet.ParquetFile(path)
    with out.output(target, fmt, source.schema_arrow) as w:
        # A row group at a time, on this thread: pyarrow's threaded batch reader reads ahead
        # by as much again as the pull is long.
        for i in range(source.num_row_groups):
            for batch in source.read_row_group(i, use_threads=False).to_batches():
                w.write(batch)


def run_endpoints(args):
    found = facts.endpoints()
    if args.name is None:
        width = max(map(len, found))
        for e in found.values():
            print(f"{e.name:<{width}}  {e.returns}")
        return 0
    if args.name not in found:
        raise out.UsageError(suggestion(args.name, found, "endpoint", f"`{PROG} endpoints`"))
    e = found[args.name]
    defaults = documented_defaults(e.doc)
    print(f"{e.name} -> {e.returns}" + ("  (streams)" if e.streams else ""))
    print()
    width = max(len(p.option) for p in e.params)
    for p in e.params:
        what = "{" + ",".join(p.choices) + "}" if p.choices else p.kind
        if p.required:
            print(f"  {p.name.upper():<{width}}  {what}, required")
        elif p.name in defaults:
            print(f"  {p.option:<{width}}  {what}, default: {defaults[p.name]}")
        else:
            print(f"  {p.option:<{width}}  {what}")
    print()
    print(command_doc(e.doc))
    return 0


def row_history_endpoint(name, option: str = "ENDPOINT"):
    """A backfill's or a cache's endpoint: one whose name the caller mistyped is a usage error
    with the nearest names."""
    names = facts.row_history()
    if name is not None and name not in names:
        raise out.UsageError(f"argument {option}: " + suggestion(
            name, names, "row-history endpoint", f"`{PROG} endpoints`"))


# --- the feed -----------------------------------------------------------------------------------

def subscription_kinds():
    return facts.subscriptions()[1]


def full_kinds():
    return facts.subscriptions()[2]


def subscription(spec: str):
    """The subscription one of `velqor feed`'s words names, such as `quote:SPY` (its --help says
    which)."""
    v = velqor()
    kind, _, rest = spec.partition(":")
    kind = kind.lower()  # in any letter case, as a contract's words and a format's name are
    parts = rest.split(":") if rest else []
    if kind in full_kinds():
        if len(parts) != 1 or not hasattr(v.SecType, parts[0].upper()):
            raise out.UsageError(f"{spec!r}: a full stream is {kind}:SECTYPE, such as "
                                 f"{kind}:option")
        return getattr(getattr(v.SecType, parts[0].upper()), kind)()
    if kind not in subscription_kinds() or not parts:
        raise out.UsageError(f"{spec!r} is not KIND:CONTRACT; " + spec_words())
    if len(parts) == 1:
        contract = v.Contract.stock(parts[0])
    elif len(parts) == 2 and parts[0].lower() in facts.subscriptions()[0]:
        contract = getattr(v.Contract, parts[0].lower())(parts[1])
    elif len(parts) == 4 or (len(parts) == 5 and parts[0].lower() == "option"):
        symbol, expiration, strike, right = parts[-4:]
        contract = v.Contract.option(symbol, expiration=expiration, strike=strike, right=right)
    else:
        raise out.UsageError(f"{spec!r}: a contract is SYMBOL, index:SYMBOL or "
                             "SYMBOL:EXPIRATION:STRIKE:RIGHT")
    return getattr(contract, kind)()


def fields(cls):
    """The attributes of an event or contract class, in the table's order."""
    return [n for n, d in vars(cls).items() if not n.startswith("_") and hasattr(d, "__get__")
            and not callable(getattr(cls, n))]


def event_record(event) -> dict:
    record = {"kind": event.kind}
    contract = getattr(event, "contract", None)
    if contract is not None:
        for name in fields(type(contract)):
            record[name] = getattr(contract, name)
    for name in fields(type(event)):
        if name not in ("kind", "contract"):
            record[name] = getattr(event, name)
    return record


def event_line(event) -> bytes:
    return out.json_line(event_record(event))


def wait(seconds, stop: threading.Event, watch_stdout: bool = False):
    """Until `seconds` have passed or `stop` is set; with `watch_stdout`, also until the reader
    of stdout is gone, which a feed that has no event to write would not see (raises
    StdoutClosed)."""
    deadline = None if seconds is None else time.monotonic() + seconds
    while not stop.is_set():
        if watch_stdout and out.reader_gone():
            raise out.StdoutClosed()
        left = 0.2 if deadline is None else min(0.2, deadline - time.monotonic())
        if left <= 0:
            return
        time.sleep(left)


def run_feed(args):
    subs = [subscription(s) for s in args.spec]
    fmt = out.format_of(args.output, args.format, default="jsonl")
    if fmt != "jsonl":
        out.pyarrow()
    with client(args) as c:
        if fmt == "jsonl":
            return feed_lines(c, subs, args)
        return feed_batches(c, subs, args, fmt)


def feed_lines(c, subs, args):
    """The session's events as JSON lines (event_record), on stdout or into the file of -o,
    until --seconds have passed or a stop; with --record and no -o, only the recording."""
    ended = threading.Event()
    failed = []
    quiet = args.record is not None and args.output is None
    with out.event_lines(args.output) as sink:
        def on_event(event):
            if ended.is_set() or quiet:
                return
            try:
                sink.write(event_line(event))
                sink.flush()
            except BaseException as e:  # a closed stdout, a full disk: the feed ends
                failed.append(e)
                ended.set()

        with c.streaming(on_event) as session:
            recording = session.record(args.record) if args.record is not None else None
            try:
                session.subscribe_many(subs, **spliced(args))
                wait(args.seconds, ended, watch_stdout=args.output is None)
            except KeyboardInterrupt:
                pass  # a stop ends the feed as --seconds would: its events are kept
            finally:
                ended.set()
                if recording is not None:
                    recording.stop()
        if failed:
            if out.is_closed_pipe(failed[0]):
                raise out.StdoutClosed()
            raise failed[0]
    if recording is not None:
        recorded(recording, events_on_stdout=not quiet and is_stdout(args.output))
    return 0


def spliced(args) -> dict:
    """The keywords of --since and --fill-gaps, only where given: without them the subscription
    is the plain one."""
    return ({"since": args.since} if args.since is not None else {}) | (
        {"fill_gaps": True} if args.fill_gaps else {})


def is_stdout(path) -> bool:
    """Whether the output `path` (None: stdout) is this process's stdout itself (`-o
    /dev/stdout`), where a line of the command's own would land among the rows."""
    if path is None:
        return True
    try:
        return os.path.samestat(os.stat(path), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError, AttributeError):
        return False


def recorded(recording, events_on_stdout: bool):
    """The recording's one line: on stderr where stdout carries the events, so that their file
    holds them alone."""
    if recording.error is not None:
        raise recording.error
    print(f"recorded {recording.rows} events in {recording.segments} segment"
          f"{'' if recording.segments == 1 else 's'} to {recording.directory}",
          file=sys.stderr if events_on_stdout else sys.stdout)


def feed_batches(c, subs, args, fmt):
    feed = c.stream
    interrupted = False
    with feed.batches() as stream:
        recording = feed.record(args.record) if args.record is not None else None
        timer = None
        if args.seconds is not None:
            timer = threading.Timer(min(args.seconds, threading.TIMEOUT_MAX), stream.close)
            timer.daemon = True
        gone, finished = threading.Event(), threading.Event()
        if args.output is None:  # the stream ends when the reader of stdout is gone
            def watch():
                while not finished.is_set():
                    if out.reader_gone():
                        gone.set()
                        stream.close()
                        return
                    time.sleep(0.2)
            threading.Thread(target=watch, daemon=True, name="velqor-stdout-watch").start()
        try:
            with out.output(args.output, fmt, stream.schema) as w:
                # A stop (Ctrl-C, SIGTERM, SIGHUP) ends the feed as --seconds would: the
                # batches already taken are written, then the file is published.
                try:
                    batches = iter(stream)
                    feed.subscribe_many(subs, **spliced(args))
                    if timer is not None:
                        timer.start()
                except KeyboardInterrupt:
                    batches = iter(stream)
                    interrupted = True
                    stream.close()
                while True:
                    try:
                        batch = next(batches)
                    except StopIteration:
                        break
                    except KeyboardInterrupt:
                        interrupted = True
                        stream.close()
                        continue
                    w.write(batch)
        finally:
            finished.set()
            if timer is not None:
                timer.cancel()
            if recording is not None:
                recording.stop()
    if gone.is_set():
        raise out.StdoutClosed()
    if recording is not None:
        recorded(recording, events_on_stdout=is_stdout(args.output))
    return 0


def run_replay(args):
    v = velqor()
    fmt = out.format_of(args.output, args.format, default="jsonl")
    if fmt == "jsonl":
        with out.event_lines(args.output) as sink:
            def on_event(event):
                try:
                    sink.write(event_line(event))
                except OSError as e:
                    if out.is_closed_pipe(e):
                        raise out.StdoutClosed() from None
                    # A failed write (a full disk) ends the replay as the command's failure:
                    # an Exception would be reported as the callback's and the replay go on.
                    raise out.WriteFailed(e) from None

            try:
                v.replay(args.dir, on_event)
            except out.WriteFailed as failed:
                raise failed.error from None
        return 0
    out.pyarrow()
    # The data events, as `velqor feed` writes them from a live session's batches.
    batches = v.replay_batches(args.dir)
    with out.output(args.output, fmt, batches.schema) as w:
        for batch in batches:
            w.write(batch)
    return 0


# --- flat files, backfills, the cache ----------------------------------------------------------

def run_flatfile(args):
    formats = Choices(facts.closed_texts()["_FlatFileFormat"])
    fmt = args.format
    suffix = os.path.splitext(args.output)[1] if args.output is not None else ""
    named = (flat_format(suffix[1:]) if suffix[1:] in formats
             else out.SUFFIXES.get(suffix.lower()))
    if fmt is not None and named is not None and named != flat_format(fmt):
        # As a pull refuses it: the file's name would say one format and hold another.
        raise out.UsageError(f"{args.output!r} is {named} by its suffix, and --format says "
                             f"{fmt}: give one or the other, or a name with the suffix of the "
                             "format")
    if fmt is None and args.output is not None:
        if suffix and suffix[1:] not in formats:
            raise out.UsageError(
                f"cannot tell a flat file's format from {args.output!r}: give --format "
                f"({', '.join(formats)}) or a name with one of those suffixes (or none, for "
                f"CSV)")
        fmt = suffix[1:] or None
    with client(args) as c:
        if args.output is not None:
            path = c.flatfile_to_path(args.sec_type, args.req_type, args.date, args.output, fmt,
                                      progress=progress(args))
            if not is_stdout(path):  # else the path would end the file's own text
                print(path)
            return 0
        with stops.guarded(tempfile.TemporaryDirectory, prefix="velqor-") as scratch:
            path = c.flatfile_to_path(args.sec_type, args.req_type, args.date,
                                      os.path.join(scratch, "flatfile"), fmt,
                                      progress=progress(args))
            with open(path, "rb") as f:
                out.copy_to_stdout(f)
    return 0


def flat_format(name: str) -> str:
    """A flat file's format by its one name: jsonl and ndjson are the same lines."""
    name = name.lower()
    return "jsonl" if name == "ndjson" else name


def run_backfill(args):
    row_history_endpoint(args.endpoint)
    check_dates(args)
    v = velqor()
    try:
        import distributed
        import velqor.dask as vdask
    except ImportError as e:
        raise ImportError(f"velqor backfill runs on Dask, which is not installed: pip install "
                          f"'velqor-py[dask]' ({e})") from e
    kwargs = {}
    if getattr(args, "config", None):
        kwargs["config"] = v.Config.from_dotenv(args.config)
        kwargs["credentials"] = vdask.CredentialsSource.dotenv(args.config)
    if args.cache is not None:
        kwargs["cache"] = args.cache
    scratch = None
    # What the cluster's threads say of the work a stop cancels is not the command's to show.
    stops.STOPS.on_stop = lambda: logging.disable(logging.CRITICAL)
    with contextlib.ExitStack() as stack:
        if args.scheduler is not None:
            stack.enter_context(distributed.Client(args.scheduler))
        else:
            # In this process, its logs at errors only, its dashboard on a free port and its
            # workers' scratch space in a folder of the command's, removed however it ends.
            scratch = stack.enter_context(stops.guarded(tempfile.TemporaryDirectory,
                                                        prefix="velqor-dask-"))
            import dask
            stack.enter_context(dask.config.set({"temporary-directory": scratch}))
            cluster = stack.enter_context(distributed.LocalCluster(
                processes=False, dashboard_address=":0", silence_logs=logging.ERROR,
                local_directory=scratch))
            stack.enter_context(distributed.Client(cluster))
        try:
            written = vdask.write_history(args.output, args.endpoint, args.symbols,
                                          args.start_date, args.end_date, **kwargs)
        except KeyboardInterrupt:
            # The workers may be inside pulls, which a cluster's close waits for; each file of
            # the dataset is published whole by its writer (a stop leaves none half-written),
            # so nothing is left to clean up but the workers' scratch space.
            if scratch is not None:
                shutil.rmtree(scratch, ignore_errors=True)
            stops.STOPS.end_now()
        finally:
            vdask.close_clients()
    for key, value in written.items():
        print(f"{key}: {value}")
    return 0


def existing_cache(folder):
    """The cache of `folder`, which must be one: a folder a cache has stored days in holds its
    index (a mistyped path, or a folder of other files, is refused rather than shown empty)."""
    from ._cache.index import BOOK, INDEX
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no cache folder {folder!r}")
    if not os.path.isfile(os.path.join(folder, BOOK, INDEX)):
        raise FileNotFoundError(f"no cache folder {folder!r}: it holds no cache's index "
                                f"({BOOK}/{INDEX}), which a pull with --cache {folder} makes")
    return velqor().Cache(folder)


def human_bytes(n: int) -> str:
    """A size as people read it: 512 B, 1.5 KiB, 23.4 MiB, ..."""
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if size < 1024 or unit == "TiB":
            return f"{int(size)} B" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{n} B"


# What this process read of a cache (its hits and misses), which a command that only looks at
# the folder never has.
PROCESS_COUNTS = ("hits", "misses")


def run_cache_info(args):
    cache = existing_cache(args.dir)
    info = {k: v for k, v in cache.info().items() if k not in PROCESS_COUNTS}
    entries = cache.summary()
    if args.json:
        print(json.dumps({**info, "entries": entries}))
        return 0
    for key, value in info.items():
        print(f"{key}: {human_bytes(value) if key == 'bytes' else value}")
    if entries:
        print()
        table([("endpoint", "symbol", "days", "bytes")]
              + [(e["endpoint"], e["symbol"], e["days"], human_bytes(e["bytes"]))
                 for e in entries], right=(2, 3))
    return 0


def run_cache_clear(args):
    row_history_endpoint(args.endpoint, "--endpoint")
    cache = existing_cache(args.dir)
    removed = cache.clear(args.endpoint, args.symbol)
    print(f"removed {removed} day{'' if removed == 1 else 's'}")
    return 0


def table(rows, right=()):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        cells = [f"{str(v):>{w}}" if i in right else f"{str(v):<{w}}"
                 for i, (v, w) in enumerate(zip(r, widths))]
        print("  ".join(cells).rstrip())


# --- settings -----------------------------------------------------------------------------------

ENV = re.compile(r"Environment: (QUORVIN_\w+)\.")


def masked(value: str) -> str:
    """A secret as `velqor config` shows it: never more than its last four characters, and those
    only of a long one."""
    return "****" + (value[-4:] if len(value) >= 20 else "")


def shown(value) -> str:
    if isinstance(value, list):
        return ",".join(map(str, value))
    # A URL's user information (user:password@) is a secret too.
    return re.sub(r"(?<=://)[^/@\s]+@", "****@", str(value))


IGNORED = re.compile(r"^ignoring\b.*\benv=(QUORVIN_\w+)")


class IgnoredSettings(logging.Handler):
    """Notes the environment variables the library says it ignored (a port that is no number):
    they are not shown as the source of a setting."""

    def __init__(self):
        super().__init__()
        self.names = set()

    def emit(self, record):
        m = IGNORED.search(record.getMessage())
        if m:
            self.names.add(m.group(1))


def run_config(args):
    v = velqor()
    source = getattr(args, "config", None)
    ignored = IgnoredSettings()
    logger = logging.getLogger("velqor")
    logger.addHandler(ignored)
    try:
        config = v.Config.from_dotenv(source) if source else v.Config.production()
    finally:
        logger.removeHandler(ignored)
    defaults = v.Config.from_dotenv(os.devnull)
    rows = []
    for name, attr in vars(type(config)).items():
        if name.startswith("_") or not isinstance(attr, types.GetSetDescriptorType):
            continue
        try:
            value = getattr(config, name)
        except Exception:  # a write-only attribute (reconnect_callback)
            continue
        env = ENV.search(attr.__doc__ or "")
        if env and env[1] in ignored.names:
            where = f"default ({env[1]} was ignored)"
        elif env and source is None and os.environ.get(env[1], "").strip():
            where = env[1]
        elif env and source is not None and value != getattr(defaults, name):
            where = f"{source} ({env[1]})"
        elif value != getattr(defaults, name):
            where = "derived from the environment chosen"
        else:
            where = "default"
        rows.append((name, value, where))
    key, where = credentials(source)
    if args.json:
        found = {name: {"value": value if isinstance(value, (int, float, bool, type(None)))
                        else shown(value), "from": where} for name, value, where in rows}
        found["credentials"] = {"value": key, "from": where}
        print(json.dumps(found))
        return 0
    table([("setting", "value", "from")] + [(n, shown(v), w) for n, v, w in rows]
          + [("credentials", key, where)])
    return 0


def credentials(source):
    """What the credentials of the other commands would be, and where they come from: the key
    masked, never shown."""
    if source:
        try:
            velqor().Credentials.from_dotenv(source)
        except Exception as e:
            return "unreadable: " + one_line(e), source
        return "****", source
    key = os.environ.get("QUORVIN_API_KEY", "")
    if not key.strip():
        return "none (QUORVIN_API_KEY is not set)", "QUORVIN_API_KEY"
    return "API key " + masked(key.strip()), "QUORVIN_API_KEY"


# --- the command's own behaviour ---------------------------------------------------------------

class Reports(logging.Handler):
    """The library's warnings, its log records and Python's warnings alike, as the command's own
    lines on stderr (`velqor: warning: ...`), each once (the library tells some both ways): a
    record that differs from one already shown only in its fields (` name=value` after its text)
    is counted, and the count told at the end. `-q` shows none, `-v` the library's INFO records too, `-vv` its DEBUG ones."""

    LOGGERS = ("velqor", "flatfiles")  # the library's loggers (the flat-file download's apart)
    FIELDS = re.compile(r" \w+=.*$")

    def __init__(self):
        super().__init__()
        self.shown_before, self.filters_before = warnings.showwarning, list(warnings.filters)
        self.before: list = []
        self.shown: dict[tuple[str, str], list] = {}
        self.guard = threading.Lock()

    def close_logging(self) -> None:
        """Gives the program that called the command its logging and warnings back."""
        for name, level, propagate in self.before:
            logger = logging.getLogger(name)
            logger.removeHandler(self)
            logger.setLevel(level)
            logger.propagate = propagate
        self.before = []
        warnings.showwarning = self.shown_before
        warnings.filters[:] = self.filters_before

    def start(self, verbosity: int) -> None:
        self.shown_before, self.filters_before = warnings.showwarning, list(warnings.filters)
        level = {-1: logging.CRITICAL + 1, 0: logging.WARNING, 1: logging.INFO}.get(
            verbosity, logging.DEBUG)
        self.setLevel(level)
        for name in self.LOGGERS:
            logger = logging.getLogger(name)
            self.before.append((name, logger.level, logger.propagate))
            logger.addHandler(self)
            logger.setLevel(level)
            logger.propagate = False
        warnings.showwarning = self.show_warning
        if verbosity < 0:
            warnings.simplefilter("ignore")

    def emit(self, record: logging.LogRecord) -> None:
        try:
            text = record.getMessage()
        except Exception:
            text = str(record.msg)
        self.say("warning" if record.levelno >= logging.WARNING else record.levelname.lower(),
                 text)

    def show_warning(self, message, category, filename, lineno, file=None, line=None):
        self.say("warning", str(message))

    def say(self, level: str, text: str) -> None:
        text = " ".join(text.split())
        key = (level, self.FIELDS.sub("", text))
        with self.guard:
            if key in self.shown:
                if text not in self.shown[key][0]:
                    self.shown[key][1] += 1
                    self.shown[key][0].add(text)
                return
            self.shown[key] = [{text}, 0]
        self.write(f"{PROG}: {level}: {text}")

    @staticmethod
    def write(line: str) -> None:
        try:
            sys.stderr.write(line + "\n")
            sys.stderr.flush()
        except (OSError, ValueError):
            pass

    def end(self) -> None:
        """Tells how many more each record shown had, once."""
        with self.guard:
            folded = [(key, entry[1]) for key, entry in self.shown.items() if entry[1]]
            for entry in self.shown.values():
                entry[1] = 0
        for (level, head), more in folded:
            self.write(f"{PROG}: {level}: {head}: {more} more like it")


def normalised(argv):
    """`--start_date` as `--start-date`: options with `-` and `_` alike, as the methods' names
    have them. Nothing after `--` is touched."""
    done, result = False, []
    for word in argv:
        if word == "--":
            done = True
        elif not done and word.startswith("--"):
            name, eq, value = word.partition("=")
            word = name.replace("_", "-") + eq + value
        result.append(word)
    return result


def feed_specs() -> list[str]:
    """What `velqor feed <TAB>` offers: each kind's `KIND:` and each full stream."""
    sec_types = [n.lower() for n in dir(velqor().SecType) if n.isupper()]
    return ([f"{k}:" for k in subscription_kinds()]
            + [f"{k}:{t}" for k in full_kinds() for t in sec_types])


def completion(top, shell: str) -> str:
    import shtab
    specs = feed_specs()
    hints = {"file": shtab.FILE, "dir": shtab.DIRECTORY, "spec": {
        "bash": "_velqor_feed_specs",
        "zsh": "(" + " ".join(x.replace(":", "\\:") for x in specs) + ")",
        "preamble": {"bash": "_velqor_feed_specs() {\n"
                             f"  compgen -W \"{' '.join(specs)}\" -- \"$1\"\n}}\n"}}}
    stack = [top]
    while stack:
        p = stack.pop()
        for action in p._actions:
            if getattr(action, "velqor_path", None):
                action.complete = hints[action.velqor_path]
            if isinstance(action, argparse._SubParsersAction):
                stack.extend(action.choices.values())
    return shtab.complete(top, shell=shell)


def install_completion(shell: str) -> None:
    """The completion script written once where the shell's completion loads it from on demand
    (bash-completion's folder for the user; a folder of zsh functions), so that no shell start
    runs it."""
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local",
                                                           "share")
    if shell == "bash":
        folder = os.path.join(os.environ.get("BASH_COMPLETION_USER_DIR")
                              or os.path.join(data, "bash-completion"), "completions")
        path, then = os.path.join(folder, PROG), "a new shell completes velqor at its first TAB"
    else:
        folder = os.path.join(data, "zsh", "site-functions")
        path, then = os.path.join(folder, f"_{PROG}"), (
            f"zsh loads it once the folder is on its fpath: add `fpath+=({folder})` before "
            "compinit in ~/.zshrc")
    os.makedirs(folder, exist_ok=True)
    script = completion(parser(), shell)
    with stops.guarded(out.published, path) as f:
        f.write(script.encode())
    print(f"wrote {path}; {then}")


def one_line(e: BaseException) -> str:
    text = " ".join(str(e).split())
    velqor_module = sys.modules.get("velqor")
    known = (OSError, ImportError, ValueError) + (
        (velqor_module.QuorvinError,) if velqor_module is not None else ())
    if isinstance(e, known) and text:
        return text
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


def hint(e: BaseException) -> str:
    """How to mend an error the command's user meets first: credentials that are not set."""
    v = sys.modules.get("velqor")
    if v is not None and isinstance(e, v.QuorvinError) and "QUORVIN_API_KEY is" in str(e):
        return ("; set it with `export QUORVIN_API_KEY=...`, or give --config FILE, a .env "
                "file with QUORVIN_API_KEY=...")
    return ""


def quiet_stdout():
    """Points stdout at /dev/null, so that the interpreter's last flush of a closed pipe says
    nothing."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv=None, received=None) -> int:
    """The command: its status. `received`: the stop signals the console script's first module
    noted before this module was imported (velqor._cli_stops); given, the process is the
    command's, whose signal handlers stay until it ends. A program that calls main() itself
    gets its own handlers back."""
    signals = stops.STOPS = stops.Stops(received)
    kept = None if received is not None else signals.saved()
    streams = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = (ClosedStdout() if streams[0] is None else streams[0],
                              open(os.devnull, "w") if streams[1] is None else streams[1])
    signals.install()
    reports = Reports()
    try:
        try:
            status = command(argv, signals, reports)
            signals.phase = stops.DONE
        except KeyboardInterrupt:
            signals.phase = stops.DONE
            status = 130
        reports.end()
        if signals.signum is not None:
            signals.tell()
            return signals.status()
        return status
    finally:
        if kept is not None:
            signals.restore(kept)
            reports.close_logging()
            sys.stdout, sys.stderr = streams


class ClosedStdout(io.TextIOBase):
    """stdout where the shell closed it (`>&-`), which Python gives as None: a write fails as
    one to a closed descriptor does (rows meant for it are an error, told in one line), while
    a command that writes nothing there (-o FILE) runs as it would with it."""

    def _closed(self, *args):
        raise OSError(errno.EBADF, "stdout is closed")

    write = fileno = _closed

    @property
    def buffer(self):
        return self

    def flush(self) -> None:
        pass


def command(argv, signals, reports) -> int:
    """The command's run and its status: every failure, those of printing its help, version or
    completion included, one line on stderr."""
    try:
        return run_command(argv, signals, reports)
    except KeyboardInterrupt:
        return 130
    except out.StdoutClosed:
        quiet_stdout()
        return 0
    except Exception as e:
        if out.is_closed_pipe(e):
            quiet_stdout()
            return 0
        try:
            sys.stdout.flush()
        except Exception:
            quiet_stdout()
        if signals.signum is not None:  # an error of a stop's clean-up: the stop is told
            return 130
        reports.end()
        print(f"{PROG}: error: {one_line(e)}{hint(e)}", file=sys.stderr)
        return 1


def run_command(argv, signals, reports) -> int:
    argv = normalised(sys.argv[1:] if argv is None else list(argv))
    needs = "pull" in argv or any(w.startswith(("--completion", "--install-completion"))
                                  for w in argv)
    top = parser(with_endpoints=needs)
    try:
        args = top.parse_args(argv)
    except SystemExit as e:
        sys.stdout.flush()  # the help or the version, whose write may fail (a full disk)
        return e.code if isinstance(e.code, int) else 2
    if args.completion is not None:
        print(completion(parser(), args.completion), end="")
        sys.stdout.flush()
        return 0
    if args.install_completion is not None:
        signals.phase = stops.RUNNING
        install_completion(args.install_completion)
        sys.stdout.flush()
        return 0
    if args.command is None:
        top.print_usage(sys.stderr)
        print(f"{PROG}: error: a command is required (`{PROG} --help` lists them)",
              file=sys.stderr)
        return 2
    if getattr(args, "run", None) is None:
        args.parser_.print_usage(sys.stderr)
        return 2
    reports.start(getattr(args, "verbosity", 0))
    signals.phase = stops.RUNNING
    signals.check()
    try:
        if getattr(args, "output", None) == "-":  # stdout, as data tools take it
            if args.command == "backfill":
                raise out.UsageError("a dataset is a folder: -o - (stdout) cannot hold one")
            args.output = None
        try:
            status = args.run(args)
        finally:
            if getattr(args, "bar_", None) is not None:
                args.bar_.clear()
    except out.UsageError as e:
        reports.end()
        try:
            args.parser_.error(str(e))
        except SystemExit as exit_:
            return exit_.code
    sys.stdout.flush()
    return status or 0
