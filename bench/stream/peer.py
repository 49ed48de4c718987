"""The pure-Python peer of the stream benchmark: a grpcio client with the generated messages and
zstandard that streams each chunk to the handler as a list of per-row objects, one handler call
at a time. Bands (one per --band) run in parallel threads, one call each, as ours does.

Prints one JSON line: rows, seconds (the pull itself, after imports and channel setup)."""

import argparse
import importlib.util
import json
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import grpc
import zstandard

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from testing import proto_gen  # noqa: E402
from testing.prices import price_f64  # noqa: E402

_spec = importlib.util.spec_from_file_location(
    "fetch_peer", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                               "fetch", "peer.py"))
_fetch_peer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fetch_peer)
band_request = _fetch_peer.band_request


class Row:
    """One row: its cells as attributes named after the chunk's headers."""

    __slots__ = ("__dict__",)

    def __init__(self, names, values):
        self.__dict__.update(zip(names, values))


def cell(v):
    kind = v.WhichOneof("data_type")
    if kind == "price":
        return price_f64(v.price.value, v.price.type)
    if kind == "number":
        return v.number
    if kind == "text":
        return v.text
    if kind == "timestamp":
        return v.timestamp.epoch_ms
    return None


def chunk_rows(rpb, msg):
    payload = msg.compressed_data
    if msg.compression_description.algo == 1:
        payload = zstandard.ZstdDecompressor().decompress(payload,
                                                          max_output_size=msg.original_size)
    table = rpb.DataTable.FromString(payload)
    names = list(table.headers)
    return [Row(names, [cell(v) for v in row.values]) for row in table.data_table]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--method", required=True)  # e.g. StockHistoryTrade
    ap.add_argument("--params", required=True)  # JSON of the params message
    ap.add_argument("--band", action="append", default=[])  # "start_date:end_date"
    args = ap.parse_args()

    rpb = proto_gen.load("response_pb2")
    spb = proto_gen.load("service_pb2")
    request_cls = getattr(spb, f"{args.method}Request")
    channel = grpc.insecure_channel(f"127.0.0.1:{args.port}",
                                    options=[("grpc.max_receive_message_length", 256 << 20)])
    call = channel.unary_stream(f"/BetaEndpoints.BetaQuorvinDesk/Get{args.method}",
                                request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=rpb.ResponseData.FromString)
    base = json.loads(args.params)
    seen = [0]
    handler_lock = threading.Lock()

    def handler(chunk):
        seen[0] += len(chunk)

    def pull(band):
        req = band_request(request_cls, base, band)
        for msg in call(req, timeout=600):
            rows = chunk_rows(rpb, msg)
            with handler_lock:
                handler(rows)

    t0 = time.perf_counter()
    bands = args.band or [None]
    with ThreadPoolExecutor(len(bands)) as pool:
        list(pool.map(pull, bands))
    seconds = time.perf_counter() - t0
    print(json.dumps({"rows": seen[0], "seconds": seconds}), flush=True)
    channel.close()


if __name__ == "__main__":
    main()
