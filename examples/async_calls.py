"""asyncio: several pulls at once with gather, a pull that takes too long for its timeout, and
a pull cancelled half-way. The event loop keeps running throughout: a ticker task shows it.

    QUORVIN_API_KEY=... python examples/async_calls.py
"""

import asyncio

import velqor


async def ticker() -> None:
    n = 0
    while True:
        await asyncio.sleep(0.1)
        n += 1
        if n % 5 == 0:
            print(f"  (the loop is free: tick {n})")


async def main() -> None:
    creds = velqor.Credentials.from_env()
    # The login and the connection set-up run off the loop; leaving the block closes the client.
    async with await velqor.AsyncClient.connect(creds, velqor.Config.production()) as md:
        ticks = asyncio.create_task(ticker())

        # Every market-data method has an awaitable twin named <method>_async.
        symbols = ["AAPL", "MSFT", "SPY"]
        results = await asyncio.gather(
            *(md.stock_history_eod_async(s, "20240102", "20240105") for s in symbols))
        for symbol, bars in zip(symbols, results):
            print(f"{symbol}: {len(bars)} bars, last close {bars[-1].close}")

        # timeout_ms bounds one call; the library cancels it on the server and raises.
        try:
            await md.stock_history_quote_async("SPY", date="20240102", interval="1m",
                                               timeout_ms=1_000)
        except velqor.DeadlineExceededError as e:
            print(f"gave up after 1 s: {e}")

        # A call is an asyncio future: cancelling it (or a task awaiting it, as wait_for does)
        # cancels the call.
        pull = md.stock_history_quote_async("QQQ", date="20240102")
        await asyncio.sleep(0.5)
        pull.cancel()
        try:
            await pull
        except asyncio.CancelledError:
            print("the QQQ quote pull was cancelled")

        ticks.cancel()


asyncio.run(main())
