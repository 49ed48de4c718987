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
import json
import logging
import os
import re
import sys
import tempfile
import textwrap
import threading
import time
import types

from . import _cli_facts as facts
from . import _cli_output as out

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


def number(convert, what):
    def parse(text):
        try:
            return convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}") from None
    parse.__name__ = what
    return parse


CONVERT = {"int": number(int, "an integer"), "float": number(float, "a number"),
           "bool": boolean}


class Formatter(argparse.RawDescriptionHelpFormatter):
    """Keeps a description's paragraphs and list items apart, each wrapped to the terminal."""

    def _fill_text(self, text, width, indent):
        blocks = []
        for block in text.split("\n\n"):
            lines = []
            for line in block.split("\n"):
                bullet = "  " if line.startswith("- ") else ""
                lines.append(textwrap.fill(line, width, initial_indent=indent,
                                           subsequent_indent=indent + bullet)
                             if line.strip() else "")
            blocks.append("\n".join(lines))
        return "\n\n".join(blocks)


def path_hint(action, kind):
    # What the shell completes this argument with (_completion); argparse ignores it.
    action.velqor_path = kind
    return action


def parents():
    """The options every command takes: where its settings come from, and (for those that write
    rows) where they go and the progress bar."""
    config = argparse.ArgumentParser(add_help=False)
    config.add_argument(
        "--config", metavar="FILE", default=argparse.SUPPRESS,
        help="the credentials and settings of this .env file, as Client.from_dotenv reads it "
             "(else the QUORVIN_* environment variables, as Client.from_env)")
    output = argparse.ArgumentParser(add_help=False)
    path_hint(output.add_argument(
        "-o", "--output", metavar="PATH",
        help="write the rows to this file, in the format of its suffix (.csv, .jsonl, .parquet, "
             ".arrow for an Arrow IPC file); it appears whole or not at all. Without it the "
             "rows go to stdout"), "file")
    output.add_argument("--format", choices=out.FORMATS,
                        help="the format of the rows (stdout: csv by default; arrow is an Arrow "
                             "IPC stream there)")
    progress = argparse.ArgumentParser(add_help=False)
    progress.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                          help="a progress bar on stderr (by default when it is a terminal)")
    return config, output, progress


def add_endpoint(commands, e: facts.Endpoint, config, output, progress):
    sub = commands.add_parser(
        e.name, help=f"{e.summary} ({e.returns})", description=e.doc, formatter_class=Formatter,
        parents=[output, progress, config], allow_abbrev=False)
    for p in e.required:
        sub.add_argument(p.name, metavar=p.name.upper(), type=CONVERT.get(p.kind, str),
                         nargs="+" if p.kind == "symbols" else None,
                         choices=Choices(p.choices) if p.choices else None,
                         help=KIND_HELP[p.kind])
    for p in e.optional:
        sub.add_argument(p.option, dest=p.name, type=CONVERT.get(p.kind, str),
                         metavar=None if p.choices else p.name.upper(),
                         choices=Choices(p.choices) if p.choices else None,
                         help=KIND_HELP[p.kind])
    path_hint(sub.add_argument("--cache", metavar="DIR",
                               help="pull through a velqor.Cache of this folder"), "dir")
    sub.set_defaults(run=run_pull, parser_=sub)


def parser(with_endpoints: bool = True) -> argparse.ArgumentParser:
    """The whole command line; the 60 endpoints' commands only `with_endpoints` (they are read
    from the type information, which the other commands do not need)."""
    config, output, progress = parents()
    top = argparse.ArgumentParser(
        prog=PROG, allow_abbrev=False, formatter_class=Formatter,
        description="The Quorvin market-data services from a shell: historical pulls into "
                    "files or pipes, the real-time feed, recordings, flat files, backfills on "
                    "Dask and the cache of pulls. Credentials and settings come from the "
                    "QUORVIN_* environment variables, as Client.from_env() takes them, or from "
                    "--config FILE.",
        epilog="`velqor COMMAND --help` describes each command; `velqor pull ENDPOINT --help` "
               "an endpoint.")
    top.add_argument("--config", metavar="FILE", default=None, help=config._actions[0].help)
    top.add_argument("--completion", choices=("bash", "zsh"),
                     help="print the completion script of this shell and exit")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")

    pull = commands.add_parser(
        "pull", help="a historical pull, into a file or to stdout", formatter_class=Formatter,
        description="A pull of any of the endpoints, by its method's name: its required "
                    "parameters in the method's order, the optional ones as --name value. "
                    "The rows are those of the method's typed list (its to_arrow() columns, "
                    "types and values), to a file or to stdout; a long pull streams through "
                    "the builder's chunk stream in bounded memory.",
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
        parents=[config], allow_abbrev=False)
    listing.add_argument("name", nargs="?", metavar="NAME", help="an endpoint's name")
    listing.set_defaults(run=run_endpoints, parser_=listing)

    feed = commands.add_parser(
        "feed", help="the real-time feed as JSON lines, into a file or a recording",
        formatter_class=Formatter,
        description="Subscribes to each SPEC and prints the events as JSON lines (one object "
                    "per event: its kind, its contract's fields and its own fields), or writes "
                    "the data events to a file (-o), or records them to a recording folder "
                    "(--record), until --seconds have passed or Ctrl-C; the session ends "
                    "cleanly either way.\n\n"
                    "A SPEC is KIND:SYMBOL for a stock (quote:SPY), KIND:index:SYMBOL for an "
                    "index, KIND:SYMBOL:EXPIRATION:STRIKE:RIGHT for an option "
                    "(trade:SPY:20250117:450:C), or a full stream of a security type "
                    "(full_trades:option). " + spec_words(),
        parents=[output, config], allow_abbrev=False)
    feed.add_argument("spec", nargs="+", metavar="SPEC", help="what to subscribe to")
    feed.add_argument("--seconds", type=number(float, "a number"), metavar="N",
                      help="stop after N seconds (else at Ctrl-C)")
    path_hint(feed.add_argument("--record", metavar="DIR",
                                help="record the session's events to this recording folder"),
              "dir")
    feed.set_defaults(run=run_feed, parser_=feed)

    replay = commands.add_parser(
        "replay", help="a recording's events, as the feed gives them",
        description="A recording's events as `velqor feed` gives them: JSON lines on stdout, "
                    "or its data events written to a file (-o).",
        parents=[output, config], allow_abbrev=False)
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
        parents=[progress, config], allow_abbrev=False)
    flatfile.add_argument("sec_type", metavar="SEC_TYPE",
                          choices=Choices(closed["_FlatFileSecType"]), help="the security type")
    flatfile.add_argument("req_type", metavar="REQ_TYPE",
                          choices=Choices(closed["_FlatFileReqType"]), help="the dataset")
    flatfile.add_argument("date", metavar="DATE", help=KIND_HELP["date"])
    path_hint(flatfile.add_argument("-o", "--output", metavar="PATH", required=True,
                                    help="the file to write"), "file")
    flatfile.add_argument("--format", choices=Choices(closed["_FlatFileFormat"]),
                          help="the file's format")
    flatfile.set_defaults(run=run_flatfile, parser_=flatfile)

    backfill = commands.add_parser(
        "backfill", help="symbol-days into a partitioned Parquet dataset, on Dask",
        description="velqor.dask.write_history: the days of each SYMBOL into a hive-partitioned "
                    "Parquet dataset, on the Dask scheduler at --scheduler or a local cluster. "
                    "A rerun asks only for what has no whole file. Needs the dask extra "
                    "(pip install 'velqor-py[dask]'). Prints what was written.",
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
        "info", help="what the folder holds", allow_abbrev=False,
        description="The cache's info(), then a line per endpoint and symbol with its days and "
                    "bytes.")
    path_hint(info.add_argument("dir", metavar="DIR", help="the cache's folder"), "dir")
    info.add_argument("--json", action="store_true", help="the same as one JSON object")
    info.set_defaults(run=run_cache_info, parser_=info)
    clear = cache_commands.add_parser(
        "clear", help="remove days from the folder", allow_abbrev=False,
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
        parents=[config], allow_abbrev=False)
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


def progress(args):
    return None if args.progress is False else True


def request(market, e: facts.Endpoint, args):
    """The builder of the pull with every argument given, or (where the builder has no setter for
    one, as option_list_dates's has none for strike and right) the method's own call."""
    required = [getattr(args, p.name) for p in e.required]
    given = {p.name: getattr(args, p.name) for p in e.optional
             if getattr(args, p.name) is not None}
    builder = getattr(market, e.name + "_builder")(*required)
    if all(hasattr(builder, name) for name in given):
        for name, value in given.items():
            builder = getattr(builder, name)(value)
        return builder, None
    return None, lambda: getattr(market, e.name)(*required, **given)


def as_typed_list(result, e: facts.Endpoint):
    # A method that returns a Python list of rows (the option snapshots) has a typed list class
    # of its element; its builder returns that class itself.
    if isinstance(result, list):
        element = re.fullmatch(r"list\[(\w+)\]", e.returns).group(1)
        return getattr(velqor(), element + "List")(result)
    return result


def run_pull(args):
    e = facts.endpoints()[args.endpoint]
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
            with out.scratch(args.output) as scratch:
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
        close = [n for n in found if args.name in n][:5]
        raise out.UsageError(f"no endpoint {args.name!r}"
                             + (f"; did you mean {', '.join(close)}?" if close else
                                "; `velqor endpoints` lists them"))
    e = found[args.name]
    print(f"{e.name} -> {e.returns}" + ("  (streams)" if e.streams else ""))
    print()
    width = max(len(p.option) for p in e.params)
    for p in e.params:
        what = "{" + ",".join(p.choices) + "}" if p.choices else p.kind
        if p.required:
            print(f"  {p.name.upper():<{width}}  {what}, required")
        else:
            print(f"  {p.option:<{width}}  {what}, default: the service's")
    print()
    print(e.doc)
    return 0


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


def wait(seconds, stop: threading.Event):
    deadline = None if seconds is None else time.monotonic() + seconds
    while not stop.is_set():
        left = 0.2 if deadline is None else min(0.2, deadline - time.monotonic())
        if left <= 0:
            return
        time.sleep(left)


def run_feed(args):
    subs = [subscription(s) for s in args.spec]
    fmt = out.format_of(args.output, args.format) if args.output or args.format else None
    if fmt is not None:
        out.pyarrow()
    with client(args) as c:
        if fmt is None:
            return feed_lines(c, subs, args)
        return feed_batches(c, subs, args, fmt)


def feed_lines(c, subs, args):
    closed = threading.Event()
    stdout = out.stdout_binary()

    def on_event(event):
        if closed.is_set() or args.record is not None:
            return
        try:
            stdout.write(event_line(event))
            stdout.flush()
        except OSError as e:
            if not out.is_closed_pipe(e):
                raise
            closed.set()

    with c.streaming(on_event) as session:
        recording = session.record(args.record) if args.record is not None else None
        try:
            session.subscribe_many(subs)
            wait(args.seconds, closed)
        finally:
            if recording is not None:
                recording.stop()
    if closed.is_set():
        raise out.StdoutClosed()
    if recording is not None:
        recorded(recording)
    return 0


def recorded(recording):
    if recording.error is not None:
        raise recording.error
    print(f"recorded {recording.rows} events in {recording.segments} segment"
          f"{'' if recording.segments == 1 else 's'} to {recording.directory}")


def feed_batches(c, subs, args, fmt):
    feed = c.stream
    interrupted = False
    with feed.batches() as stream:
        recording = feed.record(args.record) if args.record is not None else None
        timer = None
        if args.seconds is not None:
            timer = threading.Timer(args.seconds, stream.close)
            timer.daemon = True
        try:
            with out.output(args.output, fmt, stream.schema) as w:
                # Ctrl-C ends the feed as --seconds would (a second one ends the command): the
                # batches already taken are written, then the file is published.
                try:
                    batches = iter(stream)
                    feed.subscribe_many(subs)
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
                        if interrupted:
                            raise
                        interrupted = True
                        stream.close()
                        continue
                    w.write(batch)
        finally:
            if timer is not None:
                timer.cancel()
            if recording is not None:
                recording.stop()
    if recording is not None:
        recorded(recording)
    return 130 if interrupted else 0


def run_replay(args):
    v = velqor()
    if args.output is None and args.format is None:
        stdout = out.stdout_binary()

        def on_event(event):
            try:
                stdout.write(event_line(event))
            except OSError as e:
                if out.is_closed_pipe(e):
                    raise out.StdoutClosed() from None
                raise

        v.replay(args.dir, on_event)
        stdout.flush()
        return 0
    fmt = out.format_of(args.output, args.format)
    out.pyarrow()
    # The data events, as `velqor feed -o` writes them from a live session's batches.
    batches = v.replay_batches(args.dir)
    with out.output(args.output, fmt, batches.schema) as w:
        for batch in batches:
            w.write(batch)
    return 0


# --- flat files, backfills, the cache ----------------------------------------------------------

def run_flatfile(args):
    formats = Choices(facts.closed_texts()["_FlatFileFormat"])
    fmt = args.format
    if fmt is None:
        suffix = os.path.splitext(args.output)[1].lstrip(".")
        fmt = suffix if suffix and suffix in formats else None
    with client(args) as c:
        path = c.flatfile_to_path(args.sec_type, args.req_type, args.date, args.output, fmt,
                                  progress=progress(args))
    print(path)
    return 0


def run_backfill(args):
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
    with contextlib.ExitStack() as stack:
        if args.scheduler is not None:
            stack.enter_context(distributed.Client(args.scheduler))
        else:
            # In this process, its logs at errors only and its dashboard on a free port.
            cluster = stack.enter_context(distributed.LocalCluster(
                processes=False, dashboard_address=":0", silence_logs=logging.ERROR))
            stack.enter_context(distributed.Client(cluster))
        try:
            written = vdask.write_history(args.output, args.endpoint, args.symbols,
                                          args.start_date, args.end_date, **kwargs)
        finally:
            vdask.close_clients()
    for key, value in written.items():
        print(f"{key}: {value}")
    return 0


def existing_cache(folder):
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no cache folder {folder!r}")
    return velqor().Cache(folder)


def run_cache_info(args):
    cache = existing_cache(args.dir)
    info = cache.info()
    entries = cache.summary()
    if args.json:
        print(json.dumps({**info, "entries": entries}))
        return 0
    for key, value in info.items():
        print(f"{key}: {value}")
    if entries:
        print()
        table([("endpoint", "symbol", "days", "bytes")]
              + [(e["endpoint"], e["symbol"], e["days"], e["bytes"]) for e in entries],
              right=(2, 3))
    return 0


def run_cache_clear(args):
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


def run_config(args):
    v = velqor()
    source = getattr(args, "config", None)
    if source:
        config = v.Config.from_dotenv(source)
    else:
        config = v.Config.production()
    defaults = v.Config.from_dotenv(os.devnull)
    rows = [("setting", "value", "from")]
    for name, attr in vars(type(config)).items():
        if name.startswith("_") or not isinstance(attr, types.GetSetDescriptorType):
            continue
        try:
            value = getattr(config, name)
        except Exception:  # a write-only attribute (reconnect_callback)
            continue
        env = ENV.search(attr.__doc__ or "")
        if env and source is None and os.environ.get(env[1], "").strip():
            where = env[1]
        elif env and source is not None and value != getattr(defaults, name):
            where = f"{source} ({env[1]})"
        elif value != getattr(defaults, name):
            where = "derived from the environment chosen"
        else:
            where = "default"
        rows.append((name, shown(value), where))
    rows.append(("credentials", *credentials(source)))
    table(rows)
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


def completion(top, shell: str) -> str:
    import shtab
    hints = {"file": shtab.FILE, "dir": shtab.DIRECTORY}
    stack = [top]
    while stack:
        p = stack.pop()
        for action in p._actions:
            if getattr(action, "velqor_path", None):
                action.complete = hints[action.velqor_path]
            if isinstance(action, argparse._SubParsersAction):
                stack.extend(action.choices.values())
    return shtab.complete(top, shell=shell)


def one_line(e: BaseException) -> str:
    text = " ".join(str(e).split())
    velqor_module = sys.modules.get("velqor")
    known = (OSError, ImportError, ValueError) + (
        (velqor_module.QuorvinError,) if velqor_module is not None else ())
    if isinstance(e, known) and text:
        return text
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


def quiet_stdout():
    """Points stdout at /dev/null, so that the interpreter's last flush of a closed pipe says
    nothing."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv=None) -> int:
    argv = normalised(sys.argv[1:] if argv is None else list(argv))
    needs = "pull" in argv or any(w.startswith("--completion") for w in argv)
    top = parser(with_endpoints=needs)
    try:
        try:
            args = top.parse_args(argv)
        except SystemExit as e:
            return e.code if isinstance(e.code, int) else 2
        if args.completion is not None:
            print(completion(parser(), args.completion), end="")
            return 0
        if args.command is None:
            top.print_usage(sys.stderr)
            print(f"{PROG}: error: a command is required (`{PROG} --help` lists them)",
                  file=sys.stderr)
            return 2
        if getattr(args, "run", None) is None:
            args.parser_.print_usage(sys.stderr)
            return 2
        try:
            status = args.run(args)
        except out.UsageError as e:
            try:
                args.parser_.error(str(e))
            except SystemExit as exit_:
                return exit_.code
        sys.stdout.flush()
        return status or 0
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
        print(f"{PROG}: error: {one_line(e)}", file=sys.stderr)
        return 1
