"""The rows of the benchmarks' pulls (an option chain's greeks, a stock's trades and daily bars), made from
their index alone so that any process, the DRAVOQ fake's included, makes the same ones, and their
encoding as the service sends them: ResponseData messages of zstd-compressed chunks."""

from testing import proto_gen

SMOKE_CHUNK_ROWS = 100  # the chunks of the benchmarks' --smoke runs

GREEKS_HEADERS = ["ms_of_day", "bid", "ask", "implied_volatility", "delta", "gamma", "theta",
                  "vega", "rho", "iv_error", "vanna", "charm", "vomma", "veta", "speed", "zomma",
                  "color", "ultima", "d1", "d2", "dual_delta", "dual_gamma", "epsilon", "lambda",
                  "vera", "underlying_ms_of_day", "underlying_price", "date", "expiration",
                  "strike", "right"]
EOD_HEADERS = ["created", "last_trade", "open", "high", "low", "close", "volume", "count",
               "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange",
               "ask", "ask_condition", "date"]
TRADE_HEADERS = ["ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3",
                 "ext_condition4", "condition", "size", "exchange", "price", "condition_flags",
                 "price_flags", "volume_type", "records_back", "date"]


def greeks_row(pb, row, i, day):
    strike_i = i % 200
    v = row.values
    v.add().number = 34_200_000 + (i // 400) * 1000
    for k in range(1, 27):
        if k == 25:  # underlying_ms_of_day
            v.add().number = 34_200_000 + (i // 400) * 1000
            continue
        c = v.add().price
        c.value, c.type = (i * 7 + k * 131) % 100_000, 6 + k % 3
    v.add().number = int(day)
    v.add().number = 20240119
    c = v.add().price
    c.value, c.type = 400_000 + strike_i * 1000, 7
    v.add().text = "C" if (i // 200) % 2 == 0 else "P"


def trade_row(pb, row, i, day):
    v = row.values
    v.add().number = 34_200_000 + i % 23_400_000
    v.add().number = i
    for k in range(4):
        if k == 1:
            v.add().null = 0
        else:
            v.add().number = (i + k) % 60
    v.add().number = i % 30
    v.add().number = 100 + i % 900
    v.add().number = i % 70
    c = v.add().price
    c.value, c.type = 18_500 + i % 1000, 8
    for k in range(4):
        v.add().number = (i >> k) & 1
    v.add().number = int(day)


def eod_row(pb, row, i, day):
    """A day's end-of-day bar: the report's time, the prices and sizes, the closing quote."""
    v = row.values
    v.add().number = 61_200_000
    v.add().number = 57_599_000 + i % 1000
    for k in range(4):
        c = v.add().price
        c.value, c.type = 18_500 + (i * 7 + k * 13) % 1000, 8
    v.add().number = 1_000_000 + i
    v.add().number = 5_000 + i % 100
    for k in range(2):
        v.add().number = 100 + i % 50
        v.add().number = (i + k) % 70
        c = v.add().price
        c.value, c.type = 18_500 + (i + k) % 1000, 8
        v.add().number = k
    v.add().number = int(day)


KINDS = {"greeks": (GREEKS_HEADERS, greeks_row), "trade": (TRADE_HEADERS, trade_row),
         "eod": (EOD_HEADERS, eod_row)}


def kind(name):
    """The headers and row maker of a pull's name: its kind, then maybe a size (`trade_500k`)."""
    return KINDS[name.split("_", 1)[0]]


def encode_band(name, band_rows, day, chunk_rows, start):
    """The ResponseData messages of one day's rows, zstd-compressed in chunks."""
    return encode_rows(name, [day] * band_rows, chunk_rows, start)


def encode_rows(name, days, chunk_rows, start):
    """The ResponseData messages of rows of these days (one day for each row, in order),
    zstd-compressed in chunks."""
    import zstandard

    pb = proto_gen.load("response_pb2")
    headers, fill = kind(name)
    cctx = zstandard.ZstdCompressor(level=3)
    out = []
    for off in range(0, len(days), chunk_rows):
        dt = pb.DataTable()
        dt.headers.extend(headers)
        for j in range(off, min(len(days), off + chunk_rows)):
            fill(pb, dt.data_table.add(), start + j, days[j])
        payload = dt.SerializeToString()
        rd = pb.ResponseData()
        rd.compressed_data = cctx.compress(payload)
        rd.compression_description.algo = 1
        rd.compression_description.level = 3
        rd.original_size = len(payload)
        out.append(rd.SerializeToString())
    return out
