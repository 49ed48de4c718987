"""The pure-Python peer of the fetch benchmark: a grpcio client with the generated messages and
zstandard, decoding every chunk into per-column Python lists. Bands (one per --band) run in
parallel threads, one call each, and their columns are joined in band order, as ours does.

Prints one JSON line: rows, seconds (the pull itself, after imports and channel setup)."""

import argparse
import json
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import grpc
import zstandard

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from testing import proto_gen  # noqa: E402
from testing.prices import price_f64  # noqa: E402


def decode_chunk(rpb, msg, columns, headers_out):
    payload = msg.compressed_data
    if msg.compression_description.algo == 1:
        payload = zstandard.ZstdDecompressor().decompress(payload,
                                                          max_output_size=msg.original_size)
    table = rpb.DataTable.FromString(payload)
    if not columns:
        headers_out.extend(table.headers)
        columns.extend([] for _ in table.headers)
    appends = [c.append for c in columns]
    for row in table.data_table:
        for append, v in zip(appends, row.values):
            kind = v.WhichOneof("data_type")
            if kind == "price":
                p = v.price
                append(price_f64(p.value, p.type))
            elif kind == "number":
                append(v.number)
            elif kind == "text":
                append(v.text)
            elif kind == "timestamp":
                append(v.timestamp.epoch_ms)
            else:
                append(None)


def band_request(request_cls, base, band):
    """The request of one band ("start_date:end_date", or None for the whole range)."""
    params = dict(base)
    if band:
        params["start_date"], params["end_date"] = band.split(":")
    req = request_cls()
    req.query_info.auth_token.session_uuid = "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30"
    req.query_info.client_type = "python"
    for k, v in params.items():
        if isinstance(v, dict):
            for kk, vv in v.items():
                setattr(getattr(req.params, k), kk, vv)
        else:
            setattr(req.params, k, v)
    return req


def open_call():
    """The command line's pull: (the parsed arguments, bands, the request of a band, the call,
    the response messages' module, the channel)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--method", required=True)  # e.g. StockHistoryTrade
    ap.add_argument("--params", required=True)  # JSON of the params message
    ap.add_argument("--band", action="append", default=[])  # "start_date:end_date"
    # Also build a pyarrow Table from the columns, inside the timed pull.
    ap.add_argument("--arrow", action="store_true")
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
    return (args, args.band or [None], lambda band: band_request(request_cls, base, band), call,
            rpb, channel)


def main():
    args, bands, request_of, call, rpb, channel = open_call()
    if args.arrow:
        import pyarrow as pa  # before the timed pull, like ours

    def pull(band):
        req = request_of(band)
        columns, headers = [], []
        for msg in call(req, timeout=600):
            decode_chunk(rpb, msg, columns, headers)
        return headers, columns

    t0 = time.perf_counter()
    if len(bands) == 1:
        results = [pull(bands[0])]
    else:
        with ThreadPoolExecutor(len(bands)) as pool:
            results = list(pool.map(pull, bands))
    headers = next((h for h, _ in results if h), [])
    columns = [[] for _ in headers]
    for _, cols in results:
        for dst, src in zip(columns, cols):
            dst.extend(src)
    if args.arrow:
        table = pa.table(dict(zip(headers, columns)))
        del columns
        rows = table.num_rows
    else:
        rows = len(columns[0]) if columns else 0
    seconds = time.perf_counter() - t0
    print(json.dumps({"rows": rows, "seconds": seconds}), flush=True)
    channel.close()


if __name__ == "__main__":
    main()
