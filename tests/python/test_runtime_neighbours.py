"""The module in one process with other extensions built on a C++ runtime of their own: pyarrow's
and grpcio's. Imported in every order, each keeps to its own: velqor's pull, its rows handed to
pyarrow and its errors; pyarrow's compute and its C++ exceptions, raised as its own errors; a
grpcio call that fails. The portable module links GCC's C++ library in with hidden symbols and
shares only the unwinder with the others (DESIGN.md, "Distribution"); scripts/test runs this
against the wheel's own module too."""

import contextlib
import itertools
import json
import socket

import pytest

from conftest import run_python

ORDERS = list(itertools.permutations(["velqor", "pyarrow", "grpc"]))

PROGRAM = """
import importlib, json, sys
for name in sys.argv[1].split(","):
    importlib.import_module(name)
import grpc, pyarrow as pa, pyarrow.compute as pc, velqor
said = {}
with velqor.Client(email="user@example.com", password="pw") as client:
    table = client.market_data.stock_history_eod("AAPL", "20240102", "20240105").to_arrow()
    said["closes"] = pc.sum(table["close"]).as_py()
    try:
        client.market_data.stock_history_eod("AAPL", "2024-01-02x", "20240105")
    except Exception as e:
        said["velqor"] = type(e).__name__
try:
    pa.array([1, "x"])
except pa.ArrowInvalid as e:
    said["pyarrow"] = type(e).__name__
channel = grpc.insecure_channel(f"127.0.0.1:{sys.argv[2]}")
try:
    channel.unary_unary("/a.B/C")(b"", timeout=20)  # refused at once: the bound is only a bound
except grpc.RpcError as e:
    said["grpc"] = e.code().name
channel.close()
print(json.dumps(said))
"""


@contextlib.contextmanager
def closed_port():
    """A port of the loopback bound and not listening: connects to it are refused, and no other
    socket can have it meanwhile."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def price(v):
    return {"price": [int(round(v * 100)), 8]}


@pytest.mark.parametrize("order", ORDERS, ids=["-".join(o) for o in ORDERS])
def test_each_runtime_keeps_to_its_own_in_one_process_whatever_the_import_order(services, order):
    eod = {"headers": ["created", "last_trade", "open", "high", "low", "close", "volume", "count",
                       "date"],
           "rows": [[57600000, 57599000, price(o), price(o + 2), price(o - 1), price(o + 1), 1000,
                     10, day] for o, day in ((185.0, 20240102), (186.0, 20240103))]}
    services.script("GetStockHistoryEod", [{"table": eod, "zstd": True}])
    with closed_port() as port:
        done = run_python(PROGRAM.replace("sys.argv[1]", repr(",".join(order)))
                          .replace("sys.argv[2]", str(port)), env=services.env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "closes": 373.0, "pyarrow": "ArrowInvalid", "grpc": "UNAVAILABLE",
        "velqor": "InvalidParameterError"}, done.stderr
