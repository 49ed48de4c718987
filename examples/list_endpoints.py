"""What the historical service offers: stock symbols and dates, option expirations and strikes,
index symbols and option roots (those two awaited together), the account's plans, and a refused
argument; with the library's own events in Python logging.

Set QUORVIN_API_KEY (and, for the local fakes, the QUORVIN_* settings that
`python -m testing.demo --serve` prints), then run

    python examples/list_endpoints.py
"""

import asyncio
import logging

import velqor

logging.basicConfig(level=logging.INFO, format="%(levelname)-7s %(name)s: %(message)s")
log = logging.getLogger("example")


def main() -> None:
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

        async def both() -> tuple[velqor.StringList, velqor.StringList]:
            return await asyncio.gather(md.index_list_symbols_async(),
                                        md.option_list_symbols_async())

        indices, roots = asyncio.run(both())
        log.info("indices %s, option roots %s", indices.to_list(), roots.to_list())
        log.info("plans %s", client.subscription_info())

        try:
            # A type checker refuses this right too; at run time it is refused before sending.
            md.option_list_dates(velqor.RequestType.TRADE, "SPY", expirations[0],
                                 right="x")  # type: ignore[arg-type]
        except velqor.InvalidParameterError as e:
            log.warning("refused as expected: %s", e)


if __name__ == "__main__":
    main()
