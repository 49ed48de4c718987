"""`velqor cache info DIR` and `velqor cache clear DIR`: what a cache folder holds, or clear
it."""

from __future__ import annotations

import json
import os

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
