"""A week of AAPL end-of-day bars into pandas and polars, and its morning trades as Arrow.

The client is built from explicit credentials and settings: the API key from QUORVIN_API_KEY,
the production settings with any QUORVIN_* overrides of the environment.

    pip install "velqor-py[pandas,polars]" # the extras, beside the module installed
    QUORVIN_API_KEY=... python examples/history_frames.py
"""

import datetime

import velqor

creds = velqor.Credentials.from_env()
config = velqor.Config.production()
config.request_timeout_secs = 60  # no call of this program may take longer

with velqor.Client(creds, config) as client:
    md = client.market_data

    # Dates as "YYYYMMDD", "YYYY-MM-DD" or datetime.date; the result is a typed list.
    bars = md.stock_history_eod("AAPL", "2024-01-02", datetime.date(2024, 1, 5))
    print(f"{len(bars)} bars ({type(bars).__name__}); the first: {bars[0]!r}")

    frame = bars.to_pandas()
    print(frame[["date", "open", "high", "low", "close", "volume"]])

    pl_frame = bars.to_polars()
    print(pl_frame.select("date", "close").with_columns(
        (pl_frame["close"] / pl_frame["open"] - 1).alias("day_return")))

    # Times of day as "HH:MM[:SS[.mmm]]" or datetime.time, US-Eastern. Rows carry the Eastern
    # date and milliseconds of the day; timestamp_ms is the UTC epoch milliseconds of the pair.
    trades = md.stock_history_trade("AAPL", start_date="20240102", end_date="20240105",
                                    start_time="09:30", end_time=datetime.time(10, 0))
    first = trades[0]
    print(f"{len(trades)} trades; the first at {first.date} {first.ms_of_day} ms, "
          f"{first.timestamp_ms} ms UTC "
          f"(= {velqor.util.timestamp_ms(first.date, first.ms_of_day)})")
    table = trades.to_arrow()
    print(f"as Arrow: {table.num_rows} rows, columns {table.column_names[:6]} ...")
