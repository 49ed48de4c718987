"""A month of AAPL trades written to a Parquet file as they arrive, with a progress bar, then
queried with DuckDB: the whole month from the file, and its last day from a typed list in
memory, which DuckDB reads through the Arrow stream interface. The file goes to the directory
given as the argument, or to a temporary one removed at the end.

    pip install "velqor-py[arrow]" duckdb  # the extra, beside the module installed
    QUORVIN_API_KEY=... python examples/trades_to_parquet.py [directory]
"""

import os
import sys
import tempfile

import duckdb

import velqor

with (velqor.Client.from_env() as client, tempfile.TemporaryDirectory() as scratch,
      duckdb.connect() as db):
    out_dir = sys.argv[1] if len(sys.argv) > 1 else scratch
    month = (client.market_data.stock_history_trade_builder("AAPL")
             .start_date("20240101")
             .end_date("20240131")
             .timeout_ms(600_000))

    # The rows go to the file chunk by chunk as they arrive (in the order list() would give
    # them), so the month is never in memory whole; the file appears under its name only once
    # it is complete. progress=True draws a bar on stderr when it is a terminal.
    path = month.to_parquet(os.path.join(out_dir, "aapl-2024-01.parquet"), progress=True)
    print(f"{os.path.basename(path)}: {os.path.getsize(path)} bytes")

    per_day = db.sql(
        "select date, count(*) as trades, sum(size) as shares, "
        "round(sum(price * size) / sum(size), 4) as vwap "
        "from read_parquet($path) group by date order by date",
        params={"path": path})
    print(per_day)
    days = per_day.fetchall()
    last_date, last_trades, last_shares, _ = days[-1]

    # A typed list is an Arrow stream (__arrow_c_stream__), so DuckDB queries it by its name,
    # with no pyarrow table made first.
    last_day = client.market_data.stock_history_trade("AAPL", date=str(last_date))
    ((trades, shares),) = db.sql("select count(*), sum(size) from last_day").fetchall()
    agrees = (trades, shares) == (last_trades, last_shares)
    print(f"{last_date} in memory: {trades} trades, {shares} shares "
          f"({'as' if agrees else 'NOT as'} in the file)")
