#!/usr/bin/env python3
"""Decode benchmark: our chunk decoder against its limit, bare zstd, and a pure-Python peer.

Usage: python3 bench/decode/run.py [--build DIR] [--data DIR] [--repeat N] [--pulls N]
                                   [--only NAME] [--smoke]

Generates three synthetic pulls as record files (see bench/README.md), each chunk about 1 MiB of
DataTable payload compressed with zstd level 3 as a server sends it:
  greeks_all  option_history_greeks_all, 176,732 rows (bulk: contract columns included)
  ohlc        option_history_ohlc, 117,691 rows (bulk: contract columns included)
  trade       stock_history_trade, 2,000,000 rows
Then, per pull, --repeat rounds of, in turn:
  ours   velqor-decode ENDPOINT FILE --pulls N: the file decoded N times in one process, each
         result dropped before the next pull (decode, extract, keep every chunk's rows); the
         first pull is a pull in a fresh process, the others are pulls in a row
  limit  `decode limit FILE ROW_BYTES ROWS`: per chunk, bare zstd decompression of it and the
         first touch of fresh memory for its rows (one write a page), each timed on its own, in
         the process's first pass over the file and again in a second, warm one
and once:
  peer   generated Python messages + zstandard, every cell into per-column Python lists
All are timed in CPU seconds of the decoding thread, which a machine shared with other work
disturbs far less than wall time; the figures are medians of the rounds. Each round first keeps
its processor busy for a moment, untimed, so that ours is not the first run on a processor that
sat idle while the limit runs right after it. It prints figures and ratios; the last line is
one JSON object with, per pull, limit_ratio (our first pull / (zstd + first touch) of the
limit's first pass, both a fresh process's first), warm_limit_ratio (our first pull / the warm
pass's limit), zstd_ratio (our first pull / warm zstd), pulls_in_a_row_ratio (the median of our
pulls 2 to N / warm zstd), peer_ratio (peer time / our time), peak_rss_mb and the targets.

Generated files are kept in --data (default build/bench-decode-data) and reused. --smoke runs
the same steps on 1/500 of each pull's rows, one round of two pulls, in seconds.
"""

import argparse
import json
import os
import pathlib
import random
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support import checkout  # noqa: E402

ROOT = pathlib.Path(checkout.ROOT)

import zstandard  # noqa: E402

from testing import proto_gen  # noqa: E402
from testing.prices import price_f64  # noqa: E402

pb = proto_gen.load("response_pb2")

CHUNK_PAYLOAD = 1 << 20
MIB = 1024 * 1024
DISTINCT_CHUNKS = 24

# ---- a hand encoder, checked against the generated messages below ----------------------------


def varint(n):
    n &= 0xFFFFFFFFFFFFFFFF
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def ld(tag, data):
    return tag + varint(len(data)) + data


def cell_number(n):
    return ld(b"\x0a", b"\x10" + varint(n))


def cell_price(value, ptype):
    inner = (b"\x08" + varint(value) if value else b"") + (b"\x10" + varint(ptype) if ptype else b"")
    return ld(b"\x0a", ld(b"\x1a", inner))


def cell_text(s):
    return ld(b"\x0a", ld(b"\x0a", s.encode()))


# ---- the pulls -------------------------------------------------------------------------------

GREEKS = ["implied_volatility", "delta", "gamma", "theta", "vega", "rho", "iv_error", "vanna",
          "charm", "vomma", "veta", "speed", "zomma", "color", "ultima", "d1", "d2", "dual_delta",
          "dual_gamma", "epsilon", "lambda", "vera"]


EXPIRATIONS = [20240315, 20240322, 20240328, 20240405, 20240412, 20240419, 20240517, 20240621,
               20240920, 20241220]


def contract(rng, i):
    return [cell_number(EXPIRATIONS[i // 5000 % len(EXPIRATIONS)]), cell_price(rng.randrange(100, 900) * 5000, 7),
            cell_text("C" if i % 2 else "P")]


def greeks_all_row(rng, i):
    ms = 34_200_000 + (i * 60_000) % 23_400_000
    bid = rng.randrange(5, 50_000)
    cells = [cell_number(ms), cell_price(bid, 8), cell_price(bid + rng.randrange(1, 200), 8)]
    cells += [cell_price(rng.randrange(-3_000_000, 3_000_000), 6) for _ in GREEKS]
    cells += [cell_number(ms), cell_price(rng.randrange(40_000, 60_000), 8), cell_number(20240315)]
    return cells + contract(rng, i)


def ohlc_row(rng, i):
    o = rng.randrange(5, 50_000)
    cells = [cell_number(34_200_000 + (i * 60_000) % 23_400_000)]
    cells += [cell_price(o + rng.randrange(-50, 50), 8) for _ in range(4)]
    cells += [cell_number(rng.randrange(0, 5000)), cell_number(rng.randrange(0, 300)),
              cell_price(o, 8), cell_number(20240315)]
    return cells + contract(rng, i)


def trade_row(rng, i):
    cond = rng.choice([0, 0, 0, 12, 37, 115])
    return [cell_number(34_200_000 + i * 11 % 23_400_000), cell_number(i * 7 + 100_000_000),
            cell_number(cond), cell_number(rng.choice([255, 255, 0])), cell_number(255),
            cell_number(255), cell_number(rng.choice([0, 0, 1, 95])),
            cell_number(rng.choice([100, 100, 1, 50, 200, rng.randrange(1, 10000)])),
            cell_number(rng.choice([57, 65, 69, 73, 4])),
            cell_price(rng.randrange(17_000_000, 17_500_000), 8), cell_number(0), cell_number(0),
            cell_number(1), cell_number(0), cell_number(20240315)]


PULLS = {
    "greeks_all": ("option_history_greeks_all", 176_732,
                   ["ms_of_day", "bid", "ask"] + GREEKS
                   + ["underlying_timestamp", "underlying_price", "date", "expiration",
                      "strike", "right"], greeks_all_row),
    "ohlc": ("option_history_ohlc", 117_691,
             ["ms_of_day", "open", "high", "low", "close", "volume", "count", "vwap", "date",
              "expiration", "strike", "right"], ohlc_row),
    "trade": ("stock_history_trade", 2_000_000,
              ["ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3",
               "ext_condition4", "condition", "size", "exchange", "price", "condition_flags",
               "price_flags", "volume_type", "records_back", "date"], trade_row),
}


def generate(name, path):
    """Chunks of about CHUNK_PAYLOAD bytes of rows. Python encodes slowly, so a long pull
    repeats its first DISTINCT_CHUNKS chunks (every chunk is still a whole, realistic table)."""
    endpoint, total, headers, make_row = PULLS[name]
    rng = random.Random(name)
    head = b"".join(ld(b"\x0a", h.encode()) for h in headers)
    cctx = zstandard.ZstdCompressor(level=3)
    distinct = []  # (rows, record) of the first chunks

    def record(rows):
        payload = head + b"".join(rows)
        comp = cctx.compress(payload)
        rd = (ld(b"\x0a", comp) + ld(b"\x12", b"\x08\x01\x10\x03") + b"\x18"
              + varint(len(payload)))
        return rd

    with open(path, "wb") as out:
        i = k = 0
        while i < total:
            if len(distinct) < DISTINCT_CHUNKS:
                rows, size = [], len(head)
                while i + len(rows) < total and size < CHUNK_PAYLOAD:
                    row = ld(b"\x12", b"".join(make_row(rng, i + len(rows))))
                    rows.append(row)
                    size += len(row)
                rd = record(rows)
                distinct.append((rows, rd))
                if len(distinct) == 1:
                    check(rd, headers)
            else:
                rows, rd = distinct[k % DISTINCT_CHUNKS]
                if len(rows) > total - i:
                    rows = rows[:total - i]
                    rd = record(rows)
            out.write(struct.pack("<I", len(rd)) + rd)
            i += len(rows)
            k += 1


def check(rd_bytes, headers):
    """The first chunk of every pull must parse with the generated messages."""
    rd = pb.ResponseData.FromString(rd_bytes)
    assert rd.compression_description.algo == 1
    dt = pb.DataTable.FromString(zstandard.ZstdDecompressor().decompress(rd.compressed_data))
    assert list(dt.headers) == headers
    assert all(len(r.values) == len(headers) for r in dt.data_table)


def records(path):
    data = path.read_bytes()
    out, at = [], 0
    while at < len(data):
        (n,) = struct.unpack_from("<I", data, at)
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


# ---- the pure-Python peer --------------------------------------------------------------------

def peer_decode(recs):
    """Every cell of every chunk into per-column Python lists, prices scaled to floats."""
    dctx = zstandard.ZstdDecompressor()
    columns, rows = None, 0
    for raw in recs:
        rd = pb.ResponseData.FromString(raw)
        payload = (dctx.decompress(rd.compressed_data, max_output_size=4194304)
                   if rd.compression_description.algo == 1 else rd.compressed_data)
        dt = pb.DataTable.FromString(payload)
        if columns is None:
            columns = [[] for _ in dt.headers]
        appends = [c.append for c in columns]
        for row in dt.data_table:
            rows += 1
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
    return rows


# ---- the run ---------------------------------------------------------------------------------


def summary(line):
    return dict(kv.split("=", 1) for kv in line.split())


def run(cmd, cpu=None):
    """The summary line of `cmd`, run on processor `cpu` alone when given."""
    pin = None if cpu is None else (lambda: os.sched_setaffinity(0, {cpu}))
    res = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=pin)
    if res.returncode:
        sys.exit(f"{' '.join(cmd)} failed: {res.stderr.strip()}")
    return summary(res.stdout.strip().splitlines()[-1])


WARM_UP_S = 0.3


def warm_up(cpu):
    """Keeps processor `cpu` busy for WARM_UP_S seconds, untimed. A round runs ours first and
    the limit right after it, each round on the next processor: without this, ours always ran
    on a processor that had sat idle and the limit on one it had just kept busy. Rounds without
    it gave our first pulls a wider spread, the limit's unchanged (the bench README, "decode",
    "Prices straight into their rows")."""
    subprocess.run([sys.executable, "-c", "import time\nt = time.perf_counter()\n"
                    f"while time.perf_counter() - t < {WARM_UP_S}: pass"],
                   check=True, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))


def median(values):
    return statistics.median(values)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=checkout.BUILD)
    ap.add_argument("--data", default=str(ROOT / "build" / "bench-decode-data"))
    ap.add_argument("--repeat", type=int, default=5, help="rounds of ours and the limit in turn")
    ap.add_argument("--pulls", type=int, default=10, help="pulls in a row in one process")
    ap.add_argument("--only", choices=sorted(PULLS))
    ap.add_argument("--smoke", action="store_true", help="tiny pulls, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        args.repeat, args.pulls = 1, 2
        for name, (endpoint, total, headers, make_row) in PULLS.items():
            PULLS[name] = (endpoint, max(1, total // 500), headers, make_row)
    if args.repeat < 1 or args.pulls < 2:
        sys.exit("--repeat must be at least 1 and --pulls at least 2")
    tool = pathlib.Path(args.build) / "bench" / "velqor-decode"
    baseline = pathlib.Path(args.build) / "bench" / "decode"
    for exe in (tool, baseline):
        if not exe.exists():
            sys.exit(f"{exe} not built: cmake --build {args.build} --target {exe.name}")
    data = pathlib.Path(args.data)
    data.mkdir(parents=True, exist_ok=True)

    cpus = sorted(os.sched_getaffinity(0))
    results = {}
    for name, (endpoint, total, _, _) in PULLS.items():
        if args.only and name != args.only:
            continue
        path = data / f"{name}-{total}.rec"
        if not path.exists():
            t = time.perf_counter()
            generate(name, path.with_suffix(".tmp"))
            path.with_suffix(".tmp").rename(path)
            print(f"[{name}] generated {path} in {time.perf_counter() - t:.1f} s", flush=True)

        # Each round runs ours and then the limit on one processor, the next round on the next
        # one allowed: how fast a virtual machine's processor runs moves by half from one to the
        # next and from minute to minute, and a round's two runs, seconds apart on one
        # processor, share it, once the round has warmed it. The ratios are the medians of the
        # rounds' own ratios.
        rounds = []  # (ours, limit) summaries
        for i in range(args.repeat):
            cpu = cpus[i % len(cpus)]
            warm_up(cpu)
            ours = run([str(tool), endpoint, str(path), "--pulls", str(args.pulls)], cpu)
            assert int(ours["rows"]) == total, ours
            limit = run([str(baseline), "limit", str(path), ours["row_bytes"], str(total)], cpu)
            assert int(limit["rows"]) == total, limit
            rounds.append((ours, limit))
        recs = records(path)
        t = time.thread_time()
        peer_rows = peer_decode(recs)
        peer_s = time.thread_time() - t
        assert peer_rows == total
        del recs

        pulls = [[float(x) for x in o["pull_seconds"].split(",")] for o, _ in rounds]
        ours_s = median([p[0] for p in pulls])
        in_a_row_s = median([median(p[1:]) for p in pulls])
        zstd_s = median([float(lim["zstd_seconds"]) for _, lim in rounds])
        touch_s = median([float(lim["touch_seconds"]) for _, lim in rounds])
        populate_s = median([float(lim["populate_seconds"]) for _, lim in rounds])
        # A first pull is a fresh process's first pass: its limit is the limit's first pass.
        limit_s = median([float(lim["first_seconds"]) for _, lim in rounds])
        first_zstd_s = median([float(lim["first_zstd_seconds"]) for _, lim in rounds])
        first_touch_s = median([float(lim["first_touch_seconds"]) for _, lim in rounds])
        warm_limit_s = median([float(lim["seconds"]) for _, lim in rounds])

        def paired(ours_of, *limit_keys):
            """The median of the rounds' own ratios: ours over the sum of the limit's figures."""
            return median([ours_of(p) / sum(float(lim[k]) for k in limit_keys)
                           for p, (_, lim) in zip(pulls, rounds)])

        limit_ratio = paired(lambda p: p[0], "first_seconds")
        warm_limit_ratio = paired(lambda p: p[0], "seconds")
        zstd_ratio = paired(lambda p: p[0], "zstd_seconds")
        in_a_row_ratio = paired(lambda p: median(p[1:]), "zstd_seconds")
        # The stricter limit: the first pass's zstd with its pages faulted in as the decoder
        # faults them in.
        populate_limit_ratio = paired(lambda p: p[0], "first_zstd_seconds",
                                      "first_populate_seconds")
        ours = rounds[0][0]
        payload = int(ours["payload_bytes"])
        peak = max(float(o["peak_rss_mb"]) for o, _ in rounds)
        result_mb = float(ours["result_mb"])
        chunk_mb = int(ours["max_payload_bytes"]) / MIB
        budget = result_mb + 2 * chunk_mb + 16
        r = {
            "endpoint": endpoint, "rows": total, "chunks": int(ours["chunks"]),
            "compressed_mb": round(int(ours["bytes"]) / MIB, 2),
            "payload_mb": round(payload / MIB, 2), "rounds": args.repeat, "pulls": args.pulls,
            "ours_s": ours_s, "pulls_in_a_row_s": in_a_row_s, "zstd_s": zstd_s,
            "touch_s": touch_s, "populate_s": populate_s, "limit_s": limit_s,
            "first_zstd_s": first_zstd_s, "first_touch_s": first_touch_s,
            "warm_limit_s": warm_limit_s,
            "peer_s": round(peer_s, 3),
            "ours_rows_per_s": round(total / ours_s), "ours_mb_per_s": round(payload / 1e6 / ours_s, 1),
            "zstd_mb_per_s": round(payload / 1e6 / zstd_s, 1),
            "peer_rows_per_s": round(total / peer_s),
            "peer_ratio": round(peer_s / ours_s, 1), "zstd_ratio": round(zstd_ratio, 2),
            "limit_ratio": round(limit_ratio, 3),
            "warm_limit_ratio": round(warm_limit_ratio, 3),
            "populate_limit_ratio": round(populate_limit_ratio, 3),
            "touch_zstd_ratio": round(touch_s / zstd_s, 3),
            "pulls_in_a_row_ratio": round(in_a_row_ratio, 2),
            "peak_rss_mb": peak, "result_mb": result_mb,
            "memory_budget_mb": round(budget, 1),
            "rss_after_mb": float(rounds[-1][0]["rss_after_mb"]),
            "cached_mb": float(rounds[-1][0]["cached_mb"]),
            "cached_resident_mb": float(rounds[-1][0].get("cached_resident_mb", 0)),
            "targets_met": {"peer_ratio>=50": peer_s / ours_s >= 50,
                            "zstd_ratio<=2": zstd_ratio <= 2,
                            "limit_ratio<=1.3": limit_ratio <= 1.3,
                            "pulls_in_a_row_ratio<=2.2": in_a_row_ratio <= 2.2,
                            "peak_rss<=budget": peak <= budget},
        }
        results[name] = r
        print(f"[{name}] {endpoint}: {total} rows in {r['chunks']} chunks, "
              f"{r['compressed_mb']} MiB compressed, {r['payload_mb']} MiB payload; medians of "
              f"{args.repeat} rounds")
        print(f"  ours  {ours_s * 1e3:9.1f} ms  {r['ours_rows_per_s'] / 1e6:7.2f} M rows/s  "
              f"{r['ours_mb_per_s']:8.1f} MB/s  peak RSS {peak:.1f} MiB "
              f"(result {result_mb:.1f} MiB, budget {budget:.1f} MiB)")
        print(f"  ours, pulls 2 to {args.pulls} in a row  {in_a_row_s * 1e3:9.1f} ms; after the "
              f"last one {r['rss_after_mb']:.1f} MiB resident, {r['cached_resident_mb']:.1f} MiB "
              f"of it freed rows kept for the next pull ({r['cached_mb']:.1f} MiB mapped)")
        print(f"  zstd  {zstd_s * 1e3:9.1f} ms  {r['zstd_mb_per_s']:8.1f} MB/s")
        print(f"  first touch of the rows {touch_s * 1e3:9.1f} ms by writes "
              f"({populate_s * 1e3:.1f} ms populated); warm limit {warm_limit_s * 1e3:.1f} ms")
        print(f"  the limit's first pass: zstd {first_zstd_s * 1e3:.1f} ms, first touch "
              f"{first_touch_s * 1e3:.1f} ms; limit {limit_s * 1e3:.1f} ms")
        print(f"  peer  {peer_s * 1e3:9.1f} ms  {r['peer_rows_per_s'] / 1e6:7.2f} M rows/s")
        print(f"  ours/limit {r['limit_ratio']}x (target <= 1.3; {r['warm_limit_ratio']}x of the "
              f"warm limit)   ours/zstd {r['zstd_ratio']}x "
              f"(target <= 2)   pulls in a row/zstd {r['pulls_in_a_row_ratio']}x (target <= 2.2)   "
              f"peer/ours {r['peer_ratio']}x (target >= 50)", flush=True)
    print(json.dumps(results, sort_keys=True))


if __name__ == "__main__":
    main()
