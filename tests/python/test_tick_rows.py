"""The 23 tick row classes: construction, attributes, representation, timestamps, registration."""

import datetime
import inspect
import math
import unicodedata
import zoneinfo

import pytest

import velqor
from ticks_support import ROW_CLASSES, fields, own_fields, timestamp_attrs


def make(cls_name, **kw):
    if cls_name == "CalendarDay":
        kw.setdefault("status", "open")
    return getattr(velqor, cls_name)(**kw)


def shown(value):
    if value is None:
        return "None"
    if isinstance(value, str):
        return '"' + value + '"'
    if isinstance(value, float):
        return str(int(value)) if value == int(value) else repr(value)
    return str(value)


def test_registration_adds_the_71_classes_in_name_order():
    names = velqor.__all__
    start = names.index("CalendarDay")
    want = [n + s for n in ROW_CLASSES for s in ("", "List", "ListIter")]
    want += ["StringList", "StringListIter"]
    assert len(ROW_CLASSES) == 23 and ROW_CLASSES == sorted(ROW_CLASSES)
    assert names[start:start + 71] == want
    for n in want:
        cls = getattr(velqor, n)
        assert cls.__module__ == "velqor" and cls.__name__ == n


@pytest.mark.parametrize("cls_name", ROW_CLASSES)
def test_defaults_signature_repr_and_read_only(cls_name):
    cls = getattr(velqor, cls_name)
    fs = fields(cls_name)

    def default_text(f):
        if f.optional:
            return "None"
        return "..." if f.text else "0.0" if f.kind == "float" else "0"

    sig = ", ".join(f.name if f.required else f"{f.name}={default_text(f)}" for f in fs)
    assert cls.__text_signature__ == f"(*, {sig})"
    assert cls.__doc__ and not cls.__doc__.startswith(cls_name + "(")
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY
               for p in inspect.signature(cls).parameters.values())
    row = make(cls_name)
    defaults = inspect.signature(cls).parameters
    for f in fs:
        want = "open" if f.required else f.default()
        got = getattr(row, f.name)
        assert got == want and type(got) is type(want), f.name
        # The signature's default is the value a row made without the field holds; that of a
        # text, which is empty, is the ellipsis.
        assert f.required or defaults[f.name].default == (... if want == "" else want), f.name
    items = ", ".join(f"{f.name}={shown(getattr(row, f.name))}" for f in own_fields(cls_name)[:6])
    assert repr(row) == str(row) == f"{cls_name}({items})"
    for name in [f.name for f in fs] + [a for a, _ in timestamp_attrs(cls_name)]:
        with pytest.raises(AttributeError):
            setattr(row, name, 1)
        with pytest.raises(AttributeError):
            delattr(row, name)
    with pytest.raises(AttributeError):
        row.extra = 1
    assert not hasattr(row, "__dict__")
    assert make(cls_name) != make(cls_name) and hash(row) == object.__hash__(row)
    for attr, _ in timestamp_attrs(cls_name):
        assert getattr(row, attr) is None  # date 0
    with pytest.raises(TypeError, match=rf"^{cls_name}\.__new__\(\) takes 0 positional arguments "
                                        r"but 1 was given$"):
        cls(0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        cls(nope=1)
    with pytest.raises(TypeError):

        class Sub(cls):  # noqa: F841 - no class can be subclassed
            pass


def test_documented_signatures_and_texts():
    assert str(inspect.signature(velqor.PriceTick)) == "(*, ms_of_day=0, price=0.0, date=0)"
    assert str(inspect.signature(velqor.CalendarDay)) == (
        "(*, date=0, open_time=0, close_time=0, status)")
    assert str(inspect.signature(velqor.OptionContract)) == (
        "(*, symbol=Ellipsis, expiration=0, strike=0.0, right=Ellipsis)")
    assert velqor.OptionContract.__text_signature__ == (
        "(*, symbol=..., expiration=0, strike=0.0, right=...)")
    assert inspect.getdoc(velqor.TradeTick).startswith("Trade tick. Core unit of trade data.")
    assert velqor.TradeTick.is_cancelled.__doc__ == (
        "True when the trade carries a cancelled-trade condition (codes 40-44).")
    assert "underlying_ms_of_day" in velqor.IvTick.underlying_timestamp_ms.__doc__
    assert velqor.TradeTick.price.__doc__ is None
    assert repr(velqor.TradeTick()) == ("TradeTick(ms_of_day=0, sequence=0, ext_condition1=None, "
                                        "ext_condition2=None, ext_condition3=None, "
                                        "ext_condition4=None)")
    assert repr(velqor.GreeksAllTick()) == (
        "GreeksAllTick(ms_of_day=0, bid=0, ask=0, implied_volatility=0, delta=0, gamma=0)")
    assert repr(velqor.OptionContract()) == 'OptionContract(symbol="", expiration=0, strike=0, right="")'
    assert repr(velqor.TradeGreeksImpliedVolatilityTick(ext_condition2=7)) == (
        "TradeGreeksImpliedVolatilityTick(ms_of_day=0, sequence=0, ext_condition1=None, "
        "ext_condition2=7, ext_condition3=None, ext_condition4=None)")
    assert repr(velqor.InterestRateTick(date=20240102, rate=5.33)) == (
        "InterestRateTick(date=20240102, rate=5.33)")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 2.5


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


@pytest.mark.parametrize("cls_name", ROW_CLASSES)
def test_values_are_converted_and_range_checked_per_field(cls_name):
    for f in fields(cls_name):
        if f.kind in ("int32", "int64"):
            bits = 31 if f.kind == "int32" else 63
            for ok in (2**bits - 1, -2**bits, True, Index(7)):
                got = getattr(make(cls_name, **{f.name: ok}), f.name)
                assert got == int(ok.v if isinstance(ok, Index) else ok) and type(got) is int
            for bad, exc in ((2**bits, OverflowError), (-2**bits - 1, OverflowError),
                             (1.5, TypeError), ("1", TypeError)):
                with pytest.raises(exc) as e:
                    make(cls_name, **{f.name: bad})
                assert notes(e) == [f"while processing '{f.name}'"], (f.name, bad)
        elif f.kind == "float":
            assert getattr(make(cls_name, **{f.name: 1}), f.name) == 1.0
            assert type(getattr(make(cls_name, **{f.name: 1}), f.name)) is float
            assert getattr(make(cls_name, **{f.name: Floaty()}), f.name) == 2.5
            with pytest.raises(TypeError) as e:
                make(cls_name, **{f.name: "1.0"})
            assert notes(e) == [f"while processing '{f.name}'"]
        else:
            assert getattr(make(cls_name, **{f.name: "anything at all"}), f.name) == (
                "anything at all")
            with pytest.raises(TypeError, match="'int' object is not an instance of 'str'") as e:
                make(cls_name, **{f.name: 5})
            assert notes(e) == [f"while processing '{f.name}'"]
        if f.optional:
            assert getattr(make(cls_name, **{f.name: None}), f.name) is None
        else:
            with pytest.raises(TypeError) as e:
                make(cls_name, **{f.name: None})
            assert notes(e) == [f"while processing '{f.name}'"]


def test_the_first_bad_keyword_in_field_order_is_reported():
    with pytest.raises(TypeError) as e:
        velqor.GreeksAllTick(ask="x", bid="y")
    assert notes(e) == ["while processing 'bid'"]
    with pytest.raises(OverflowError) as e:
        velqor.QuoteTick(ask_size=2**31, bid_size=2**31)
    assert notes(e) == ["while processing 'bid_size'"]


def test_lambda_keyword_and_required_status():
    assert velqor.GreeksAllTick(lambda_=0.5).lambda_ == 0.5
    with pytest.raises(TypeError, match="unexpected keyword argument 'lambda'"):
        velqor.GreeksAllTick(**{"lambda": 0.5})
    day = velqor.CalendarDay(status="holiday")
    assert day.status == "holiday" and repr(day).endswith('status="holiday")')
    assert velqor.OhlcTick(volume=2**40).volume == 2**40
    assert "volume=1099511627776" in repr(velqor.GreeksEodTick(volume=2**40))


@pytest.mark.parametrize("value,text", [
    (0.1 + 0.2, "0.30000000000000004"), (1e-7, "0.0000001"), (1e21, "1" + "0" * 21),
    (1e20, "1" + "0" * 20), (float("nan"), "NaN"), (-0.0, "-0"), (3.0, "3"), (2.5, "2.5"),
    (float("inf"), "inf"), (float("-inf"), "-inf"), (-1234.5, "-1234.5"), (5e-324, None)])
def test_float_representation(value, text):
    got = repr(velqor.PriceTick(price=value)).split("price=")[1].split(",")[0]
    if text is None:  # the smallest subnormal, written out in full
        assert got.startswith("0.000") and got.endswith("5") and float(got) == value
    else:
        assert got == text
    if not math.isnan(value):
        assert float(got) == value


def escaped(c):
    special = {'"': '\\"', "\\": "\\\\", "\0": "\\0", "\t": "\\t", "\n": "\\n", "\r": "\\r"}
    if c in special:
        return special[c]
    if c.isprintable() and not unicodedata.category(c).startswith("M"):
        return c
    return "\\u{%x}" % ord(c)


def test_text_fields_show_escapes_judged_by_the_unicode_database():
    chars = ['"', "\\", "\0", "\t", "\n", "\r", "\x01", "\x1b", "\x7f", "\x85", "\xa0", "\xad",
             "é", "\u0301", "\u20dd", "\u0903", "\u200b", "\u2028", "\u2029", "\u3000", "€", "字",
             "\U0001f600", "\ue000", "\u0378", "\U000e0001", "a", " ", "~"]
    text = "".join(chars)
    want = '"' + "".join(escaped(c) for c in chars) + '"'
    assert repr(velqor.CalendarDay(status=text)).endswith(f"status={want})")
    assert repr(velqor.OptionContract(symbol=text, right=text)) == (
        f"OptionContract(symbol={want}, expiration=0, strike=0, right={want})")
    with pytest.raises(UnicodeEncodeError) as e:
        velqor.CalendarDay(status="\ud800")
    assert notes(e) == ["while processing 'status'"]


@pytest.mark.parametrize("condition,cancelled", [
    (None, False), (39, False), (40, True), (42, True), (44, True), (45, False), (0, False)])
def test_is_cancelled(condition, cancelled):
    assert velqor.TradeTick(condition=condition).is_cancelled is cancelled
    assert velqor.TradeTick(ext_condition1=40).is_cancelled is False


WORKED = [(20240102, 34_200_000, 1_704_205_800_000), (20240710, 34_200_000, 1_720_618_200_000),
          (20240310, 9_000_000, 1_710_055_800_000), (20241103, 5_400_000, 1_730_615_400_000),
          (19000101, 0, -2_208_970_800_000), (21001231, 86_399_999, 4_133_998_799_999),
          (20240229, 0, 1_709_182_800_000), (20230229, 0, None), (0, 0, None),
          (20240101, 86_400_000, None), (20240101, -1, None), (-20240101, 0, None),
          (18991231, 0, None), (21010101, 0, None), (20241301, 0, None), (20240100, 0, None),
          (20240431, 0, None), (21000229, 0, None), (20000229, 0, 951_800_400_000)]


@pytest.mark.parametrize("cls_name", [c for c in ROW_CLASSES if timestamp_attrs(c)])
def test_every_timestamp_attribute_converts_its_own_time_of_day(cls_name):
    attrs = timestamp_attrs(cls_name)
    for date, ms, want in WORKED:
        for attr, field in attrs:
            row = make(cls_name, date=date, **{field: ms})
            assert getattr(row, attr) == want, (attr, date, ms)
            others = [a for a, f in attrs if f != field]
            for other in others:  # the other times of day are 0: midnight or None
                assert getattr(row, other) == velqor.PriceTick(date=date).timestamp_ms


def utc_ms(y, m, d, hh, mm=0):
    return int(datetime.datetime(y, m, d, hh, mm, tzinfo=datetime.timezone.utc).timestamp()) * 1000


# The changeover days of each rule era: the skipped spring hour resolves with standard time,
# the repeated autumn hour to its standard-time occurrence.
@pytest.mark.parametrize("spring,autumn", [
    ((1974, 1, 6), (1974, 10, 27)), ((1975, 2, 23), (1975, 10, 26)),
    ((1986, 4, 27), (1986, 10, 26)), ((2006, 4, 2), (2006, 10, 29)),
    ((2007, 3, 11), (2007, 11, 4))])
def test_changeover_days_per_era(spring, autumn):
    def ts(date, h, m=0):
        return velqor.PriceTick(date=date[0] * 10000 + date[1] * 100 + date[2],
                                ms_of_day=(h * 60 + m) * 60_000).timestamp_ms

    assert ts(spring, 1, 59) == utc_ms(*spring, 6, 59)
    assert ts(spring, 2, 0) == ts(spring, 3, 0) == utc_ms(*spring, 7)
    assert ts(spring, 2, 30) == utc_ms(*spring, 7, 30)
    assert ts(spring, 3, 30) == utc_ms(*spring, 7, 30)
    assert ts(autumn, 0, 59) == utc_ms(*autumn, 4, 59)
    assert ts(autumn, 1, 30) == utc_ms(*autumn, 6, 30)
    assert ts(autumn, 2, 0) == utc_ms(*autumn, 7)


def test_new_york_wall_clock_hourly_from_1967_to_2100_off_changeovers():
    ny = zoneinfo.ZoneInfo("America/New_York")
    day = datetime.date(1967, 1, 1)
    one = datetime.timedelta(days=1)
    checked = 0
    price_tick = velqor.PriceTick
    while day.year <= 2100:
        start = datetime.datetime(day.year, day.month, day.day, tzinfo=ny)
        end = datetime.datetime(day.year, day.month, day.day, 23, 59, tzinfo=ny)
        offset = start.utcoffset()
        if offset == end.utcoffset():
            base = int((datetime.datetime(day.year, day.month, day.day) - offset -
                        datetime.datetime(1970, 1, 1)).total_seconds()) * 1000
            date = day.year * 10000 + day.month * 100 + day.day
            for h in range(24):
                got = price_tick(date=date, ms_of_day=h * 3_600_000).timestamp_ms
                assert got == base + h * 3_600_000, (day, h)
            checked += 24
        day += one
    assert checked > 1_150_000
