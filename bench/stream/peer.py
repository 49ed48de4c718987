"""The pure-Python peer of the stream benchmark: a grpcio client with the generated messages and
zstandard that streams each chunk to the handler as a list of per-row objects, one handler call
at a time. Bands (one per --band) run in parallel threads, one call each, as ours does.

Prints one JSON line: rows, seconds (the pull itself, after imports and channel setup)."""

import importlib.util
import json
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import zstandard

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from testing.prices import price_f64  # noqa: E402

_spec = importlib.util.spec_from_file_location(
    "fetch_peer", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                               "fetch", "peer.py"))
_fetch_peer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fetch_peer)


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
    _, bands, request_of, call, rpb, channel = _fetch_peer.open_call()
    seen = [0]
    handler_lock = threading.Lock()

    def handler(chunk):
        seen[0] += len(chunk)

    def pull(band):
        req = request_of(band)
        for msg in call(req, timeout=600):
            rows = chunk_rows(rpb, msg)
            with handler_lock:
                handler(rows)

    t0 = time.perf_counter()
    with ThreadPoolExecutor(len(bands)) as pool:
        list(pool.map(pull, bands))
    seconds = time.perf_counter() - t0
    print(json.dumps({"rows": seen[0], "seconds": seconds}), flush=True)
    channel.close()


if __name__ == "__main__":
    main()
