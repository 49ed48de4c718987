#!/usr/bin/env python3
"""Flat-file benchmark: our blob decoder and writers against a pure-Python peer.

Usage: python3 bench/flatfile/run.py [--build DIR] [--mb 200] [--peer-mb 8] [--data DIR]
                                    [--smoke]

Builds (once, kept in --data) a synthetic option trade-quote blob of at least --mb megabytes
with the shared builder (testing/flatfile_wire.py): seeded records encoded once and repeated
until the size is reached. Then, in one run:

  ours  the `flatfile` bench program on the whole blob: decode into rows, blob to CSV and blob
        to JSON Lines (each a conversion from the blob file to an output file, as
        flatfile_to_path does), each timed on its own;
  peer  the pure-Python reader of testing/flatfile_wire.py (struct and a nibble loop) into row
        dicts, then Python's csv and json writers, on the first --peer-mb megabytes of the same
        blob (a whole-blob run of the peer would take the better part of an hour); its figures
        are compared per megabyte.

Our outputs of the peer's slice are read back by Python's csv and json and compared with the
peer's rows. Prints times, MB/s and peak RSS; the last line is one JSON object with
decode_ratio (peer / ours per MB, target >= 30), csv_ratio (peer decode + csv write / our
conversion, target >= 10), jsonl_ratio and decode_mb_per_s. --smoke runs the same steps on a 1 MB
blob of 20 contracts (the peer on a quarter of it), in seconds.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support import checkout  # noqa: E402

ROOT = pathlib.Path(checkout.ROOT)

from testing import flatfile_wire as w  # noqa: E402

MB = 1_000_000


def encoded_records(contracts=200):
    """`contracts` x 1000 seeded rows, each block encoded once."""
    codes, records = w.synthetic_records("OPTION", "TRADE_QUOTE", seed=20240102,
                                         contracts=contracts, rows=1000)
    return codes, [(entry, w.fit_block(rows, empty_every=97)) for entry, rows in records]


def write_big_blob(path, codes, encoded, target_bytes):
    """The records repeated until the blob passes `target_bytes`."""
    unit = sum(len(b) + 40 for _, b in encoded)
    repeat = max(1, -(-target_bytes // unit))
    path.write_bytes(w.assemble_blob(codes, encoded * repeat, w.OPTION))


def slice_blob(codes, encoded, target_bytes):
    """The first records of the big blob, about `target_bytes` long, as a blob of their own."""
    out, size = [], 0
    while size < target_bytes:
        for rec in encoded:
            out.append(rec)
            size += len(rec[1]) + 40
            if size >= target_bytes:
                break
    return w.assemble_blob(codes, out, w.OPTION)


def ours(program, blob, out_dir):
    done = subprocess.run([str(program), str(blob), "OPTION", str(out_dir)], capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def peer(blob_path, out_dir):
    """The peer in a process of its own, so that its peak RSS is its own."""
    done = subprocess.run([sys.executable, __file__, "--peer-only", str(blob_path), str(out_dir)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def peer_run(blob, out_dir):
    t0 = time.perf_counter()
    rows = w.rows_of(blob, w.OPTION)
    decode_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    w.write_csv(rows, out_dir / "peer.csv", w.OPTION)
    csv_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    w.write_jsonl(rows, out_dir / "peer.jsonl", w.OPTION)
    jsonl_s = time.perf_counter() - t0
    return {"rows": len(rows), "decode_s": decode_s, "csv_s": csv_s, "jsonl_s": jsonl_s,
            "max_rss_kb": peak_rss_kb()}


def peak_rss_kb():
    """VmHWM of this process (getrusage's maximum is inherited across fork and exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--peer-only":
        blob = pathlib.Path(sys.argv[2]).read_bytes()
        print(json.dumps(peer_run(blob, pathlib.Path(sys.argv[3]))))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=checkout.BUILD)
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--peer-mb", type=int, default=8)
    ap.add_argument("--data", default=str(ROOT / "build" / "bench-flatfile-data"))
    ap.add_argument("--smoke", action="store_true", help="a tiny blob, to check the benchmark runs")
    args = ap.parse_args()
    contracts = 200
    if args.smoke:
        args.mb, args.peer_mb, contracts = 1, 0.25, 20
    program = pathlib.Path(args.build) / "bench" / "flatfile"
    data = pathlib.Path(args.data)
    data.mkdir(parents=True, exist_ok=True)

    big = data / f"option_trade_quote_{args.mb}mb_{contracts}.blob"
    t0 = time.perf_counter()
    codes, encoded = encoded_records(contracts)
    if not big.exists():
        write_big_blob(big, codes, encoded, args.mb * MB)
    small = data / f"option_trade_quote_{args.peer_mb}mb.blob"
    small_bytes = slice_blob(codes, encoded, args.peer_mb * MB)
    small.write_bytes(small_bytes)
    print(f"blobs ready in {time.perf_counter() - t0:.1f} s: {big.stat().st_size / MB:.1f} MB "
          f"(ours), {len(small_bytes) / MB:.1f} MB (peer)", flush=True)

    with tempfile.TemporaryDirectory(dir=data) as tmp:
        out = pathlib.Path(tmp)
        # Same slice both ways: our files must read back as the peer's rows.
        ours(program, small, out)
        for fmt, name in (("csv", "ours.csv"), ("jsonl", "ours.jsonl")):
            ok, detail = w.check_output(small_bytes, w.OPTION, fmt,
                                        (out / name).read_text(encoding="utf-8"))
            if not ok:
                sys.exit(f"our {fmt} output differs from the peer's rows: {detail}")
        print("outputs compared: our CSV and JSONL read back as the peer's rows", flush=True)

        mine = ours(program, big, out)
        theirs = peer(small, out)
    peer_rss_mb = theirs["max_rss_kb"] / 1024

    big_mb = mine["blob_bytes"] / MB
    small_mb = len(small_bytes) / MB

    def per_mb(s, mb):
        return s / mb

    o_dec, o_csv, o_jsonl = (per_mb(mine[k], big_mb) for k in ("decode_s", "csv_s", "jsonl_s"))
    p_dec, p_csv, p_jsonl = (per_mb(theirs[k], small_mb) for k in ("decode_s", "csv_s", "jsonl_s"))
    print(f"ours  {big_mb:8.1f} MB {mine['rows']:>10} rows  decode {mine['decode_s']:7.2f} s "
          f"({1 / o_dec:7.1f} MB/s)  csv {mine['csv_s']:7.2f} s ({1 / o_csv:6.1f} MB/s)  "
          f"jsonl {mine['jsonl_s']:7.2f} s ({1 / o_jsonl:6.1f} MB/s)  "
          f"peak RSS {mine['max_rss_kb'] / 1024:.0f} MB")
    print(f"peer  {small_mb:8.1f} MB {theirs['rows']:>10} rows  decode {theirs['decode_s']:7.2f} s "
          f"({1 / p_dec:7.2f} MB/s)  csv {theirs['csv_s']:7.2f} s  jsonl "
          f"{theirs['jsonl_s']:7.2f} s  peak RSS {peer_rss_mb:.0f} MB")
    result = {
        "decode_ratio": round(p_dec / o_dec, 1),
        "csv_ratio": round((p_dec + p_csv) / o_csv, 1),
        "jsonl_ratio": round((p_dec + p_jsonl) / o_jsonl, 1),
        "decode_mb_per_s": round(1 / o_dec, 1),
        "blob_mb": round(big_mb, 1),
        "peer_mb": round(small_mb, 1),
        "ours_peak_rss_mb": round(mine["max_rss_kb"] / 1024),
        "peer_peak_rss_mb": round(peer_rss_mb),
        "targets": {"decode_ratio": 30, "csv_ratio": 10},
    }
    print(json.dumps(result))


if __name__ == "__main__":
    main()
