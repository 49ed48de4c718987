"""Request arguments and fake responses for any endpoint: what the builder and stream tests send
and what the DRAVOQ fake answers, derived from the endpoint's row class."""

import inspect

import velqor
from testing.decode_crosscheck import kind_fields
from ticks_support import ENDPOINTS, LIST_ENDPOINTS, snake

# A value for every parameter a request can take, as a caller would give it.
SAMPLES = {
    "symbol": "AAPL",
    "symbols": ["AAPL", "MSFT"],
    "expiration": "20240119",
    "strike": "150",
    "right": "call",
    "date": "20240102",
    "start_date": "20240102",
    "end_date": "20240105",
    "time_of_day": "10:00:00.000",
    "request_type": "TRADE",
    "year": "2024",
    "interval": "1m",
    "start_time": "09:30:00.000",
    "end_time": "16:00:00.000",
    "venue": "utp",
    "rate_type": "sofr",
    "version": "latest",
    "min_time": "09:31:00.000",
    "annual_dividend": 1.25,
    "rate_value": -0.5,
    "stock_price": 101.5,
    "max_dte": 0,
    "strike_range": -3,
    "use_market_value": True,
    "underlyer_use_nbbo": True,
    "exclusive": False,
}

KIND_OF = {e: snake(cls) for cls, eps in ENDPOINTS.items() for e in eps}

# One cell per decoding rule of the cross-check's field kinds, row i.
FILLS = {
    "f64": lambda i: {"price": [10_000 + i, 8]},
    "i32": lambda i: 34_200_000 + i,
    "opt_i32": lambda i: i,
    "i64": lambda i: 100 + i,
    "date": lambda i: 20240102,
    "date_number_text": lambda i: 20240119,
    "right": lambda i: "C",
    "loose_i32": lambda i: 34_200_000 + i,
    "loose_opt_i32": lambda i: i,
    "loose_i64": lambda i: 100 + i,
    "loose_date": lambda i: 20240102,
    "cal_date": lambda i: 20240102 + i,
    "cal_time": lambda i: 34_200_000,
    "cal_status": lambda i: "open",
    "symbol": lambda i: f"S{i}",
}


def method_name(endpoint):
    return "Get" + "".join(w.capitalize() for w in endpoint.split("_"))


def class_name(endpoint):
    return "".join(w.capitalize() for w in endpoint.split("_")) + "Builder"


def table(endpoint, rows):
    """A response table of the endpoint's row kind with `rows` rows."""
    if endpoint in LIST_ENDPOINTS:  # each reads its own column of these
        columns = ["symbol", "date", "expiration", "strike"]
        return {"headers": columns, "rows": [[f"{c}{i}" for c in columns] for i in range(rows)]}
    headers, fills = [], []
    for f in kind_fields(KIND_OF[endpoint]):
        if f.wire not in headers:
            headers.append(f.wire)
            fills.append(f.fill)
    return {"headers": headers, "rows": [[FILLS[fl](i) for fl in fills] for i in range(rows)]}


def required(md, endpoint):
    """The factory's required arguments by name."""
    factory = getattr(md, endpoint + "_builder")
    return {p: SAMPLES[p] for p in inspect.signature(factory).parameters}


def setters(endpoint):
    """The setter names of the endpoint's builder class, in class order."""
    cls = getattr(velqor, class_name(endpoint))
    runs = {"list", "list_async", "stream", "stream_async", "to_parquet", "to_parquet_async",
            "timeout_ms"}
    return [n for n in cls.__dict__ if not n.startswith("_") and n not in runs]


def streamable_pulls(services, md):
    """Each endpoint that has `stream`, by name, with its builder (the required arguments given),
    the fake reset and scripted to answer the next two calls with five rows in chunks of two."""
    for name in sorted(n[:-len("_builder")] for n in dir(md) if n.endswith("_builder")):
        builder = getattr(md, name + "_builder")(**required(md, name))
        if not hasattr(builder, "stream"):
            continue
        services.dravoq.json_command({"cmd": "reset"})
        call = [{"table": table(name, 5), "chunk_rows": 2, "zstd": True}]
        services.script(method_name(name), call, call)
        yield name, builder


def rows_of(items):
    return [repr(r) for r in items]
