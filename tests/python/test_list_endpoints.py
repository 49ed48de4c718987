"""The eight endpoints that answer with one text column, blocking and awaitable, against the
DRAVOQ fake: their signatures, the request bytes they send (read back with the generated
messages), argument coercion, deadlines, and the StringList they return."""

import asyncio
import datetime
import inspect
import time

import pytest

import velqor
from conftest import SESSION, fields_of, method_name
from testing import proto_gen
from velqor import RequestType, Right

# (method, text signature, column, summary line of the doc)
METHODS = [
    ("index_list_dates", "(symbol, *, timeout_ms=None)", "date",
     "List available dates for an index symbol."),
    ("stock_list_dates", "(request_type, symbol, *, timeout_ms=None)", "date",
     "List available dates for a stock by request type (EOD, TRADE, QUOTE, etc.)."),
    ("index_list_symbols", "(*, timeout_ms=None)", "symbol", "List all available index symbols."),
    ("stock_list_symbols", "(*, timeout_ms=None)", "symbol",
     "List all available stock ticker symbols."),
    ("option_list_strikes", "(symbol, expiration, *, timeout_ms=None)", "strike",
     "List available strike prices for an option at a given expiration."),
    ("option_list_symbols", "(*, timeout_ms=None)", "symbol",
     "List all available option underlying symbols."),
    ("option_list_expirations", "(symbol, *, timeout_ms=None)", "expiration",
     "List available expiration dates for an option underlying."),
    ("option_list_dates",
     "(request_type, symbol, expiration, *, strike=None, right=None, timeout_ms=None)", "date",
     "List available dates for an option contract by request type."),
]

# (method, positional arguments, keyword arguments, request message, expected params fields)
REQUESTS = [
    ("stock_list_symbols", (), {}, "StockListSymbolsRequest", {}),
    ("option_list_symbols", (), {}, "OptionListSymbolsRequest", {}),
    ("index_list_symbols", (), {}, "IndexListSymbolsRequest", {}),
    ("stock_list_dates", (RequestType.TRADE, " AAPL ,MSFT"), {}, "StockListDatesRequest",
     {"request_type": "trade", "symbol": ["AAPL", "MSFT"]}),
    ("index_list_dates", ("SPX",), {}, "IndexListDatesRequest", {"symbol": ["SPX"]}),
    ("option_list_expirations", ("SPY",), {}, "OptionListExpirationsRequest", {"symbol": ["SPY"]}),
    ("option_list_strikes", ("SPY", datetime.date(2025, 1, 17)), {}, "OptionListStrikesRequest",
     {"symbol": ["SPY"], "expiration": "20250117"}),
    ("option_list_dates", (RequestType.QUOTE, "SPY", "2025-01-17"), {"right": Right.CALL},
     "OptionListDatesRequest",
     {"request_type": "quote",
      "contract": {"symbol": "SPY", "expiration": "20250117", "strike": "*", "right": "call"}}),
]


def parsed_request(services, endpoint, message):
    pb = proto_gen.load("service_pb2")
    reqs = services.requests(method_name(endpoint))
    assert len(reqs) == 1
    return getattr(pb, message).FromString(bytes.fromhex(reqs[0]["body"]))


@pytest.mark.parametrize("name, signature, column, summary", METHODS)
def test_signatures_and_docs_come_from_the_endpoint_table(name, signature, column, summary):
    for method, doc_tail in ((name, None), (name + "_async", "Async companion — returns an "
                                                           "awaitable (`asyncio.Future`).")):
        fn = getattr(velqor.MarketDataView, method)
        assert str(inspect.signature(fn)) == "(self, /, " + signature[1:]
        doc = fn.__doc__
        assert doc.startswith(summary + "\n\n") and "This endpoint is updated overnight." in doc
        if doc_tail:
            assert doc_tail in doc.split("\n\n\n")[1]
    assert ("Defaults (upstream):\n- `strike`: `\"*\"`\n- `right`: `\"both\"`" in
            getattr(velqor.MarketDataView, name).__doc__) == (name == "option_list_dates")


@pytest.mark.parametrize("name, args, kwargs, message, params", REQUESTS)
def test_requests_parse_back_with_the_generated_messages(services, client, name, args, kwargs,
                                                         message, params):
    column = next(c for n, _, c, _ in METHODS if n == name)
    services.script_rows(method_name(name), column, ["20240102", "20240103"])
    result = getattr(client.market_data, name)(*args, **kwargs)
    assert type(result) is velqor.StringList
    assert list(result) == ["20240102", "20240103"]
    assert repr(result) == f'StringList(2 rows, column="{column}")'
    req = parsed_request(services, name, message)
    assert req.query_info.auth_token.session_uuid == SESSION
    assert req.query_info.client_type == velqor.Config.production().client_type
    assert fields_of(req.params) == params


def test_the_awaitable_forms_send_the_same_requests(services, client):
    async def main():
        futures = []
        for name, args, kwargs, _, _ in REQUESTS:
            column = next(c for n, _, c, _ in METHODS if n == name)
            services.script_rows(method_name(name), column, [name])
            futures.append(getattr(client.market_data, name + "_async")(*args, **kwargs))
        return await asyncio.gather(*futures)

    results = asyncio.run(main())
    assert [list(r) for r in results] == [[name] for name, *_ in REQUESTS]
    assert all(type(r) is velqor.StringList for r in results)
    for name, _, _, message, params in REQUESTS:
        assert fields_of(parsed_request(services, name, message).params) == params


def test_an_endpoint_with_no_rows_gives_an_empty_list_with_its_column(services, client):
    services.script(method_name("option_list_expirations"),
                    [{"table": {"headers": ["expiration"], "rows": []}}])
    result = client.market_data.option_list_expirations("SPY")
    assert len(result) == 0 and not result
    assert repr(result) == 'StringList(0 rows, column="expiration")'


def test_string_list_slices_and_index_errors(services, client):
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL", "MSFT", "SPY", "QQQ"])
    lst = client.market_data.stock_list_symbols()
    assert lst[1:3].to_list() == ["MSFT", "SPY"] and type(lst[::2]) is velqor.StringList
    assert lst[-1] == "QQQ" and lst[::-2].to_list() == ["QQQ", "MSFT"]
    with pytest.raises(IndexError) as info:
        lst[4]
    assert str(info.value) == "StringList index 4 out of range (len=4)"


def test_a_string_list_is_a_read_only_sequence_as_a_list_of_its_texts(services, client):
    texts = ["AAPL", "MSFT", "AAPL", "SPY", "é"]
    services.script_rows("GetStockListSymbols", "symbol", texts)
    lst = client.market_data.stock_list_symbols()
    assert list(reversed(lst)) == texts[::-1] and type(reversed(lst)) is velqor.StringListIter

    class Text(str):
        def __eq__(self, other):
            return str.__eq__(self.lower(), other.lower())

        __hash__ = str.__hash__

    for value in ["AAPL", "SPY", "é", "QQQ", "", "\ud800", Text("aapl"), 1, None]:
        assert (value in lst) == (value in texts), value
        assert lst.count(value) == texts.count(value), value
        for bounds in [(), (1,), (-2,), (0, 2), (3, 1)]:
            try:
                expected = texts.index(value, *bounds)
            except ValueError as plain:
                with pytest.raises(ValueError) as mine:
                    lst.index(value, *bounds)
                assert str(mine.value) == str(plain)
            else:
                assert lst.index(value, *bounds) == expected
    with pytest.raises(TypeError, match=r"^StringList\.count\(\) takes exactly one argument"):
        lst.count()


@pytest.mark.parametrize("call, exc, text, note", [
    (lambda md: md.stock_list_dates(5, "AAPL"), TypeError, "expected str or enum value",
     "request_type"),
    (lambda md: md.index_list_dates(None), TypeError, "expected str or enum value", "symbol"),
    (lambda md: md.option_list_strikes("SPY", 20250117), AttributeError, None, "expiration"),
    (lambda md: md.stock_list_symbols(timeout_ms=-1), OverflowError, None, "timeout_ms"),
    (lambda md: md.stock_list_symbols(timeout_ms=1.5), TypeError, None, "timeout_ms"),
    (lambda md: md.stock_list_symbols(timeout_ms=2**64), OverflowError, None, "timeout_ms"),
])
def test_bad_arguments_fail_at_the_call_with_the_parameter_note(services, client, call, exc, text,
                                                                note):
    with pytest.raises(exc) as info:
        call(client.market_data)
    if text:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{note}'"]
    assert services.requests() == []


@pytest.mark.parametrize("call, text", [
    (lambda md: md.stock_list_dates("trade"),
     "MarketDataView.stock_list_dates() missing 1 required positional argument: 'symbol'"),
    (lambda md: md.index_list_symbols(1),
     "MarketDataView.index_list_symbols() takes 0 positional arguments but 1 was given"),
    (lambda md: md.index_list_dates("SPX", symbol="SPX"),
     "MarketDataView.index_list_dates() got multiple values for argument 'symbol'"),
    (lambda md: md.option_list_dates_async("trade", "SPY", "20250117", strik="1"),
     "MarketDataView.option_list_dates_async() got an unexpected keyword argument 'strik'"),
])
def test_binding_errors_name_the_method(services, client, call, text):
    with pytest.raises(TypeError) as info:
        call(client.market_data)
    assert str(info.value) == text


def test_the_first_bad_argument_in_declared_order_is_reported(services, client):
    with pytest.raises(TypeError) as info:
        client.market_data.option_list_dates(1, 2, "20250117", right=3)
    assert info.value.__notes__ == ["while processing 'request_type'"]


def test_none_options_keep_the_defaults_and_a_given_one_replaces_its_default(services, client):
    services.script_rows("GetOptionListDates", "date", ["20240102"])
    client.market_data.option_list_dates("trade", "SPY", "20250117", strike=None, right="P",
                                         timeout_ms=None)
    req = parsed_request(services, "option_list_dates", "OptionListDatesRequest")
    assert (req.params.contract.strike, req.params.contract.right) == ("*", "put")


def test_a_value_refused_by_the_request_is_raised_by_the_call(services, client):
    with pytest.raises(velqor.InvalidParameterError) as info:
        client.market_data.option_list_dates("trade", "SPY", "20250117", right="x")
    assert "invalid option right: 'x'" in str(info.value)
    assert services.requests() == []


class TestDeadlines:
    def test_one_millisecond_expires_on_a_hanging_call(self, services, client):
        services.script("GetStockListSymbols", [{"hang": True}])
        start = time.monotonic()
        with pytest.raises(velqor.DeadlineExceededError):
            client.market_data.stock_list_symbols(timeout_ms=1)
        assert time.monotonic() - start < 2

    def test_none_means_the_configured_deadline(self, services):
        services.script("GetStockListSymbols", [{"hang": True}])
        cfg = velqor.Config.production()
        cfg.request_timeout_secs = 1
        with velqor.Client(email="u@example.com", password="pw", config=cfg) as c:
            start = time.monotonic()
            with pytest.raises(velqor.TimeoutError):
                c.market_data.stock_list_symbols(timeout_ms=None)
            assert 0.9 < time.monotonic() - start < 5

    @pytest.mark.parametrize("timeout_ms", [0, 2**64 - 1])
    def test_zero_and_the_largest_value_never_fire_early(self, services, timeout_ms):
        services.script("GetStockListSymbols", [{"delay_ms": 1300},
                                                {"table": {"headers": ["symbol"],
                                                           "rows": [["AAPL"]]}}])
        cfg = velqor.Config.production()
        cfg.request_timeout_secs = 1
        with velqor.Client(email="u@example.com", password="pw", config=cfg) as c:
            assert list(c.market_data.stock_list_symbols(timeout_ms=timeout_ms)) == ["AAPL"]


class TestAwaitables:
    def test_no_running_loop_raises_at_the_call_and_sends_nothing(self, services, client):
        with pytest.raises(RuntimeError, match="no running event loop"):
            client.market_data.stock_list_symbols_async()
        assert services.requests() == []

    def test_the_request_starts_at_the_call_even_if_never_awaited(self, services, client):
        services.script_rows("GetIndexListSymbols", "symbol", ["SPX"])

        async def main():
            fut = client.market_data.index_list_symbols_async()
            for _ in range(200):
                if fut.done():
                    break
                await asyncio.sleep(0.01)
            return fut

        fut = asyncio.run(main())
        assert list(fut.result()) == ["SPX"]

    def test_cancelling_the_future_cancels_the_call(self, services, client):
        services.script("GetStockListSymbols", [{"hang": True}])

        async def main():
            fut = client.market_data.stock_list_symbols_async()
            await asyncio.sleep(0.2)
            fut.cancel()
            with pytest.raises(asyncio.CancelledError):
                await fut
            for _ in range(200):
                if services.cancelled() == 1:
                    return True
                await asyncio.sleep(0.01)
            return False

        assert asyncio.run(main())

    def test_a_failed_call_fails_the_future_with_the_mapped_exception(self, services, client):
        services.script("GetOptionListSymbols", [{"status": 5, "message": "nothing here"}])

        async def main():
            return await client.market_data.option_list_symbols_async()

        with pytest.raises(velqor.NotFoundError) as info:
            asyncio.run(main())
        assert "nothing here" in str(info.value)

    def test_a_loop_closed_before_the_delivery_drops_the_outcome_quietly(self, services, client,
                                                                          capfd):
        services.script("GetStockListSymbols", [{"delay_ms": 300},
                                                {"table": {"headers": ["symbol"],
                                                           "rows": [["AAPL"]]}}])
        loop = asyncio.new_event_loop()

        async def start():
            return client.market_data.stock_list_symbols_async()

        fut = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.6)
        assert not fut.done()
        assert capfd.readouterr().err == ""
