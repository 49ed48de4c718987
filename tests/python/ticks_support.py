"""What the tick tests know of the 23 row classes, read from the classes' own signatures (the one
place the module states the fields), and the Arrow schema a list of each must convert to."""

import inspect

import pyarrow as pa

import velqor

# The typed tick lists: every list class but the text list and the flat-file row list.
ROW_CLASSES = sorted(n[:-4] for n in velqor.__all__
                     if n.endswith("List") and n not in ("StringList", "FlatFileRowList"))
TAIL = ("expiration", "strike", "right")


class Field:
    def __init__(self, cls_name, param):
        self.name = param.name
        self.column = "lambda" if self.name == "lambda_" else self.name
        default = param.default
        self.required = default is inspect.Parameter.empty
        self.optional = default is None
        self.text = self.required or default is ... or (self.optional and self.name == "right")
        if self.text:
            self.kind = "str"
        elif self.optional:
            self.kind = "float" if self.name == "strike" else "int32"
        elif isinstance(default, float):
            self.kind = "float"
        else:
            self.kind = "int64" if self.name in ("volume", "count") else "int32"
        self.tail = self.optional and self.name in TAIL

    def arrow_type(self):
        return {"str": pa.string(), "float": pa.float64(), "int32": pa.int32(),
                "int64": pa.int64()}[self.kind]

    def default(self):
        if self.optional:
            return None
        return {"str": "", "float": 0.0}.get(self.kind, 0)


def fields(cls_name):
    cls = getattr(velqor, cls_name)
    return [Field(cls_name, p) for p in inspect.signature(cls).parameters.values()]


def own_fields(cls_name):
    return [f for f in fields(cls_name) if not f.tail]


def timestamp_attrs(cls_name):
    """(attribute, time-of-day field) for each time of day of a class with a date."""
    names = [f.name for f in fields(cls_name)]
    if "date" not in names:
        return []
    return [(n[:-len("ms_of_day")] + "timestamp_ms", n) for n in names
            if n == "ms_of_day" or n.endswith("_ms_of_day")]


def expected_schema(cls_name, columns=None, symbol=False):
    """The Arrow schema of a list of the class carrying `columns` (all by default)."""
    out = [pa.field("symbol", pa.string(), nullable=False)] if symbol else []
    for f in fields(cls_name):
        if columns is None or f.column in columns:
            out.append(pa.field(f.column, f.arrow_type(), nullable=f.optional))
    return pa.schema(out)


def row_dict(row, schema):
    """A row object's values under the schema's column names; a list's symbol column, which no
    row holds, is left to the caller."""
    own = {f.column for f in fields(type(row).__name__)}
    return {name: getattr(row, "lambda_" if name == "lambda" else name)
            for name in schema.names if name in own}


def chunk(headers, rows, zstd=False, original_size=None):
    """One encoded ResponseData of a table: ints become numbers, strs texts, None null cells,
    (value, type) tuples prices."""
    import zstandard

    from testing import proto_gen

    pb = proto_gen.load("response_pb2")
    table = pb.DataTable()
    table.headers.extend(headers)
    for row in rows:
        values = table.data_table.add().values
        for v in row:
            cell = values.add()
            if v is None:
                cell.null = 0
            elif isinstance(v, str):
                cell.text = v
            elif isinstance(v, tuple):
                cell.price.value, cell.price.type = v
            else:
                cell.number = v
    payload = table.SerializeToString()
    message = pb.ResponseData()
    if zstd:
        message.compressed_data = zstandard.ZstdCompressor(level=3).compress(payload)
        message.compression_description.algo = 1
    else:
        message.compressed_data = payload
    message.original_size = len(payload) if original_size is None else original_size
    return message.SerializeToString()


def trades_with_symbols(symbols):
    """A stock_history_trade response whose rows name the given roots (None: no root cell)."""
    rows = [[s, 34_200_000 + i, (10_000 + i, 8), 20240102] for i, s in enumerate(symbols)]
    return velqor.decode_response_bytes(
        "stock_history_trade", [chunk(["root", "ms_of_day", "price", "date"], rows)])


def sample_rows(cls_name, n):
    cls = getattr(velqor, cls_name)
    out = []
    for i in range(n):
        kw = {}
        for f in fields(cls_name):
            if f.name == "status":
                kw[f.name] = ["open", "early_close", "full_close", "weekend"][i % 4]
            elif f.name == "right":
                kw[f.name] = ["C", "P", ""][i % 3] if not f.optional else ["C", "P", None][i % 3]
            elif f.name == "expiration":
                kw[f.name] = 20240119 + i
            elif f.kind == "str":
                kw[f.name] = f"S{i}"
            elif f.kind == "float":
                kw[f.name] = i * 0.5 + 0.25
            elif f.optional and i % 2:
                kw[f.name] = None
            else:
                kw[f.name] = i + 1
        out.append(cls(**kw))
    return out


# The endpoints whose recorded responses decode into typed lists, by row class.
ENDPOINTS = {
    "EodTick": ["stock_history_eod", "option_history_eod", "index_history_eod"],
    "OhlcTick": ["stock_snapshot_ohlc", "stock_history_ohlc", "option_snapshot_ohlc",
                 "option_history_ohlc", "index_snapshot_ohlc", "index_history_ohlc"],
    "TradeTick": ["stock_snapshot_trade", "stock_history_trade", "stock_at_time_trade",
                  "option_snapshot_trade", "option_history_trade", "option_at_time_trade"],
    "QuoteTick": ["stock_snapshot_quote", "stock_history_quote", "stock_at_time_quote",
                  "option_snapshot_quote", "option_history_quote", "option_at_time_quote"],
    "TradeQuoteTick": ["stock_history_trade_quote", "option_history_trade_quote"],
    "MarketValueTick": ["stock_snapshot_market_value", "option_snapshot_market_value",
                        "index_snapshot_market_value"],
    "OpenInterestTick": ["option_snapshot_open_interest", "option_history_open_interest"],
    "PriceTick": ["index_snapshot_price", "index_history_price"],
    "IndexPriceAtTimeTick": ["index_at_time_price"],
    "IvTick": ["option_snapshot_greeks_implied_volatility",
               "option_history_greeks_implied_volatility"],
    "GreeksAllTick": ["option_snapshot_greeks_all", "option_history_greeks_all"],
    "GreeksFirstOrderTick": ["option_snapshot_greeks_first_order",
                             "option_history_greeks_first_order"],
    "GreeksSecondOrderTick": ["option_snapshot_greeks_second_order",
                              "option_history_greeks_second_order"],
    "GreeksThirdOrderTick": ["option_snapshot_greeks_third_order",
                             "option_history_greeks_third_order"],
    "GreeksEodTick": ["option_history_greeks_eod"],
    "TradeGreeksAllTick": ["option_history_trade_greeks_all"],
    "TradeGreeksFirstOrderTick": ["option_history_trade_greeks_first_order"],
    "TradeGreeksSecondOrderTick": ["option_history_trade_greeks_second_order"],
    "TradeGreeksThirdOrderTick": ["option_history_trade_greeks_third_order"],
    "TradeGreeksImpliedVolatilityTick": ["option_history_trade_greeks_implied_volatility"],
    "OptionContract": ["option_list_contracts"],
    "CalendarDay": ["calendar_open_today", "calendar_on_date", "calendar_year"],
    "InterestRateTick": ["interest_rate_history_eod"],
}
LIST_ENDPOINTS = ["stock_list_symbols", "stock_list_dates", "option_list_symbols",
                  "option_list_expirations", "option_list_strikes", "option_list_dates",
                  "index_list_symbols", "index_list_dates"]


def snake(cls_name):
    """The tick kind's name in the recorded-case generator: "TradeGreeksAllTick" ->
    "trade_greeks_all"."""
    base = cls_name[:-4] if cls_name.endswith("Tick") else cls_name
    out = "".join("_" + c.lower() if c.isupper() else c for c in base).lstrip("_")
    return {"iv": "iv"}.get(out, out)


_CASES = {}


def decoded_case(cls_name, variant):
    """The recorded-case generator's case of the class ("plain": every column; "alias": columns
    under their other names) and its encoded chunks, made once."""
    from testing import decode_crosscheck as cc

    key = (cls_name, variant)
    if key not in _CASES:
        _CASES[key] = cc.build_case(snake(cls_name), variant)
    return _CASES[key]


def parse_chunk(record):
    """The ResponseData message of a recorded chunk and the DataTable its payload holds."""
    import zstandard

    from testing import proto_gen

    pb = proto_gen.load("response_pb2")
    message = pb.ResponseData()
    message.ParseFromString(record)
    payload = message.compressed_data
    if message.compression_description.algo == 1:
        payload = zstandard.ZstdDecompressor().decompress(payload)
    table = pb.DataTable()
    table.ParseFromString(payload)
    return message, table
