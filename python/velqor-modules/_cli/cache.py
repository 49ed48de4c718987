"""`velqor cache info DIR` and `velqor cache clear DIR`: what a cache folder holds, or clear
it."""

from __future__ import annotations

import datetime
import json
import os
import sys

from . import output as out
from .common import human_bytes, row_history_endpoint, table, velqor
from .parsing import Formatter, epilog, path_hint


def add_parser(commands, config):
    cache = commands.add_parser("cache", help="what a cache folder holds, or clear it",
                                description="A velqor.Cache folder: what it holds, or clear it.",
                                allow_abbrev=False)
    cache.set_defaults(parser_=cache)
    cache_commands = cache.add_subparsers(dest="cache_command", metavar="COMMAND", required=True)
    info = cache_commands.add_parser(
        "info", help="what the folder holds", allow_abbrev=False, parents=[config],
        formatter_class=Formatter, epilog=epilog("velqor cache info market-cache",
                                                 anchor="#the-cache"),
        description="The cache's info(), then a line per endpoint and symbol with its days, "
                    "bytes and the days it holds (their ranges, 20240102-20240105, a weekend "
                    "inside a range not breaking it).")
    path_hint(info.add_argument("dir", metavar="DIR", help="the cache's folder"), "dir")
    info.add_argument("--json", action="store_true", help="the same as one JSON object")
    info.set_defaults(run=run_cache_info, parser_=info)
    clear = cache_commands.add_parser(
        "clear", help="remove days from the folder", allow_abbrev=False, parents=[config],
        formatter_class=Formatter, epilog=epilog(
            "velqor cache clear market-cache --endpoint stock_history_trade --symbol AAPL",
            anchor="#the-cache"),
        description="Removes the days of --endpoint and of --symbol and prints how many. "
                    "Without either it removes every day, which it asks to confirm at a "
                    "terminal; --yes confirms it (in a script, where nothing can be asked).")
    path_hint(clear.add_argument("dir", metavar="DIR", help="the cache's folder"), "dir")
    clear.add_argument("--endpoint", metavar="E", help="a row-history endpoint's name")
    clear.add_argument("--symbol", metavar="S", help="a symbol")
    clear.add_argument("-y", "--yes", action="store_true",
                       help="remove every day without asking (where neither --endpoint nor "
                            "--symbol is given)")
    clear.set_defaults(run=run_cache_clear, parser_=clear)


def existing_cache(folder):
    """The cache of `folder`, which must be one: a folder a cache has stored days in holds its
    index (a mistyped path, or a folder of other files, is refused rather than shown empty)."""
    from .._cache.index import BOOK, INDEX
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no cache folder {folder!r}")
    if not os.path.isfile(os.path.join(folder, BOOK, INDEX)):
        raise FileNotFoundError(f"no cache folder {folder!r}: it holds no cache's index "
                                f"({BOOK}/{INDEX}), which a pull with --cache {folder} makes")
    return velqor().Cache(folder)



# What this process read of a cache (its hits and misses), which a command that only looks at
# the folder never has.
PROCESS_COUNTS = ("hits", "misses")


def held_ranges(cache) -> dict[tuple[str, str], list[tuple[str, str]]]:
    """The days the cache holds by endpoint and symbol, as ranges (first and last day,
    YYYYMMDD): runs that meet, overlap or have only a weekend between them are one."""
    import sqlite3

    from .._cache.index import _Unusable
    try:
        runs = cache._index().held_runs()
    except (_Unusable, sqlite3.Error, OSError):
        runs = []
    held: dict[tuple[str, str], list[list[datetime.date]]] = {}
    for endpoint, symbol, first, last in sorted(runs):
        a, b = (datetime.datetime.strptime(str(d), "%Y%m%d").date() for d in (first, last))
        ranges = held.setdefault((endpoint, symbol), [])
        if ranges:
            gap = ranges[-1][1] + datetime.timedelta(1)
            while gap < a and gap.weekday() >= 5:
                gap += datetime.timedelta(1)
            if a <= gap:
                ranges[-1][1] = max(ranges[-1][1], b)
                continue
        ranges.append([a, b])
    return {k: [(f"{a:%Y%m%d}", f"{b:%Y%m%d}") for a, b in v] for k, v in held.items()}


def ranges_text(ranges, most: int = 4) -> str:
    shown = [a if a == b else f"{a}-{b}" for a, b in ranges[:most]]
    more = len(ranges) - most
    return ", ".join(shown) + (f" and {more} more" if more > 0 else "")


def run_cache_info(args):
    cache = existing_cache(args.dir)
    info = {k: v for k, v in cache.info().items() if k not in PROCESS_COUNTS}
    entries = cache.summary()
    held = held_ranges(cache)
    if args.json:
        for e in entries:
            e["ranges"] = [list(r) for r in held.get((e["endpoint"], e["symbol"]), [])]
        print(json.dumps({**info, "entries": entries}))
        return 0
    for key, value in info.items():
        print(f"{key}: {human_bytes(value) if key == 'bytes' else value}")
    if entries:
        print()
        table([("endpoint", "symbol", "days", "bytes", "held")]
              + [(e["endpoint"], e["symbol"], e["days"], human_bytes(e["bytes"]),
                  ranges_text(held.get((e["endpoint"], e["symbol"]), [])))
                 for e in entries], right=(2, 3))
    return 0


def confirmed(folder) -> bool:
    """Whether the user at the terminal said yes to removing every day of `folder`."""
    print(f"remove every day of the cache {folder!r}? [y/N] ", end="", file=sys.stderr,
          flush=True)
    answer = sys.stdin.readline()
    return answer.strip().lower() in ("y", "yes")


def interactive() -> bool:
    try:
        return sys.stdin.isatty() and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def run_cache_clear(args):
    row_history_endpoint(args.endpoint, "--endpoint")
    cache = existing_cache(args.dir)
    if args.endpoint is None and args.symbol is None and not args.yes:
        if not interactive():
            raise out.UsageError("without --endpoint or --symbol this removes every day of "
                                 "the cache: give --yes to do so (nothing can be asked here, "
                                 "no terminal)")
        if not confirmed(args.dir):
            print("nothing removed", file=sys.stderr)
            return 1
    removed = cache.clear(args.endpoint, args.symbol)
    print(f"removed {removed} day{'' if removed == 1 else 's'}")
    return 0
