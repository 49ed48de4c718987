"""`velqor backfill ENDPOINT SYMBOL... -o DATASET`: symbol-days into a partitioned Parquet
dataset, on Dask."""

from __future__ import annotations

import contextlib
import logging
import os
import shutil
import tempfile
import threading
import time

from . import stops
from .common import progress, row_history_endpoint, velqor
from .parsing import KIND_HELP, Formatter, check_dates, epilog, path_hint


def add_parser(commands, config, progress):
    backfill = commands.add_parser(
        "backfill", help="symbol-days into a partitioned Parquet dataset, on Dask",
        description="velqor.dask.write_history: the days of each SYMBOL into a hive-partitioned "
                    "Parquet dataset, on the Dask scheduler at --scheduler or a local cluster. "
                    "A rerun asks only for what has no whole file. Needs the dask extra "
                    "(pip install 'velqor-py[dask]'). Prints what was written.",
        formatter_class=Formatter, epilog=epilog(
            "velqor backfill stock_history_trade AAPL MSFT --start-date 20240102 "
            "--end-date 20240131 -o trades", anchor="#flat-files-and-backfills"),
        parents=[progress, config], allow_abbrev=False)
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
            # In this process, its logs quiet (a task's failure, which it logs with its
            # traceback, is the command's one line), its dashboard on a free port and its
            # workers' scratch space in a folder of the command's, removed however it ends.
            scratch = stack.enter_context(stops.guarded(tempfile.TemporaryDirectory,
                                                        prefix="velqor-dask-"))
            import dask
            stack.enter_context(dask.config.set({"temporary-directory": scratch}))
            cluster = stack.enter_context(distributed.LocalCluster(
                processes=False, dashboard_address=":0", silence_logs=logging.CRITICAL,
                local_directory=scratch))
            stack.enter_context(distributed.Client(cluster))
        watch = Watch(progress(args), vdask, args)
        try:
            with watch:
                written = vdask.write_history(args.output, args.endpoint, args.symbols,
                                              args.start_date, args.end_date, **kwargs)
        except Exception as e:
            # What the dataset holds whole (the files written before the failure, and any of
            # an earlier run), said in the failure's line.
            whole = sum(n.endswith(".parquet") for _, _, names in os.walk(args.output)
                        for n in names)
            try:
                e.velqor_more = (f" ({whole} whole file{'' if whole == 1 else 's'} in "
                                 f"{args.output!r}; a rerun asks only for the rest)")
            except AttributeError:
                pass
            raise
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


class Watch:
    """The backfill's bar: the symbol-days whose file (or mark of no rows) is in the dataset,
    of those asked for, looked at twice a second while the cluster works (write_history's files
    appear whole, so one there is done); none without a bar."""

    EVERY = 0.5  # seconds

    def __init__(self, bar, vdask, args):
        self.bar, self.stop = bar, threading.Event()
        self.thread = None
        if bar is None:
            return
        try:
            start, end = (vdask._day(d, n) for d, n in ((args.start_date, "start_date"),
                                                         (args.end_date, "end_date")))
            self.parts = vdask._parts(list(args.symbols), start, end, "day")
            self.target = vdask._target(args.output, None, ("symbol", "date"))
        except Exception:  # write_history says what is wrong with the arguments
            self.bar = None

    def done(self) -> int:
        from pyarrow import fs as pafs
        t = self.target
        paths = [p for part in self.parts for p in (t.file_of(part), t.empty_of(part))]
        return sum(1 for info in t.fs.get_file_info(paths)
                   if info.type == pafs.FileType.File)

    def draw(self, started) -> None:
        # A folder it cannot list, or a stderr that cannot be written, leaves the line as it
        # was: the bar never ends the work, nor prints a thread's traceback.
        try:
            done = self.done()
            self.bar.draw(f"velqor: {done}/{len(self.parts)} symbol-days, "
                          f"{time.monotonic() - started:.1f} s")
        except (OSError, ValueError):
            return

    def run(self) -> None:
        # Drawn at once (a backfill starts a cluster before its first pull), then as files come,
        # and a last time as the work ends.
        started = time.monotonic()
        self.draw(started)
        while not self.stop.wait(self.EVERY):
            self.draw(started)
        self.draw(started)

    def __enter__(self):
        if self.bar is not None:
            self.thread = threading.Thread(target=self.run, daemon=True, name="velqor-bar")
            self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        if self.thread is not None:
            self.stop.set()
            self.thread.join()
            self.bar.clear()
