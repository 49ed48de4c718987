"""`velqor pull ENDPOINT ...`: a historical pull of any endpoint, by its method's name."""

from __future__ import annotations

import contextlib
import os
import re

from . import facts
from . import output as out
from . import stops
from .common import client, one_line, progress, velqor
from .parsing import (CONVERT, KIND_HELP, PROG, Choices, Formatter, check_dates, epilog, number,
                      path_hint)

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
    "timeout_ms": "the call's time-out in milliseconds, 0 for none (default: the client's "
                  "request_timeout_secs, 300 s unless QUORVIN_REQUEST_TIMEOUT_SECS, in the "
                  "environment or in the --config file, sets another)",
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


def add_endpoint(commands, e: facts.Endpoint, config, output, progress):
    defaults = documented_defaults(e.doc)
    sub = commands.add_parser(
        e.name, help=f"{e.summary} ({e.returns})", description=command_doc(e.doc),
        formatter_class=Formatter, parents=[output, progress, config], allow_abbrev=False,
        epilog=epilog(example(e), anchor="#a-pull-to-stdout-or-to-a-file"))
    for i, p in enumerate(e.required):
        # A range's days are options of the other endpoints (--start-date): taken so here too,
        # the positional form kept, where they end the positionals (else the next one would
        # take their place).
        as_option = all(q.name in RANGE for q in e.required[i:])
        sub.add_argument(p.name, metavar=p.name.upper(), type=CONVERT.get(p.kind, str),
                         nargs="+" if p.kind == "symbols" else "?" if as_option else None,
                         choices=Choices(p.choices) if p.choices else None,
                         help=param_help(p, defaults)
                         + (f" (or {p.option} {p.name.upper()})" if as_option else ""))
        if as_option:
            sub.add_argument(p.option, dest=p.name + "_option", metavar=p.name.upper(),
                             help=f"{PARAM_HELP[p.name]}, as the positional {p.name.upper()}")
    for p in e.optional:
        sub.add_argument(p.option, dest=p.name, type=CONVERT.get(p.kind, str),
                         metavar=None if p.choices else p.name.upper(),
                         choices=Choices(p.choices) if p.choices else None,
                         help=param_help(p, defaults))
    path_hint(sub.add_argument("--cache", metavar="DIR",
                               help="pull through a velqor.Cache of this folder"), "dir")
    sub.add_argument("--limit", metavar="N", type=number(int, "a whole number, 0 or more",
                                                         least=0),
                     help="stop the pull once N rows are written (the rest is not asked for)")
    sub.add_argument("--fail-if-empty", action="store_true",
                     help="a pull without rows ends with status 3 and a line saying so (by "
                          "default it is done, status 0, its output the columns alone)")
    if e.streams:
        sub.add_argument("--list-order", action="store_true",
                         help="the rows in the order of the method's list, written once the "
                              "pull is whole (by default they go out as their chunks arrive, "
                              "in the stream's order: a pull the client cuts into bands gives "
                              "the bands' chunks interleaved)")
    sub.set_defaults(run=run_pull, parser_=sub)


def add_parser(commands, config, output, progress, with_endpoints: bool = True):
    pull = commands.add_parser(
        "pull", help="a historical pull, into a file or to stdout", formatter_class=Formatter,
        description="A pull of any of the endpoints, by its method's name: its required "
                    "parameters in the method's order, the optional ones as --name value. "
                    "The rows are those of the method's typed list (its to_arrow() columns, "
                    "types and values), to a file or to stdout; a long pull streams through "
                    "the builder's chunk stream in bounded memory. The rows of a streaming "
                    "endpoint go out as its chunks arrive, in the stream's order (stdout, CSV "
                    "and JSON lines as they come; a Parquet file in the list's order); "
                    "--list-order asks for the list's order everywhere, which needs the pull "
                    "whole, and --limit N stops the pull after N rows.",
        epilog=epilog("velqor pull stock_history_eod AAPL 20240102 20240105 -o eod.csv",
                      anchor="#a-pull-to-stdout-or-to-a-file"),
        allow_abbrev=False)
    pull.set_defaults(parser_=pull)
    if with_endpoints:
        endpoints = pull.add_subparsers(dest="endpoint", metavar="ENDPOINT", required=True)
        for e in facts.endpoints().values():
            add_endpoint(endpoints, e, config, output, progress)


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


def checked(e: facts.Endpoint, args) -> None:
    """The library's own judgement of the pull's arguments, before the login: a day the
    calendar has not, a time past the day's end, a symbol holding a control character, a range
    that ends before it starts are its refusals (InvalidParameterError), which the command tells
    as a usage mistake, status 2, with no request made."""
    required = [getattr(args, p.name) for p in e.required]
    given = {p.name: getattr(args, p.name) for p in e.optional
             if getattr(args, p.name) is not None}
    check = velqor()._hooks.check_market_data_call
    try:
        check(e.name, *required, **given)
    except OverflowError as error:  # a number beyond what its parameter holds: which one
        for name, value in given.items():
            try:
                check(e.name, *required, **{name: value})
            except OverflowError:
                raise out.UsageError(f"argument --{name.replace('_', '-')}: {error}") from None
        raise


def as_typed_list(result, e: facts.Endpoint):
    # A method that returns a Python list of rows (the option snapshots) has a typed list class
    # of its element; its builder returns that class itself.
    if isinstance(result, list):
        element = re.fullmatch(r"list\[(\w+)\]", e.returns).group(1)
        return getattr(velqor(), element + "List")(result)
    return result


RANGE = ("start_date", "end_date")


def range_options(args, e: facts.Endpoint) -> None:
    """A required range's days given as positionals or as --start-date/--end-date: one of the
    two forms, each day once."""
    missing = []
    for p in e.required:
        if not hasattr(args, p.name + "_option"):
            continue
        given = getattr(args, p.name), getattr(args, p.name + "_option", None)
        if given[0] is not None and given[1] is not None:
            raise out.UsageError(f"{p.name.upper()} given twice: as a positional and as "
                                 f"{p.option}")
        if given[0] is None and given[1] is None:
            missing.append(p)
        setattr(args, p.name, given[0] if given[0] is not None else given[1])
    if missing:
        raise out.UsageError("the following arguments are required: "
                             + ", ".join(p.name.upper() for p in missing)
                             + f" (or {' and '.join(p.option for p in missing)})")


def run_pull(args):
    """The pull (pulled), where a response without rows (the service's "no data", a holiday, a
    symbol not listed yet) is the empty output of the list's columns, or with --fail-if-empty
    the failure NO_DATA."""
    e = facts.endpoints()[args.endpoint]
    range_options(args, e)
    check_dates(args)
    checked(e, args)
    fmt = out.format_of(args.output, args.format)
    out.pyarrow()
    try:
        rows = pulled(args, e, fmt)
    except velqor().NotFoundError as error:
        if args.fail_if_empty:
            raise out.NoRows(f"no rows: {one_line(error)}") from None
        rows, schema = 0, empty_rows(e).to_arrow().schema
        with out.output(args.output, fmt, schema):
            pass
    if rows == 0 and args.fail_if_empty:
        raise out.NoRows("no rows for the request")
    return 0


def empty_rows(e: facts.Endpoint):
    """The endpoint's list of no row, with the columns its rows may carry: a stock endpoint's
    without the contract's (expiration, strike, right), which none of its pulls with rows has,
    so that a holiday's file has no column the other days' files lack."""
    try:
        return velqor()._hooks.endpoint_rows(e.name)
    except velqor().QuorvinError:  # an endpoint of no tick rows: its list class's columns
        return list_class(e)()


def list_class(e: facts.Endpoint):
    """The typed list class of an endpoint's rows (TradeTickList), whose empty list has the
    endpoint's columns."""
    v = velqor()
    element = re.fullmatch(r"list\[(\w+)\]", e.returns)
    return getattr(v, element.group(1) + "List") if element else getattr(v, e.returns)


def pulled(args, e, fmt) -> int | None:
    """Runs the pull into its output: the number of rows written (None: not counted)."""
    with client(args) as c:
        market = c.market_data
        if args.cache is not None:
            market = market.cached(velqor().Cache(args.cache))
        builder, call = request(market, e, args)
        if builder is not None and e.streams:
            limit, ordered = args.limit, args.list_order
            if limit is not None and ordered:
                raise out.UsageError("--limit stops the pull as its rows arrive, in the "
                                     "stream's order: give it without --list-order")
            if fmt == "parquet" and args.output is not None and limit is None:
                path = builder.to_parquet(args.output, progress=progress(args))
                # Counted from the file's footer where one asks (a pipe's bytes are gone).
                if not args.fail_if_empty or out.takes_any_name(path):
                    return None
                return out.pyarrow().parquet.ParquetFile(path).metadata.num_rows
            if not ordered and args.cache is None:
                return stream_rows(builder, args, fmt)
            # The builder's Parquet write is its chunk stream in bounded memory, with the rows in
            # the method's order (a pull cut into bands arrives interleaved, and the write puts
            # it back in order); its file is read back a row group at a time into the format.
            with stops.guarded(out.scratch, args.output) as scratch:
                staged = builder.to_parquet(os.path.join(scratch, "pull.parquet"),
                                            progress=progress(args))
                return write_parquet_file(staged, args.output, fmt)
        rows = as_typed_list(builder.list() if builder is not None else call(), e)
        if args.limit is not None:
            rows = rows[:args.limit]
        if fmt == "parquet" and args.output is not None:
            rows.to_parquet(args.output)
            return len(rows)
        table = rows.to_arrow()
        with out.output(args.output, fmt, table.schema) as w:
            for batch in table.to_batches():
                w.write(batch)
        return len(rows)


class Enough(Exception):
    """The rows --limit asks for are written: raised from the chunk handler, it ends the pull's
    stream, so that no further chunk is asked for."""


def stream_rows(builder, args, fmt):
    """The pull's rows written as its chunks arrive, each chunk's before the next is asked for
    (bounded memory; the stream's order, in which a banded pull's chunks interleave), through the
    builder's stream of record batches of the list's columns; with --limit, the stream ended once
    that many rows are written. A pull without rows writes the list's columns alone (a CSV
    header, a Parquet or Arrow file of no row)."""
    left = args.limit
    with contextlib.ExitStack() as stack:
        writer = None

        def open_with(schema):
            nonlocal writer
            writer = stack.enter_context(out.output(args.output, fmt, schema))

        def handler(batch):
            nonlocal left
            if left is not None:
                batch = batch.slice(0, left)
            if writer is None:
                open_with(batch.schema)
            writer.write(batch)
            if left is not None:
                left -= batch.num_rows
                if left <= 0:
                    raise Enough()

        try:
            schema = builder._stream_batches(handler, progress=progress(args))
        except Enough:
            schema = None
        if writer is None:
            open_with(schema)
        return writer.rows


def write_parquet_file(path, target, fmt):
    pa = out.pyarrow()
    source = pa.parquet.ParquetFile(path)
    with out.output(target, fmt, source.schema_arrow) as w:
        # A row group at a time, on this thread: pyarrow's threaded batch reader reads ahead
        # by as much again as the pull is long.
        for i in range(source.num_row_groups):
            for batch in source.read_row_group(i, use_threads=False).to_batches():
                w.write(batch)
    return source.metadata.num_rows
