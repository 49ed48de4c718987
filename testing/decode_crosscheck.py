"""Every tick kind, encoded by the generated Python messages and decoded by an independent model.

Usage: python -m testing.decode_crosscheck OUT_DIR

For each case it writes OUT_DIR/NAME.bin: a sequence of records, each a 4-byte little-endian
length followed by one encoded ResponseData (plain or zstd), and adds to OUT_DIR/cases.json the
rows those chunks must decode to. The rows are computed here from the decoding rules (column
lookup with the alias table, price scaling, date checks, the US-Eastern clock), without our C++
code; the C++ test decodes the .bin files and compares every field of every row.

Each kind gets two cases: "plain" (every column under its own name, shuffled column order, one
uncompressed chunk) and "alias" (zstd chunks, headers renamed to their alternatives, some
optional columns left out, one column serving several fields).
"""

import datetime
import json
import pathlib
import random
import struct
import sys

import zstandard

from testing import proto_gen
from testing.prices import price_f64

pb = proto_gen.load("response_pb2")

ROWS = 300  # more than one fill block of 256 rows

# ---- the kinds: fields in constructor order -------------------------------------------------
# A field is "name" with a suffix: "!" required, "?" optional 32-bit (absent on Null).
I32 = {"ms_of_day", "sequence", "size", "condition_flags", "price_flags", "volume_type",
       "records_back", "quote_ms_of_day", "bid_size", "ask_size", "open_interest",
       "underlying_ms_of_day"}
I64 = {"volume", "count"}

CONTRACT = "expiration strike right"
TRADE_HEAD = ("ms_of_day! sequence ext_condition1? ext_condition2? ext_condition3? "
              "ext_condition4? condition? size exchange? price!")
TRADE_FLAGS = "condition_flags price_flags volume_type records_back"
QUOTE = "bid_size bid_exchange? bid{} bid_condition? ask_size ask_exchange? ask{} ask_condition?"
UNDERLYING_TAIL = "underlying_ms_of_day underlying_price date " + CONTRACT
GREEKS_TAIL = "implied_volatility iv_error " + UNDERLYING_TAIL
FIRST = "delta theta vega rho epsilon lambda_"
SECOND = "gamma vanna charm vomma veta"
THIRD = "speed zomma color ultima"
ALL_GREEKS = f"{FIRST} {SECOND} vera {THIRD} d1 d2 dual_delta dual_gamma"

KINDS = {
    "trade": f"{TRADE_HEAD} {TRADE_FLAGS} date {CONTRACT}",
    "quote": f"ms_of_day! {QUOTE.format('!', '!')} date {CONTRACT}",
    "trade_quote": f"{TRADE_HEAD} {TRADE_FLAGS} quote_ms_of_day {QUOTE.format('', '')} date "
                   f"{CONTRACT}",
    "ohlc": f"ms_of_day! open! high low close volume count vwap date {CONTRACT}",
    "eod": None,  # loose readers, below
    "open_interest": f"ms_of_day! open_interest date {CONTRACT}",
    "market_value": f"ms_of_day! market_bid market_ask market_price date {CONTRACT}",
    "price": "ms_of_day! price! date",
    "index_price_at_time": f"{TRADE_HEAD} date",
    "interest_rate": None,
    "iv": "ms_of_day! bid bid_implied_volatility midpoint implied_volatility ask "
          f"ask_implied_volatility iv_error {UNDERLYING_TAIL}",
    "calendar_day": None,
    "option_contract": None,
    "greeks_all": "ms_of_day! bid ask implied_volatility delta gamma theta vega rho iv_error "
                  "vanna charm vomma veta speed zomma color ultima d1 d2 dual_delta dual_gamma "
                  f"epsilon lambda_ vera {UNDERLYING_TAIL}",
    "greeks_eod": f"ms_of_day! open high low close volume count {QUOTE.format('', '')} "
                  f"{ALL_GREEKS} {GREEKS_TAIL}",
    "greeks_first_order": f"ms_of_day! bid ask {FIRST} {GREEKS_TAIL}",
    "greeks_second_order": f"ms_of_day! bid ask {SECOND} {GREEKS_TAIL}",
    "greeks_third_order": f"ms_of_day! bid ask {THIRD} {GREEKS_TAIL}",
    "trade_greeks_all": f"{TRADE_HEAD} {ALL_GREEKS} {GREEKS_TAIL}",
    "trade_greeks_first_order": f"{TRADE_HEAD} {FIRST} {GREEKS_TAIL}",
    "trade_greeks_second_order": f"{TRADE_HEAD} {SECOND} {GREEKS_TAIL}",
    "trade_greeks_third_order": f"{TRADE_HEAD} {THIRD} {GREEKS_TAIL}",
    "trade_greeks_implied_volatility": f"{TRADE_HEAD} {GREEKS_TAIL}",
}


class Field:
    def __init__(self, name, fill, wire=None, need="opt"):
        self.name, self.fill, self.wire, self.need = name, fill, wire or name, need


def parse_fields(spec):
    out = []
    for tok in spec.split():
        need = "req" if tok.endswith("!") else "opt"
        opt32 = tok.endswith("?")
        name = tok.rstrip("!?")
        if name in ("expiration", "strike", "right"):
            fill = {"expiration": "date_number_text", "strike": "f64", "right": "right"}[name]
            out.append(Field(name, fill, need="exact"))
            continue
        if opt32:
            fill = "opt_i32"
        elif name in I32:
            fill = "i32"
        elif name in I64:
            fill = "i64"
        elif name == "date":
            fill = "date"
        else:
            fill = "f64"
        out.append(Field(name, fill, "lambda" if name == "lambda_" else name, need))
    return out


def kind_fields(kind):
    if kind == "eod":
        f = [Field("created_ms_of_day", "loose_i32", "created", "req"),
             Field("last_trade_ms_of_day", "loose_i32", "last_trade")]
        f += parse_fields("open high low close")
        f += [Field("volume", "loose_i64"), Field("count", "loose_i64"),
              Field("bid_size", "loose_i32"), Field("bid_exchange", "loose_opt_i32"),
              Field("bid", "f64"), Field("bid_condition", "loose_opt_i32"),
              Field("ask_size", "loose_i32"), Field("ask_exchange", "loose_opt_i32"),
              Field("ask", "f64"), Field("ask_condition", "loose_opt_i32"),
              Field("date", "loose_date")]
        return f + parse_fields(CONTRACT)
    if kind == "interest_rate":
        return [Field("date", "date", "created", "req"), Field("rate", "f64")]
    if kind == "calendar_day":
        return [Field("date", "cal_date", "date", "exact"),
                Field("open_time", "cal_time", "open", "exact"),
                Field("close_time", "cal_time", "close", "exact"),
                Field("status", "cal_status", "type", "req_exact")]
    if kind == "option_contract":
        return [Field("symbol", "symbol", "root", "req"),
                Field("expiration", "date_number_text"), Field("strike", "f64"),
                Field("right", "right")]
    return parse_fields(KINDS[kind])


# ---- the decoding rules, restated ------------------------------------------------------------
ALIASES = [("ms_of_day", "timestamp"), ("ms_of_day", "trade_timestamp"),
           ("quote_ms_of_day", "quote_timestamp"), ("created", "timestamp"),
           ("last_trade", "timestamp2"), ("date", "timestamp"), ("date", "created"),
           ("date", "trade_timestamp"), ("root", "symbol"),
           ("implied_volatility", "implied_vol"), ("bid_implied_volatility", "bid_implied_vol"),
           ("ask_implied_volatility", "ask_implied_vol"),
           ("underlying_ms_of_day", "underlying_timestamp")]


def find_column(headers, name, exact_only):
    if name in headers:
        return headers.index(name)
    if exact_only:
        return None
    for want, alt in ALIASES:
        if want == name and alt in headers:
            return headers.index(alt)
    return None


def nth_sunday(year, month, n):
    d = datetime.date(year, month, 1)
    d += datetime.timedelta(days=(6 - d.weekday()) % 7)
    return d + datetime.timedelta(weeks=n - 1)


def last_sunday(year, month):
    d = datetime.date(year + (month == 12), month % 12 + 1, 1) - datetime.timedelta(days=1)
    return d - datetime.timedelta(days=(d.weekday() + 1) % 7)


EPOCH = datetime.date(1970, 1, 1)
DAY_MS = 86_400_000


def at_utc(d, hour):
    return (d - EPOCH).days * DAY_MS + hour * 3_600_000


def eastern_offset(ms):
    if not (-2208988800000 <= ms < 4133980800000):
        return -18_000_000
    year = (EPOCH + datetime.timedelta(days=ms // DAY_MS)).year
    if year >= 2007:
        start, end = at_utc(nth_sunday(year, 3, 2), 7), at_utc(nth_sunday(year, 11, 1), 6)
    elif year >= 1987:
        start, end = at_utc(nth_sunday(year, 4, 1), 7), at_utc(last_sunday(year, 10), 6)
    elif year == 1974:
        start, end = 126687600000, at_utc(last_sunday(year, 10), 6)
    elif year == 1975:
        start, end = 162370800000, at_utc(last_sunday(year, 10), 6)
    else:
        start, end = at_utc(last_sunday(year, 4), 7), at_utc(last_sunday(year, 10), 6)
    return -14_400_000 if start <= ms < end else -18_000_000


def eastern(ms):
    local = ms + eastern_offset(ms)
    days = local // DAY_MS
    d = EPOCH + datetime.timedelta(days=days)
    return d.year * 10000 + d.month * 100 + d.day, local - days * DAY_MS


def price_i64(value, ptype):
    if value == 0:
        return 0
    d = 10 ** (10 - ptype) if ptype <= 10 else None
    if d is not None:
        q = abs(value) // d
        return q if value >= 0 else -q
    return value * 10 ** (ptype - 10)


def expected(fill, cell):
    """The field value a cell decodes to. cell is ("num", n) / ("text", s) / ("price", v, t) /
    ("ts", ms) / ("null",)."""
    kind = cell[0]
    if kind == "null":
        return {"opt_i32": None, "loose_opt_i32": None, "f64": 0.0, "symbol": ""}.get(fill, 0)
    if fill == "f64":
        return float(cell[1]) if kind == "num" else price_f64(cell[1], cell[2])
    if fill in ("i32", "opt_i32", "loose_i32", "loose_opt_i32", "loose_i64"):
        if kind == "ts":
            return eastern(cell[1])[1]
        return cell[1]  # a number, or a price's raw value for the loose readers
    if fill == "i64":
        return cell[1] if kind == "num" else price_i64(cell[1], cell[2])
    if fill in ("date", "date_number_text", "loose_date", "cal_date"):
        if kind == "ts":
            return eastern(cell[1])[0]
        if kind == "text":
            s = cell[1]
            if "-" in s:
                y, m, d = (int(x) for x in s.split("-"))
                return y * 10000 + m * 100 + d
            return int(s)
        return cell[1]
    if fill == "right":
        return {"C": 67, "CALL": 67, "P": 80, "PUT": 80}[cell[1]] if kind == "text" else cell[1]
    if fill == "cal_time":
        if kind == "num":
            return cell[1]
        h, m, s = (int(x) for x in cell[1].split(":"))
        return (h * 3600 + m * 60 + s) * 1000
    if fill in ("cal_status", "symbol"):
        return cell[1]
    raise ValueError(fill)


# ---- cells -----------------------------------------------------------------------------------
rng = random.Random(20261217)

# Instants around the daylight-saving changes of several rule eras, and ordinary ones.
TRANSITIONS = [1710053999999, 1710054000000, 1730613599999, 1730613600000,
               at_utc(datetime.date(1999, 4, 4), 7), at_utc(datetime.date(1999, 10, 31), 6) - 1,
               126687600000, 126687599999, 162370800000, 0, 4133980799999]


def i32():
    return rng.choice([rng.randrange(-2**31, 2**31), rng.randrange(0, 86_400_000),
                       -2**31, 2**31 - 1, 0])


def timestamp():
    if rng.random() < 0.2:
        return ("ts", rng.choice(TRANSITIONS) - rng.choice([0, 0, 1]))
    return ("ts", rng.randrange(at_utc(datetime.date(1990, 1, 1), 0),
                                at_utc(datetime.date(2035, 1, 1), 0)))


def date_number():
    d = datetime.date(1900, 1, 1) + datetime.timedelta(days=rng.randrange(0, 73413))
    return d.year * 10000 + d.month * 100 + d.day


def price():
    return ("price", rng.choice([rng.randrange(-2**31, 2**31), rng.randrange(0, 100000), 0]),
            rng.choice([0, 1, 6, 8, 8, 9, 10, 10, 12, 19, rng.randrange(0, 20)]))


def date_text():
    n = date_number()
    y, m, d = n // 10000, n // 100 % 100, n % 100
    return ("text", rng.choice([str(n), f"{y}-{m}-{d}", f"{y}-{m:02d}-{d:02d}"]))


GENERATORS = {
    "f64": lambda: rng.choice([price(), price(), price(),
                               ("num", rng.choice([rng.randrange(-2**53, 2**53),
                                                   rng.randrange(-2**63, 2**63)]))]),
    "i32": lambda: rng.choice([("num", i32()), ("num", i32()), timestamp()]),
    "i64": lambda: rng.choice([("num", rng.randrange(-2**63, 2**63)), price()]),
    "date": lambda: rng.choice([("num", date_number()), date_text(), timestamp()]),
    "date_number_text": lambda: rng.choice([("num", date_number()), date_text()]),
    "right": lambda: rng.choice([("num", 67), ("num", 80), ("text", "C"), ("text", "P"),
                                 ("text", "CALL"), ("text", "PUT")]),
    "loose_i32": lambda: rng.choice([("num", i32()), price(), timestamp()]),
    "loose_i64": lambda: rng.choice([("num", rng.randrange(-2**63, 2**63)), price(),
                                     timestamp()]),
    "loose_date": lambda: rng.choice([("num", date_number()),
                                      ("price", date_number(), rng.randrange(0, 20)),
                                      timestamp()]),
    "cal_date": lambda: rng.choice([("num", date_number()), date_text(), timestamp()]),
    "cal_time": lambda: rng.choice([("num", rng.randrange(0, 86_400_001)),
                                    ("text", f"{rng.randrange(24)}:{rng.randrange(60):02d}:"
                                             f"{rng.randrange(60):02d}")]),
    "cal_status": lambda: ("text", rng.choice(["open", "early_close", "full_close", "weekend"])),
    "symbol": lambda: ("text", rng.choice(["SPY", "AAPL", "BRK.B", "Ünï"])),
}
GENERATORS["opt_i32"] = GENERATORS["i32"]
GENERATORS["loose_opt_i32"] = GENERATORS["loose_i32"]


def make_cell(fill, shared):
    if rng.random() < 0.08:
        return ("null",)
    if shared:  # one column read by several fields: a timestamp every reader accepts
        return timestamp()
    return GENERATORS[fill]()


def to_pb(cell):
    v = pb.DataValue()
    kind = cell[0]
    if kind == "num":
        v.number = cell[1]
    elif kind == "text":
        v.text = cell[1]
    elif kind == "price":
        v.price.value, v.price.type = cell[1], cell[2]
    elif kind == "ts":
        v.timestamp.epoch_ms = cell[1]
        v.timestamp.zone = rng.randrange(0, 3)
    elif kind == "null":
        v.null = rng.choice([0, 0, 7])
    # "unset": no member at all
    return v


def alias_for(wire, kind):
    if wire == "ms_of_day":
        return "trade_timestamp" if kind.startswith("trade") else "timestamp"
    for want, alt in ALIASES:
        if want == wire and want not in ("date", "created"):
            return alt
    return wire


def build_case(kind, variant):
    fields = kind_fields(kind)
    exact = {"exact", "req_exact"}
    headers = []
    for f in fields:
        if f.wire in headers:
            continue
        if variant == "alias":
            if f.wire == "date" and kind not in ("calendar_day", "interest_rate"):
                continue  # the date comes from the time column through the alias table
            if f.need == "opt" and rng.random() < 0.25:
                continue
            headers.append(f.wire if f.need in exact else alias_for(f.wire, kind))
        else:
            headers.append(f.wire)
    # Columns no field reads: ignored whatever their cells hold.
    headers += ["ignored_unset", "Strike"]
    if kind in ("price", "interest_rate", "index_price_at_time"):
        headers.append("expiration")  # kinds without contract columns ignore it
    rng.shuffle(headers)

    columns = {}
    for f in fields:
        col = find_column(headers, f.wire, f.need in exact or (f.need == "exact"))
        columns[f.name] = col
    readers = {}
    for f in fields:
        if columns[f.name] is not None:
            readers.setdefault(columns[f.name], []).append(f)

    table_rows, want_rows = [], []
    for _ in range(ROWS):
        cells = [("unset",)] * len(headers)
        for col, fs in readers.items():
            cell = make_cell(fs[0].fill, len(fs) > 1)
            if fs[0].need in ("req", "req_exact") and cell[0] == "null" and kind in (
                    "calendar_day", "option_contract"):
                cell = GENERATORS[fs[0].fill]()
            cells[col] = cell
        for col, h in enumerate(headers):
            if col not in readers and h == "Strike":
                cells[col] = ("text", "not a contract column")
            elif col not in readers and h == "expiration":
                cells[col] = ("text", "ignored")
        want = []
        for f in fields:
            col = columns[f.name]
            if col is None:
                want.append(None if f.fill in ("opt_i32", "loose_opt_i32")
                            else 0.0 if f.fill == "f64" else 0)
            else:
                want.append(expected(f.fill, cells[col]))
        table_rows.append(cells)
        want_rows.append(want)

    chunk_rows = ROWS if variant == "plain" else 100
    records = []
    for start in range(0, ROWS, chunk_rows):
        dt = pb.DataTable()
        dt.headers.extend(headers)
        for cells in table_rows[start:start + chunk_rows]:
            dt.data_table.add().values.extend(to_pb(c) for c in cells)
        payload = dt.SerializeToString()
        rd = pb.ResponseData()
        if variant == "alias":
            rd.compressed_data = zstandard.ZstdCompressor(level=3).compress(payload)
            rd.compression_description.algo = 1
            rd.compression_description.level = 3
        else:
            rd.compressed_data = payload
        rd.original_size = len(payload)
        records.append(rd.SerializeToString())
    return {"kind": kind, "fields": [f.name for f in fields], "rows": want_rows}, records


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    cases = []
    for kind in KINDS:
        for variant in ("plain", "alias"):
            case, records = build_case(kind, variant)
            name = f"{kind}_{variant}"
            with open(out / f"{name}.bin", "wb") as f:
                for r in records:
                    f.write(struct.pack("<I", len(r)) + r)
            case["name"] = name
            case["file"] = f"{name}.bin"
            cases.append(case)
    (out / "cases.json").write_text(json.dumps(cases))


if __name__ == "__main__":
    main()
