"""The value classes (enumerations, SecType), their hashes, the util submodule and
split_date_range."""

import sys

import pytest

import velqor
from conftest import run_python
from velqor import Interval, RateType, RequestType, Right, SecType, Venue, Version, util

ENUMS = {
    Right: {"CALL": "call", "PUT": "put", "BOTH": "both"},
    Venue: {"NQB": "nqb", "UTP_CTA": "utp_cta"},
    Interval: {"TICK": "tick", "MS_10": "10ms", "MS_100": "100ms", "MS_500": "500ms", "S_1": "1s",
               "S_5": "5s", "S_10": "10s", "S_15": "15s", "S_30": "30s", "M_1": "1m", "M_5": "5m",
               "M_10": "10m", "M_15": "15m", "M_30": "30m", "H_1": "1h"},
    RateType: {"SOFR": "sofr", **{f"TREASURY_{t.upper()}": f"treasury_{t}" for t in
                                  ("m1", "m3", "m6", "y1", "y2", "y3", "y5", "y7", "y10", "y20",
                                   "y30")}},
    RequestType: {"TRADE": "trade", "QUOTE": "quote", "EOD": "eod", "OHLC": "ohlc"},
    Version: {"LATEST": "latest", "V1": "1"},
}


def test_enum_members_are_their_value_text():
    for cls, members in ENUMS.items():
        assert sorted(n for n in vars(cls) if n.isupper()) == sorted(members)
        for attr, value in members.items():
            m = getattr(cls, attr)
            assert getattr(cls, attr) is m and type(m) is cls
            assert m.value == value and str(m) == value
            assert repr(m) == f"{cls.__name__}.{value}"
    assert repr(Interval.H_1) == "Interval.1h" and repr(Version.V1) == "Version.1"
    assert repr(RateType.TREASURY_Y10) == "RateType.treasury_y10"


def test_enum_comparison_and_immutability():
    assert Right.CALL == Right.CALL and Right.CALL != Right.PUT
    assert Right.CALL != "call" and not (Right.CALL == "call")
    assert RequestType.TRADE != RequestType.QUOTE
    with pytest.raises(TypeError):
        Interval.M_1 < Interval.M_5
    with pytest.raises(AttributeError):
        Interval.M_1.value = "2m"
    with pytest.raises(AttributeError):
        Interval.M_1.extra = 1
    assert {Interval.M_1: "x"}[Interval.M_1] == "x"
    assert not hasattr(Interval, "__members__") and not hasattr(Interval.M_1, "name")
    with pytest.raises(TypeError):
        iter(Interval)


def test_sec_type_constants():
    assert [str(getattr(SecType, n)) for n in ("STOCK", "OPTION", "INDEX", "RATE")] == [
        "STOCK", "OPTION", "INDEX", "RATE"]
    assert repr(SecType.RATE) == "SecType.RATE" and SecType.OPTION is SecType.OPTION
    assert SecType.OPTION == SecType.OPTION and SecType.OPTION != SecType.STOCK
    assert [hash(getattr(SecType, n)) for n in ("STOCK", "OPTION", "INDEX", "RATE")] == [0, 1, 2, 3]
    assert SecType.INDEX != 2
    with pytest.raises(TypeError):
        SecType.STOCK < SecType.OPTION


@pytest.mark.skipif(sys.version_info < (3, 11), reason="the interpreter hashes bytes with "
                    "SipHash-1-3 from 3.11 on")
def test_hashes_equal_the_bytes_hash_of_the_value_layout_in_every_process():
    code = """
import velqor
members = [getattr(c, a) for c in (velqor.Right, velqor.Venue, velqor.Interval, velqor.RateType,
                                    velqor.RequestType, velqor.Version) for a in vars(c) if a.isupper()]
print(all(hash(m) == hash(m.value.encode() + b'\\xff') for m in members), hash(velqor.Interval.H_1))
"""
    one = run_python(code, env={"PYTHONHASHSEED": "0"})
    two = run_python(code, env={"PYTHONHASHSEED": "random"})
    assert one.returncode == 0, one.stderr
    ok, h = one.stdout.split()
    assert ok == "True"
    assert two.stdout.split()[1] == h == str(hash(Interval.H_1))


@pytest.mark.parametrize("fn, code, expected", [
    (util.condition_name, 40, "CANC"), (util.condition_name, 149, "UNKNOWN"),
    (util.condition_name, -1, "UNKNOWN"), (util.condition_name, 148, "EXTENDEDHOURSTRADE"),
    (util.is_cancel, 40, True), (util.is_cancel, 44, True), (util.is_cancel, 45, False),
    (util.condition_description, 0, "Regular Trade"), (util.condition_description, 90, ""),
    (util.condition_description, 149, ""), (util.condition_description, 32, "RegularSettle"),
    (util.condition_description, 115, "This indicates any trade with size between 1-99."),
    (util.updates_volume, 19, False), (util.updates_volume, 0, True),
    (util.updates_volume, 124, True), (util.updates_volume, 123, False),
    (util.quote_condition_name, 21, "NON_FIRM"), (util.quote_condition_name, 75, "UNKNOWN"),
    (util.quote_condition_description, 74, "Retail interest on both sides"),
    (util.quote_condition_description, 75, ""),
    (util.is_firm, 0, True), (util.is_firm, 21, False), (util.is_firm, 56, True),
    (util.is_halted, 17, True), (util.is_halted, 75, False), (util.is_halted, 68, True),
    (util.exchange_name, 56, "FCME"), (util.exchange_symbol, 56, "CMEFloor"),
    (util.exchange_name, 77, "24XNationalExchange"), (util.exchange_name, 78, "UNKNOWN"),
    (util.exchange_symbol, -5, "UNKNOWN"),
    (util.calendar_status_name, 3, "weekend"), (util.calendar_status_name, 4, "UNKNOWN"),
])
def test_code_tables(fn, code, expected):
    assert fn(code) == expected
    assert fn(code=code) == expected


def test_every_trade_description_is_empty_exactly_where_the_vendor_has_none():
    empty = set(range(90, 95)) | {100, 101, 102, 104, 107} | set(range(110, 115)) | {116} | set(
        range(119, 124))
    assert {c for c in range(149) if util.condition_description(c) == ""} == empty
    assert all(util.quote_condition_description(c) for c in range(75))


def test_timestamps_and_sequences():
    assert util.timestamp_ms(20240102, 34_200_000) == 1_704_205_800_000
    assert util.timestamp_ms(20241103, 5_400_000) == 1_730_615_400_000
    assert util.timestamp_ms(0, 0) is None
    assert util.timestamp_ms(20240101, 86_400_000) is None
    assert util.sequence_signed_to_unsigned(-1) == 4_294_967_295
    assert util.sequence_signed_to_unsigned(-2_147_483_648) == 2_147_483_648
    assert util.sequence_unsigned_to_signed(4_294_967_295) == -1
    assert util.sequence_unsigned_to_signed(2_147_483_647) == 2_147_483_647
    with pytest.raises(ValueError) as info:
        util.sequence_signed_to_unsigned(2_147_483_648)
    assert str(info.value) == ("sequence_signed_to_unsigned: 2147483648 is outside the i32 wire "
                               "range (-2_147_483_648 ..= 2_147_483_647)")
    assert type(info.value) is ValueError
    with pytest.raises(ValueError) as info:
        util.sequence_unsigned_to_signed(4_294_967_296)
    assert str(info.value) == ("sequence_unsigned_to_signed: 4294967296 is above the unsigned "
                               "wire range (0 ..= 2^32 - 1)")
    with pytest.raises(OverflowError):
        util.sequence_unsigned_to_signed(-1)


@pytest.mark.parametrize("start, end, pairs", [
    ("20200101", "20231231", [("20200101", "20201230"), ("20201231", "20211230"),
                              ("20211231", "20221230"), ("20221231", "20231230"),
                              ("20231231", "20231231")]),
    ("20230101", "20231231", [("20230101", "20231231")]),            # 365 days
    ("20240101", "20241231", [("20240101", "20241230"), ("20241231", "20241231")]),  # 366
    ("20240229", "20240229", [("20240229", "20240229")]),
])
def test_split_date_range(start, end, pairs):
    assert velqor.split_date_range(start, end) == pairs


@pytest.mark.parametrize("start, end, message", [
    ("2024-01-01", "20240102", "invalid YYYYMMDD date '2024-01-01': must be 8 ASCII digits"),
    ("20230230", "20240102",
     "invalid YYYYMMDD date '20230230': 2023-02-30 is not a valid Gregorian date in 1900-2100"),
    ("20240101", "21010101",
     "invalid YYYYMMDD date '21010101': 2101-01-01 is not a valid Gregorian date in 1900-2100"),
    ("20240102", "20240101", "end date 20240101 is before start date 20240102"),
])
def test_split_date_range_errors(start, end, message):
    with pytest.raises(ValueError) as info:
        velqor.split_date_range(start, end)
    assert type(info.value) is ValueError and str(info.value) == message


# --- Contract, Subscription ---------------------------------------------------------------------

from velqor import Contract, Subscription  # noqa: E402


def test_stock_and_index_contracts():
    c = Contract.stock("AAPL")
    assert (c.symbol, c.sec_type, c.expiration, c.strike, c.right) == (
        "AAPL", "STOCK", None, None, None)
    assert str(c) == "AAPL STOCK" and repr(c) == "Contract(AAPL STOCK)"
    assert Contract.index("AAPL") != c and Contract.index("SPX").sec_type == "INDEX"
    assert Contract.stock(symbol="AAPL") == c and hash(Contract.stock("AAPL")) == hash(c)


@pytest.mark.parametrize("strike", [550, 550.0, "550"])
def test_option_contracts_read_the_strike_in_any_form(strike):
    c = Contract.option("SPY", expiration="20261218", strike=strike, right="C")
    assert (c.sec_type, c.expiration, c.strike, c.right) == ("OPTION", 20261218, 550.0, "C")
    assert str(c) == "SPY OPTION 20261218 C 550"
    assert c == Contract.option("SPY", expiration="2026-12-18", strike=550, right="call")
    assert hash(c) == hash(Contract.option("SPY", expiration="20261218", strike=550.0, right="c"))


def test_option_contract_details():
    c = Contract.option("SPY", expiration="2026-12-18", strike=550.5, right=velqor.Right.PUT)
    assert str(c).endswith("P 550.5") and c.expiration == 20261218 and c.right == "P"
    assert c != Contract.option("SPY", expiration="20261218", strike=550.5, right="C")
    with pytest.raises(TypeError):
        c < c


SINGLE_SIDE = "resolves to 'both' but this endpoint requires a single side (call or put)"


# The key and the detail, then the detail again as the message.
@pytest.mark.parametrize("kwargs, field, detail", [
    ({"right": "both"}, "right", "option right 'both' " + SINGLE_SIDE),
    ({"right": "*"}, "right", "option right '*' " + SINGLE_SIDE),
    ({"right": "X"}, "right",
     "invalid option right: 'X' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- "
     "case-insensitive)"),
    ({"strike": 0}, "contract.strike_thousandths", "strike 0 must be positive"),
    ({"strike": -5}, "contract.strike_thousandths", "strike -5 must be positive"),
    ({"strike": 3_000_000}, "contract.strike_thousandths",
     "strike 3000000 out of i32 range after *1000 scaling"),
    ({"strike": "abc"}, "contract.strike_thousandths",
     "invalid strike price abc: invalid float literal"),
    ({"expiration": "2026-02-30"}, "contract.expiration",
     "invalid expiration date 2026-02-30: not a valid Gregorian date (YYYYMMDD with year "
     "1900-2100, valid month, day-of-month including 4/100/400 leap rule)"),
])
def test_invalid_option_values_raise_value_error(kwargs, field, detail):
    args = {"expiration": "20261218", "strike": 550, "right": "C", **kwargs}
    with pytest.raises(ValueError) as info:
        Contract.option("SPY", **args)
    assert type(info.value) is ValueError
    assert str(info.value) == f"configuration error ({field}: {detail}): {field}: {detail}"


@pytest.mark.parametrize("call, note", [
    (lambda: Contract.stock(1), "symbol"),
    (lambda: Contract.option("SPY", expiration=20261218, strike=1, right="C"), "expiration"),
    (lambda: Contract.option("SPY", expiration="20261218", strike=None, right="C"), "strike"),
    (lambda: Contract.option("SPY", expiration="20261218", strike=1, right=1), "right"),
])
def test_contract_argument_types(call, note):
    with pytest.raises(TypeError) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_subscriptions():
    aapl = Contract.stock("AAPL")
    q = aapl.quote()
    assert type(q) is Subscription and (q.kind, q.is_full, q.sec_type) == ("quote", False, None)
    assert q.contract == aapl and repr(q) == "Subscription(Quote, AAPL STOCK)" == str(q)
    assert [s.kind for s in (aapl.trade(), aapl.open_interest(), aapl.market_value())] == [
        "trade", "open_interest", "market_value"]
    assert aapl.quote() != aapl.quote()  # identity only
    t = SecType.OPTION.full_trades()
    assert (t.kind, t.is_full, t.contract, t.sec_type) == ("full_trades", True, None,
                                                          SecType.OPTION)
    assert repr(t) == "Subscription(full Trades, OPTION)"
    oi = SecType.STOCK.full_open_interest()
    assert repr(oi) == "Subscription(full OpenInterest, STOCK)" and oi.kind == "full_open_interest"
    assert repr(Contract.option("SPY", expiration="20261218", strike=550, right="C").trade()) == (
        "Subscription(Trade, SPY OPTION 20261218 C 550)")


def test_fluent_module_attributes():
    assert velqor.__fluent_classes__ == ["Contract", "Subscription", "SecType"]
    assert list(velqor.__fluent_api__) == ["contract", "subscription", "full_stream", "subscribe"]
    assert velqor.__fluent_api__["full_stream"] == (
        "SecType.OPTION.full_trades() / .full_open_interest()")


@pytest.mark.skipif(sys.version_info < (3, 11), reason="the interpreter hashes bytes with "
                    "SipHash-1-3 from 3.11 on")
def test_contract_hashes_equal_the_bytes_hash_of_their_layout_in_every_process():
    code = """
import struct, velqor
def layout(symbol, sec_type, expiration=None, is_call=None, strike=None):
    out = symbol.encode() + b'\\xff' + struct.pack('<i', sec_type)
    for value, fmt in ((expiration, '<i'), (is_call, '<B'), (strike, '<i')):
        out += struct.pack('<Q', value is not None)
        if value is not None:
            out += struct.pack(fmt, value)
    return out
c = velqor.Contract.option('SPY', expiration='20261218', strike=550.5, right='P')
s = velqor.Contract.stock('AAPL')
print(hash(c) == hash(layout('SPY', 1, 20261218, 0, 550500)), hash(s) == hash(layout('AAPL', 0)),
      hash(c))
"""
    one = run_python(code, env={"PYTHONHASHSEED": "0"})
    two = run_python(code, env={"PYTHONHASHSEED": "random"})
    assert one.returncode == 0, one.stderr
    assert one.stdout.split()[:2] == ["True", "True"]
    assert two.stdout.split()[2] == one.stdout.split()[2]
