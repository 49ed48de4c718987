"""What the historical service offers: stock symbols and dates, option expirations and strikes,
index symbols, with the library's own events in Python logging; then one trading day of option
end-of-day rows from the flat-file service as a pandas frame, and a day of stock end-of-day rows
written to a CSV file.

Then a few seconds of the real-time feed: quotes of SPY and trades of one SPY option, printed as
they arrive.

Set QUORVIN_API_KEY (and, for a local fake, QUORVIN_MARKET_DATA_HOST, QUORVIN_MARKET_DATA_PORT,
QUORVIN_MARKET_DATA_TLS, QUORVIN_KAEVEL_URL, QUORVIN_STREAMING_HOSTS,
QUORVIN_STREAMING_SPKI_PINS, QUORVIN_FLATFILES_SERVERS and QUORVIN_FLATFILES_SPKI_PINS), then run

    python examples/list_endpoints.py
"""

import asyncio
import logging
import os
import queue
import tempfile
import time

import velqor

logging.basicConfig(level=logging.INFO, format="%(levelname)-7s %(name)s: %(message)s")
log = logging.getLogger("example")


def main():
    with velqor.Client.from_env() as client:
        md = client.market_data

        symbols = md.stock_list_symbols()
        log.info("%d stock symbols, the first %s", len(symbols), symbols[:3].to_list())

        dates = md.stock_list_dates(velqor.RequestType.EOD, "AAPL")
        log.info("AAPL has end-of-day data on %d days, %s to %s", len(dates), dates[0], dates[-1])

        expirations = md.option_list_expirations("SPY")
        strikes = md.option_list_strikes("SPY", expirations[0], timeout_ms=5_000)
        log.info("SPY expires on %s; the first of them has %d strikes (%s ... %s)",
                 expirations.to_list(), len(strikes), strikes[0], strikes[-1])

        async def both():
            return await asyncio.gather(md.index_list_symbols_async(),
                                        md.option_list_symbols_async())

        indices, roots = asyncio.run(both())
        log.info("indices %s, option roots %s", indices.to_list(), roots.to_list())
        log.info("plans %s", client.subscription_info())

        try:
            md.option_list_dates(velqor.RequestType.TRADE, "SPY", expirations[0], right="x")
        except velqor.InvalidParameterError as e:
            log.warning("refused as expected: %s", e)

        flat_files(client)
        stream(client)


def flat_files(client):
    """A whole trading day of a dataset in one call: rows in memory, or straight to a file."""
    eod = client.flat_files.option_eod("20240102")
    frame = eod.to_pandas()
    log.info("option end-of-day flat file of 2024-01-02: %d rows\n%s", len(frame),
             frame[["symbol", "expiration", "strike", "right", "close", "volume"]].head())

    with tempfile.TemporaryDirectory() as out:
        path = client.flatfile_to_path("STOCK", "EOD", "20240102", os.path.join(out, "stock_eod"))
        with open(path) as f:
            head = [next(f) for _ in range(3)]
        log.info("%s begins with\n%s", os.path.basename(path), "".join(head).rstrip())


def stream(client, ticks=4, seconds=10.0):
    """Prints the feed's events until `ticks` quotes and trades have arrived."""
    events = queue.Queue()  # the callback runs on the library's dispatcher thread
    with client.streaming(events.put) as session:
        session.subscribe(velqor.Contract.stock("SPY").quote())
        session.subscribe(
            velqor.Contract.option("SPY", expiration="20250117", strike="450", right="C").trade())
        seen, deadline = 0, time.monotonic() + seconds
        while seen < ticks and time.monotonic() < deadline:
            try:
                event = events.get(timeout=0.2)
            except queue.Empty:
                continue
            log.info("%s %r", event.kind, event)
            if event.kind in ("quote", "trade"):
                seen += 1
                log.info("  on %s %s", event.contract.symbol, event.contract.sec_type)
        log.info("dropped %d events, %d callback failures", session.dropped_event_count(),
                 session.panic_count())


if __name__ == "__main__":
    main()
