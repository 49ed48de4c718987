"""A long pull handled chunk by chunk: every AAPL trade of a week, summed into a volume-weighted
average price per day without ever holding the week in memory.

    QUORVIN_API_KEY=... python examples/chunk_stream.py
"""

import collections

import velqor

notional: collections.defaultdict[int, float] = collections.defaultdict(float)
volume: collections.Counter[int] = collections.Counter()
chunks = 0


def handler(chunk: list[velqor.TradeTick]) -> None:
    """Called once per response chunk (a list of TradeTick), on this thread, one at a time."""
    global chunks
    chunks += 1
    for t in chunk:
        notional[t.date] += t.price * t.size
        volume[t.date] += t.size


with velqor.Client.from_env() as client:
    # A builder takes the required arguments, then chained setters for the optional ones.
    pull = (client.market_data.stock_history_trade_builder("AAPL")
            .start_date("20240102")
            .end_date("20240105")
            .timeout_ms(120_000))
    pull.stream(handler)  # returns when the last chunk has been handled

print(f"{sum(volume.values())} shares in {chunks} chunks")
for day in sorted(volume):
    print(f"{day}: VWAP {notional[day] / volume[day]:.4f} over {volume[day]} shares")
