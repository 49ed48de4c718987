"""A backfill of a week of AAPL and MSFT trades on a Dask cluster of two worker processes,
written as a hive-partitioned Parquet dataset (one file per symbol and day), run again to show
that a finished backfill asks for nothing, then read back as a dask DataFrame and queried with
DuckDB. Each worker logs in with QUORVIN_API_KEY of its own environment; the cluster as a whole
keeps to the account's limit of requests in flight. The dataset goes to the directory given as
the argument, or to a temporary one removed at the end.

    pip install "velqor-py[dask]" duckdb   # the extra, beside the module installed
    QUORVIN_API_KEY=... python examples/dask_backfill.py [directory]
"""

import os
import sys
import tempfile

import dask
import distributed
import duckdb

import velqor.dask


def main() -> None:
    with tempfile.TemporaryDirectory() as scratch:
        out_dir = sys.argv[1] if len(sys.argv) > 1 else scratch
        root = os.path.join(out_dir, "trades")
        # The workers are processes of their own; they inherit this environment. Their scratch
        # space is in the temporary directory too.
        with dask.config.set({"temporary-directory": scratch}), \
                distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                         dashboard_address=":0", silence_logs=40) as cluster, \
                distributed.Client(cluster):
            # 1 January was a holiday: its partitions are recorded as done, with no file.
            done = velqor.dask.write_history(root, "stock_history_trade", ["AAPL", "MSFT"],
                                             "2024-01-01", "2024-01-05")
            print(f"backfill: {done['written']} files, {done['empty']} days without rows, "
                  f"{done['rows']} rows")
            again = velqor.dask.write_history(root, "stock_history_trade", ["AAPL", "MSFT"],
                                              "2024-01-01", "2024-01-05")
            print(f"run again: {again['requested']} partitions requested, "
                  f"{again['already_done']} already done")

            trades = velqor.dask.read_history("stock_history_trade", "AAPL", "2024-01-02",
                                              "2024-01-05")
            per_day = trades.groupby("date")["size"].sum().compute()
            print(f"AAPL as a dask DataFrame: {trades.npartitions} partitions, "
                  f"{int(per_day.sum())} shares")

        files = os.path.join(root, "**", "*.parquet")
        print(duckdb.sql(f"select symbol, date, count(*) as trades, sum(size) as shares "
                         f"from read_parquet('{files}', hive_partitioning=true) "
                         f"group by all order by all"))


if __name__ == "__main__":
    main()
