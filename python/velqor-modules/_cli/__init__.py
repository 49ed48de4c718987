"""The `velqor` command (also `python -m velqor.__main__`): pulls, the feed, recordings, flat
files, backfills, the cache and the settings, from a shell. A thin layer over the public API: its
commands and parameters are the methods' own, read from the type information the build writes
from the endpoint table (facts), and its files come from the library's own writers or pyarrow's,
published whole (output). DESIGN.md, "The command line and notebooks".

A package with a module per command (pull, endpoints, feed, replay, flatfile, backfill, cache,
config), each its parser and its run, beside what they share: the parsing (parsing), what they
do as they run (common), the outputs (output), the stops (stops) and the shell completion
(completion); top makes the whole parser of the commands' own and runs it.

It is built on the standard library's argparse: the commands are made at run time from the
endpoints, which argparse takes as data, and it adds no dependency; shtab writes the shell
completion from the same parser."""

from .top import main

__all__ = ["main"]
