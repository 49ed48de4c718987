"""The sixty request builders against the fakes: their classes, factories, setters, timeouts,
borrow rules, documentation and the requests their runs send."""

import asyncio
import threading

import pytest

import velqor
from stream_support import SAMPLES, class_name, method_name, required, setters, table
from testing import proto_gen
from test_interrupts import wait_for

ORDER = [
    "stock_list_symbols", "stock_list_dates", "stock_snapshot_ohlc", "stock_snapshot_trade",
    "stock_snapshot_quote", "stock_snapshot_market_value", "stock_history_eod",
    "stock_history_ohlc", "stock_history_trade", "stock_history_quote",
    "stock_history_trade_quote", "stock_at_time_trade", "stock_at_time_quote",
    "option_list_symbols", "option_list_dates", "option_list_expirations", "option_list_strikes",
    "option_list_contracts", "option_snapshot_ohlc", "option_snapshot_trade",
    "option_snapshot_quote", "option_snapshot_open_interest", "option_snapshot_market_value",
    "option_snapshot_greeks_implied_volatility", "option_snapshot_greeks_all",
    "option_snapshot_greeks_first_order", "option_snapshot_greeks_second_order",
    "option_snapshot_greeks_third_order", "option_history_eod", "option_history_ohlc",
    "option_history_trade", "option_history_quote", "option_history_trade_quote",
    "option_history_open_interest", "option_history_greeks_eod", "option_history_greeks_all",
    "option_history_trade_greeks_all", "option_history_greeks_first_order",
    "option_history_trade_greeks_first_order", "option_history_greeks_second_order",
    "option_history_trade_greeks_second_order", "option_history_greeks_third_order",
    "option_history_trade_greeks_third_order", "option_history_greeks_implied_volatility",
    "option_history_trade_greeks_implied_volatility", "option_at_time_trade",
    "option_at_time_quote", "index_list_symbols", "index_list_dates", "index_snapshot_ohlc",
    "index_snapshot_price", "index_snapshot_market_value", "index_history_eod",
    "index_history_ohlc", "index_history_price", "index_at_time_price", "calendar_open_today",
    "calendar_on_date", "calendar_year", "interest_rate_history_eod",
]

# Streamable endpoints whose pulls are never cut into bands: their docs lack the bulk sentence.
UNBANDED = {"stock_history_eod", "option_history_eod", "option_history_open_interest",
            "option_list_contracts", "option_history_greeks_eod", "index_history_eod",
            "interest_rate_history_eod"}

@pytest.fixture
def md(services):
    # One request per run: no pull is cut into bands.
    cfg = velqor.Config.production()
    cfg.bulk_fetch = "off"
    with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
        yield c.market_data


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def sent_fields(services, endpoint):
    """The parameters of the endpoint's last request, read back with the generated messages,
    the contract's fields flattened in."""
    pb = proto_gen.load("service_pb2")
    body = bytes.fromhex(services.requests(method_name(endpoint))[-1]["body"])
    message = getattr(pb, class_name(endpoint)[:-len("Builder")] + "Request").FromString(body)
    out = {}
    for field, value in message.params.ListFields():
        if field.name == "contract":
            out.update({f.name: v for f, v in value.ListFields()})
        else:
            out[field.name] = list(value) if isinstance(value, (list, tuple)) or hasattr(
                value, "extend") else value
    return out


def expected(name, sent):
    value = SAMPLES[name]
    if isinstance(sent, list) and not isinstance(value, list):
        return [value]
    return value


def test_sixty_classes_in_their_registration_order():
    builders = [n for n in velqor.__all__ if n.endswith("Builder")]
    assert builders == [class_name(e) for e in ORDER]
    with pytest.raises(TypeError):
        velqor.StockHistoryEodBuilder()


# The methods of the builder classes in the order their descriptions list them, as data: a
# family's classes, and the methods they list (setters a class lacks left out).
RUNS = ["timeout_ms", "list", "list_async"]
# The last, private: the command's chunk stream as record batches.
STREAMS = RUNS + ["stream", "stream_async", "to_parquet", "to_parquet_async", "_stream_batches"]
SNAPSHOT_GREEKS = ["strike", "right", "annual_dividend", "rate_type", "rate_value", "stock_price",
                   "version", "max_dte", "strike_range", "min_time", "use_market_value", "symbol",
                   "expiration"] + RUNS
GREEKS = ["strike", "right", "date", "interval", "start_time", "end_time", "annual_dividend",
          "rate_type", "rate_value", "version", "strike_range", "start_date", "end_date",
          "symbol", "expiration"] + STREAMS
TRADE_GREEKS = ["strike", "right", "date", "start_time", "end_time", "annual_dividend",
                "rate_type", "rate_value", "version", "max_dte", "strike_range", "start_date",
                "end_date", "symbol", "expiration"] + STREAMS
OPTION_INTRADAY = ["strike", "right", "date", "interval", "start_time", "end_time", "exclusive",
                   "max_dte", "strike_range", "start_date", "end_date", "symbol",
                   "expiration"] + STREAMS
METHOD_ORDERS = [
    (["stock_list_symbols", "option_list_symbols"], ["list", "list_async", "timeout_ms"]),
    (["stock_list_dates"], ["request_type", "symbol", "list", "list_async", "timeout_ms"]),
    (["option_list_dates"], ["request_type", "symbol", "expiration", "list", "list_async",
                             "timeout_ms"]),
    (["option_list_expirations"], ["symbol", "list", "list_async", "timeout_ms"]),
    (["option_list_strikes"], ["symbol", "expiration", "list", "list_async", "timeout_ms"]),
    (["option_list_contracts"], ["date", "list", "stream", "symbol", "max_dte", "list_async",
                                 "timeout_ms", "request_type", "stream_async", "to_parquet",
                                 "to_parquet_async", "_stream_batches"]),
    (["stock_snapshot_ohlc", "stock_snapshot_trade", "stock_snapshot_quote",
      "stock_snapshot_market_value"],
     ["list", "venue", "symbols", "min_time", "list_async", "timeout_ms"]),
    (["stock_history_eod"], ["symbol", "start_date", "end_date"] + STREAMS),
    (["stock_at_time_trade", "stock_at_time_quote"],
     ["venue", "symbol", "start_date", "end_date", "time_of_day"] + STREAMS),
    (["option_at_time_trade"], ["strike", "right", "max_dte", "strike_range", "symbol",
                                "expiration", "start_date", "end_date", "time_of_day"] + STREAMS),
    (["option_snapshot_ohlc", "option_snapshot_trade", "option_snapshot_quote",
      "option_snapshot_open_interest", "option_snapshot_market_value"],
     ["strike", "right", "max_dte", "strike_range", "min_time", "symbol", "expiration"] + RUNS),
    (["option_snapshot_greeks_implied_volatility", "option_snapshot_greeks_all",
      "option_snapshot_greeks_first_order", "option_snapshot_greeks_second_order",
      "option_snapshot_greeks_third_order"], SNAPSHOT_GREEKS),
    (["option_history_quote", "option_history_trade_quote", "option_history_ohlc",
      "option_history_trade"], OPTION_INTRADAY),
    (["option_history_eod"], ["strike", "right", "max_dte", "strike_range", "symbol",
                              "expiration", "start_date", "end_date"] + STREAMS),
    (["option_history_open_interest"], ["strike", "right", "date", "max_dte", "strike_range",
                                        "start_date", "end_date", "symbol",
                                        "expiration"] + STREAMS),
    (["option_history_greeks_eod"], ["strike", "right", "annual_dividend", "rate_type",
                                     "rate_value", "version", "underlyer_use_nbbo", "max_dte",
                                     "strike_range", "symbol", "expiration", "start_date",
                                     "end_date"] + STREAMS),
    (["option_history_greeks_all", "option_history_greeks_first_order",
      "option_history_greeks_second_order", "option_history_greeks_third_order",
      "option_history_greeks_implied_volatility"], GREEKS),
    (["option_history_trade_greeks_all", "option_history_trade_greeks_first_order",
      "option_history_trade_greeks_second_order", "option_history_trade_greeks_third_order",
      "option_history_trade_greeks_implied_volatility"], TRADE_GREEKS),
]


@pytest.mark.parametrize("endpoints, listed", METHOD_ORDERS,
                         ids=[family[0][0] for family in METHOD_ORDERS])
def test_each_class_lists_its_methods_in_its_order(endpoints, listed):
    for endpoint in endpoints:
        cls = getattr(velqor, class_name(endpoint))
        methods = [n for n in vars(cls) if not n.startswith("__")]
        assert methods == [n for n in listed if n in vars(cls)], endpoint
        assert list(cls.__dict__) == list(vars(cls))
        assert set(methods) <= set(listed), endpoint  # nothing the family does not list


def test_every_builder_sends_its_request_with_and_without_options(services, md):
    for endpoint in ORDER:
        services.dravoq.json_command({"cmd": "reset"})
        services.script(method_name(endpoint), [{"table": table(endpoint, 2)}])
        args = required(md, endpoint)
        builder = getattr(md, endpoint + "_builder")(**args)
        assert type(builder).__name__ == class_name(endpoint)
        assert len(builder.list()) == 2, endpoint
        sent = sent_fields(services, endpoint)
        for name in args:
            assert sent[name] == expected(name, sent[name]), (endpoint, name)

        options = [s for s in setters(endpoint) if s not in args]
        for name in options:
            assert getattr(builder, name)(SAMPLES[name]) is builder
        assert builder.timeout_ms(20_000) is builder
        builder.list()
        sent = sent_fields(services, endpoint)
        for name in options:
            assert sent[name] == expected(name, sent[name]), (endpoint, name)

        # The view's method of the endpoint sends the very same bytes.
        if hasattr(md, endpoint):
            getattr(md, endpoint)(**args, **{n: SAMPLES[n] for n in options})
            bodies = [r["body"] for r in services.requests(method_name(endpoint))]
            assert bodies[-1] == bodies[-2], endpoint


def test_setters_refuse_none_and_bad_values_and_keep_what_they_had(services, md):
    for endpoint in ORDER:
        builder = getattr(md, endpoint + "_builder")(**required(md, endpoint))
        for name in setters(endpoint):
            with pytest.raises((TypeError, AttributeError)) as info:
                getattr(builder, name)(None)
            assert "while processing 'value'" in notes(info), (endpoint, name)
        for bad, exc in [(-1, OverflowError), (1.5, TypeError), (2**64, OverflowError),
                         (None, TypeError)]:
            with pytest.raises(exc) as info:
                builder.timeout_ms(bad)
            assert notes(info) == ["while processing 'value'"]
        assert builder.timeout_ms(True) is builder and builder.timeout_ms(2**64 - 1) is builder

    services.script("GetStockHistoryEod", [{"table": table("stock_history_eod", 1)}])
    eod = md.stock_history_eod_builder("AAPL", "20240102", "20240105")
    with pytest.raises(TypeError, match="expected str or enum value"):
        eod.symbol(5)
    assert eod.symbol(value="MSFT") is eod
    with pytest.raises(TypeError):
        eod.symbol()
    with pytest.raises(TypeError):
        eod.symbol("A", "B")
    eod.list()
    assert sent_fields(services, "stock_history_eod")["symbol"] == "MSFT"


def test_factories_bind_and_coerce_their_required_arguments(md):
    with pytest.raises(TypeError, match=r"MarketDataView\.option_history_eod_builder\(\) missing "
                                        r"3 required positional arguments: 'expiration', "
                                        r"'start_date', and 'end_date'"):
        md.option_history_eod_builder("AAPL")
    with pytest.raises(TypeError, match="unexpected keyword argument 'timeout_ms'"):
        md.stock_history_eod_builder("AAPL", "20240102", "20240105", timeout_ms=5)
    with pytest.raises(TypeError, match="expected str or enum value") as info:
        md.calendar_year_builder(2024)
    assert notes(info) == ["while processing 'year'"]
    with pytest.raises(TypeError):
        md.index_list_symbols_builder(1)
    a = md.stock_history_eod_builder("AAPL", "20240102", "20240105")
    assert a is not md.stock_history_eod_builder("AAPL", "20240102", "20240105")


def test_a_setter_is_refused_while_a_run_holds_the_builder(services, md):
    services.script("GetStockListSymbols", [{"hang": True}],
                    [{"table": table("stock_list_symbols", 1)}])
    builder = md.stock_list_symbols_builder().timeout_ms(1500)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(pytest.raises(
        velqor.DeadlineExceededError, builder.list)))
    worker.start()
    assert wait_for(lambda: len(services.requests()) == 1)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        builder.timeout_ms(1)
    # Runs share the builder: a second one goes ahead meanwhile.
    assert len(builder.list()) == 1
    worker.join(30)
    assert outcome and builder.timeout_ms(1000) is builder


def test_list_async_and_repeated_runs(services, md):
    services.script("GetStockHistoryEod", [{"table": table("stock_history_eod", 2)}])
    builder = md.stock_history_eod_builder("AAPL", "20240102", "20240105")

    async def main():
        return await builder.list_async(), await builder.list_async()

    first, second = asyncio.run(main())
    assert first is not second and len(first) == len(second) == 2
    builder.symbol("MSFT")
    builder.list()
    bodies = [r["body"] for r in services.requests()]
    assert bodies[0] == bodies[1] != bodies[2]

    with pytest.raises(RuntimeError, match="no running event loop"):
        builder.list_async()


def test_documentation(md):
    streamable = 0
    for endpoint in ORDER:
        cls = getattr(velqor, class_name(endpoint))
        # The endpoint's description, as the view's blocking method carries it after its
        # signature; the class itself shows no signature.
        assert cls.__doc__ == getattr(velqor.MarketDataView, endpoint).__doc__, endpoint
        assert cls.__text_signature__ is None
        builder = getattr(md, endpoint + "_builder")(**required(md, endpoint))
        for name in setters(endpoint):
            doc = getattr(cls, name).__doc__
            shown = "symbol" if name == "symbols" else name
            line = (f"Replace the required `{shown}` on the pending request."
                    if name in required(md, endpoint) else f"Set `{shown}` on the pending request.")
            assert doc == line, (endpoint, name)
            assert getattr(cls, name).__text_signature__ == "($self, value)"
        assert cls.timeout_ms.__doc__ == "Apply a per-request deadline in milliseconds."
        assert cls.list.__doc__.startswith("Execute the request and return a typed ")
        assert cls.list_async.__doc__.startswith("Async companion to `list()`")
        if not hasattr(builder, "stream"):
            continue
        streamable += 1
        bulk = "Under `bulk_fetch = \"auto\"`"
        for doc in (cls.stream.__doc__, cls.stream_async.__doc__):
            assert f"`{endpoint}` rows" in doc
            assert (bulk in doc) == (endpoint not in UNBANDED), endpoint
        assert cls.stream.__text_signature__ == "($self, handler, *, progress=None)"
        for doc in (cls.to_parquet.__doc__, cls.to_parquet_async.__doc__):
            assert f"`{endpoint}`" in doc and "`progress`:" in doc
        assert ('`bulk_fetch = "auto"`' in cls.to_parquet.__doc__) == (endpoint not in UNBANDED)
        assert cls.to_parquet.__text_signature__ == "($self, path, *, progress=None)"
        assert cls.to_parquet_async.__text_signature__ == "($self, path, *, progress=None)"
    assert streamable == 32


@pytest.mark.parametrize("cls, start, end", [
    (velqor.StockListSymbolsBuilder, "List all available stock ticker symbols.\n\n"
     "This endpoint is updated overnight. ", '"symbol".'),
    (velqor.OptionListDatesBuilder, "List available dates for an option contract by request "
     "type.\n\nThis endpoint is updated overnight. ",
     'Defaults (upstream):\n- `strike`: `"*"`\n- `right`: `"both"`'),
    (velqor.StockSnapshotQuoteBuilder, "Get the latest NBBO quote snapshot for one or more "
     "stocks.\n\n", 'Defaults (upstream):\n- `venue`: `"nqb"`'),
    (velqor.OptionHistoryTradeQuoteBuilder, "Fetch combined trade + quote ticks for an option "
     "contract.\n\n", "- `exclusive`: `true`"),
    (velqor.OptionSnapshotGreeksAllBuilder,
     "Get all Greeks snapshot for an option contract (from Quorvin server).\n\n",
     "- `use_market_value`: `false`"),
    (velqor.OptionSnapshotGreeksImpliedVolatilityBuilder,
     "Get implied volatility snapshot for an option contract (from Quorvin server).\n\n",
     "- `use_market_value`: `false`"),
    (velqor.CalendarYearBuilder, "Get equity market holidays and early-close days for a year "
     "(vendor `year_holidays` endpoint \u2014 only non-standard days, not every trading day).\n\n",
     "a builder's `list()` returns them as a typed list."),
    (velqor.StockHistoryTradeQuoteBuilder, "Fetch combined trade + quote ticks for a stock on a "
     "given date.\n\n", '- `venue`: `"nqb"`'),
])
def test_class_documentation_texts(cls, start, end):
    assert cls.__doc__.startswith(start) and cls.__doc__.endswith(end), cls.__doc__


# The flags among the defaults of the endpoints' descriptions, as the descriptions write them.
FLAG_DEFAULTS = [
    ("stock_history_trade_quote", "exclusive", "true"),
    ("option_history_trade_quote", "exclusive", "true"),
    ("option_history_greeks_eod", "underlyer_use_nbbo", "false"),
] + [(f"option_snapshot_greeks_{kind}", "use_market_value", "false")
     for kind in ("implied_volatility", "all", "first_order", "second_order", "third_order")]


@pytest.mark.parametrize("endpoint, flag, value", FLAG_DEFAULTS)
def test_the_defaults_lines_write_flags_as_the_service_does(endpoint, flag, value):
    for doc in (getattr(velqor.MarketDataView, endpoint).__doc__,
                getattr(velqor.MarketDataView, endpoint + "_async").__doc__,
                getattr(velqor, class_name(endpoint)).__doc__):
        defaults = doc.split("Defaults (upstream):\n")[1].split("\n\n")[0].splitlines()
        assert f"- `{flag}`: `{value}`" in defaults, (endpoint, defaults)
        for line in defaults:  # every other default is a quoted text
            assert line.startswith("- `") and (line.endswith(f"`{value}`") or
                                               line.endswith('"`')), (endpoint, line)


# What the service does behind each family, as its builder class (and so the view's method) says.
@pytest.mark.parametrize("endpoint, says", [
    ("stock_snapshot_quote", ["real time from the Nasdaq Basic feed for accounts with a higher "
                              "stock subscription tier",
                              "15 minutes delayed from the UTP and CTA feeds",
                              "resets its snapshot cache at midnight US-Eastern",
                              "may return nothing on a weekend"]),
    ("stock_history_trade", ["`venue` \"nqb\" serves the current day's history in real time "
                             "from the Nasdaq Basic feed", "limited to one month of data."]),
    ("stock_at_time_quote", ["from the Nasdaq Basic feed, or 15 minutes delayed from the UTP & "
                             "CTA feeds", "a higher tier defaults to the NQB venue",
                             "the last NBBO quote reported by the UTP & CTA feeds at the given "
                             "millisecond of the day"]),
    ("option_at_time_trade", ["the last trade reported by OPRA at the given millisecond",
                              "no extended trade conditions for options",
                              "`time_of_day` is the US-Eastern time of day"]),
    ("option_snapshot_open_interest", ["OPRA reports around 06:30 ET",
                                       "open interest at the end of the previous trading day",
                                       "market was closed", "snapshot cache at midnight ET"]),
    ("option_snapshot_ohlc", ["real-time last OHLC",
                              "a builder's `list()` returns them as a typed list."]),
    ("option_snapshot_greeks_all", ["latest Greeks calculation", "market was closed",
                                    "snapshot cache at midnight ET"]),
    ("option_snapshot_greeks_implied_volatility", [
        "national best bid, the midpoint and the national best ask", "underlying timestamp"]),
    ("option_history_ohlc", ["SIP rules", "stamped with its opening time",
                             "bar timestamp <= trade time < bar timestamp + `interval`",
                             "limited to one month of data."]),
    ("option_history_quote", ["Every NBBO quote reported by OPRA", "last quote at the interval",
                              "one month of data and must specify an expiration."]),
    ("option_history_trade", ["Every trade reported by OPRA",
                              "extended trade conditions are not reported for options",
                              "one month of data and must specify an expiration."]),
    ("option_history_eod", ["- OPRA publishes no national end-of-day report for options",
                            "at 17:15 ET", "`created`", "`last_trade`",
                            "the last NBBO quote reported by OPRA when the report was generated"]),
    ("option_history_open_interest", ["- Open interest is normally reported once a day by OPRA, "
                                      "at about 06:30 ET", "no new open-interest message",
                                      "open interest at the end of the previous trading day"]),
    ("option_history_greeks_eod", ["- **Any request with `expiration` \"*\" must be made day by "
                                   "day.**"]),
    ("option_history_trade_greeks_all", ["- Greeks are calculated for every trade reported by "
                                         "OPRA", "must specify an expiration."]),
    ("option_history_trade_greeks_implied_volatility", [
        "- The implied volatilities are calculated from the trades reported by OPRA"]),
    ("option_list_contracts", ["This endpoint is updated in real time."]),
])
def test_endpoint_notes(endpoint, says):
    doc = getattr(velqor, class_name(endpoint)).__doc__
    for text in says:
        assert text in doc, (endpoint, text)


def test_option_list_dates_builder_asks_for_the_whole_chain(services, md):
    # No setter for strike or right: every run asks for all strikes and both rights.
    assert setters("option_list_dates") == ["request_type", "symbol", "expiration"]
    builder = md.option_list_dates_builder("TRADE", "SPY", "20241220")
    assert not hasattr(builder, "strike") and not hasattr(builder, "right")
    services.script("GetOptionListDates", [{"table": table("option_list_dates", 1)}])
    builder.list()
    sent = sent_fields(services, "option_list_dates")
    assert (sent["strike"], sent["right"]) == ("*", "both")
