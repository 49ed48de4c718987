"""The real-time feed as Arrow record batches: every quote and trade of the session in one
fixed 32-column schema, collected into a pyarrow Table and shown with pandas.

    pip install "velqor-py[pandas]"        # the extra, beside the module installed
    QUORVIN_API_KEY=... python examples/live_batches.py
"""

import pyarrow as pa

import velqor

with velqor.Client.from_env() as client:
    feed = client.stream
    # A batch is cut at batch_size rows or linger_ms after its first row, whichever comes first.
    with feed.batches(batch_size=1_000, linger_ms=100) as stream:
        feed.subscribe(velqor.Contract.stock("SPY").quote())
        feed.subscribe(
            velqor.Contract.option("SPY", expiration="20250117", strike=450, right="C").trade())
        batches, rows = [], 0
        for batch in stream:  # blocks until the next batch (Ctrl-C stops it)
            batches.append(batch)
            rows += batch.num_rows
            if rows >= 8:
                break
    # Leaving the block unsubscribes and ends the session.

table = pa.Table.from_batches(batches, schema=stream.schema)
print(f"{table.num_rows} rows in {len(batches)} batches")
print(table.select(["event_type", "symbol", "strike", "right", "ms_of_day", "bid", "ask",
                    "price", "size"]).to_pandas())
