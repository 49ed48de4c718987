"""The flat-file formats in plain Python, written apart from the library's: frames of the socket
protocol, a blob builder (seeded synthetic rows for every served dataset), a reader of blobs
(struct and a nibble loop) that serves as the tests' oracle and as the benchmark's peer, and the
peer's CSV and JSON Lines writers (Python's csv and json).

Blob: fmt_count (i32), one wire code (i32) per column, index length and data length (i64), the
INDEX records (u16 entry length, the entry, 4 unused bytes, block start and end as i64) and the
DATA section of FIT blocks; big-endian throughout. An entry is root length (u8) and root, then
for options expiration (i32), right (C or P), strike (i32, thousandths) and for all the trading
date (i32). A block holds one FIT row per line; the first row of a block is absolute, later rows
are differences to the row before.

    python -m testing.flatfile_wire synth OUT SEC REQ SEED [CONTRACTS ROWS]
    python -m testing.flatfile_wire rows BLOB SEC                -> JSON list of row dicts
    python -m testing.flatfile_wire check BLOB SEC FORMAT OUTPUT -> {"ok": bool, "detail": str}
"""

import csv
import datetime
import json
import random
import struct
import sys

from testing import strelq_wire as sw

# Message codes.
CREDENTIALS, SESSION_TOKEN, METADATA, CONNECTED, CLIENT_INFO = 0, 1, 3, 4, 5
KEEPALIVE, REJECTED, DISCONNECTED, FLAT_FILE, FLAT_FILE_END = 100, 101, 102, 217, 218
MAX_PAYLOAD = 0x4000000
LOGIN_ID = 0xFFFFFFFFFFFFFFFF

OPTION, STOCK, INDEX = 0, 1, 2
SEC_TYPES = {"OPTION": OPTION, "STOCK": STOCK, "INDEX": INDEX}
REQ_CODES = {"EOD": 1, "QUOTE": 101, "OPEN_INTEREST": 103, "OHLC": 104, "TRADE": 201,
             "TRADE_QUOTE": 207}

# Wire code -> column name; every other code is "unknown_<code>".
COLUMN_NAMES = {
    0: "date", 1: "ms_of_day", 2: "correction", 4: "price_type", 5: "ms_of_day2",
    101: "bid_size", 102: "bid_exchange", 103: "bid", 104: "bid_condition", 105: "ask_size",
    106: "ask_exchange", 107: "ask", 108: "ask_condition", 111: "midpoint", 112: "vwap",
    113: "qwap", 114: "wap", 121: "open_interest", 131: "sequence", 132: "size",
    133: "condition", 134: "price", 135: "exchange", 136: "condition_flags",
    137: "price_flags", 138: "volume_type", 139: "records_back", 141: "volume", 142: "count",
    191: "open", 192: "high", 193: "low", 194: "close", 195: "net_change", 201: "implied_vol",
    202: "bid_implied_vol", 203: "ask_implied_vol", 204: "underlying_price", 205: "iv_error",
    241: "ext_condition1", 242: "ext_condition2", 243: "ext_condition3", 244: "ext_condition4",
}
PRICE_CODES = {103, 107, 111, 112, 113, 114, 134, 191, 192, 193, 194, 195, 201, 202, 203, 204,
               205}
PRICE_TYPE = 4


def column_name(code):
    return COLUMN_NAMES.get(code, "unknown_%d" % code)


# ---------------------------------------------------------------------------------------------
# Frames


def frame(code, request_id, payload=b""):
    payload = bytes(payload)
    return struct.pack(">IHQ", len(payload), code, request_id & 0xFFFFFFFFFFFFFFFF) + payload


def request_fields(text):
    """The fields of a request text: MSG_CODE=217&id=7&start_date=...&REQ=1&SEC=OPTION&..."""
    return dict(part.split("=", 1) for part in text.split("&") if "=" in part)


# ---------------------------------------------------------------------------------------------
# Blobs


def _nibbles(values):
    """One FIT row as hex nibbles (0xB separates, 0xE marks negative, 0xD ends), padded to
    whole bytes: bytes.fromhex turns the text into the row."""
    text = "b".join(("e%d" % -v) if v < 0 else "%d" % v for v in values) + "d"
    return text + "0" if len(text) % 2 else text


def fit_block(rows, empty_every=0, trim=True):
    """The FIT block of `rows` (lists of i32): the first absolute, later ones as differences,
    unchanged trailing fields dropped when `trim`; an empty (0xCE) row after every
    `empty_every` rows."""
    out = []
    prev = None
    for i, row in enumerate(rows):
        if prev is None:
            vals = list(row)
        else:
            vals = [sw.wrap32(a - b) for a, b in zip(row, prev)]
            if trim:
                while len(vals) > 1 and vals[-1] == 0:
                    vals.pop()
        out.append(_nibbles(vals))
        prev = row
        if empty_every and (i + 1) % empty_every == 0:
            out.append("ced0")
    return bytes.fromhex("".join(out))


def index_entry(sec_type, root, date, expiration=None, right=None, strike=None):
    r = root.encode()
    body = bytes((len(r),)) + r
    if sec_type == OPTION:
        body += struct.pack(">i", expiration) + right.encode() + struct.pack(">i", strike)
    body += struct.pack(">i", date)
    return body


def assemble_blob(codes, records, sec_type, blocks=None):
    """A blob of the columns `codes` and `records`: (entry dict, block bytes) in index order.
    Entry dicts hold root, date and for options expiration, right, strike."""
    index = bytearray()
    data = bytearray()
    for entry, block in records:
        e = index_entry(sec_type, entry["root"], entry.get("date", 20240102),
                        entry.get("expiration"), entry.get("right"), entry.get("strike"))
        start = len(data)
        data += block
        index += struct.pack(">H", len(e)) + e + b"\0\0\0\0" + struct.pack(">qq", start, len(data))
    head = struct.pack(">i", len(codes)) + b"".join(struct.pack(">i", c) for c in codes)
    return head + struct.pack(">qq", len(index), len(data)) + bytes(index) + bytes(data)


def build_blob(codes, records, sec_type, empty_every=0):
    """As assemble_blob, with rows (lists of i32) instead of block bytes."""
    return assemble_blob(codes, [(e, fit_block(rows, empty_every)) for e, rows in records],
                         sec_type)


# Columns of the synthetic datasets, by (security type, request type).
LAYOUTS = {
    ("OPTION", "EOD"): [1, 5, 191, 192, 193, 194, 141, 142, 101, 102, 103, 104, 105, 106, 107,
                        108, 4, 0],
    ("STOCK", "EOD"): [1, 5, 191, 192, 193, 194, 141, 142, 101, 102, 103, 104, 105, 106, 107,
                       108, 4, 0],
    ("OPTION", "OPEN_INTEREST"): [1, 121, 0],
    ("OPTION", "TRADE_QUOTE"): [1, 131, 241, 242, 243, 244, 133, 132, 135, 134, 136, 137, 5, 101,
                                102, 103, 104, 105, 106, 107, 108, 4, 0],
    ("STOCK", "TRADE_QUOTE"): [1, 131, 241, 242, 243, 244, 133, 132, 135, 134, 136, 137, 5, 101,
                               102, 103, 104, 105, 106, 107, 108, 4, 0],
}
ROOTS = ["AAPL", "SPY", "QQQ", "MSFT", "IWM", "TSLA", "NVDA", "AMZN", "SPXW", "META"]


def synthetic_records(sec, req, seed, contracts=4, rows=50, date=20240102):
    """Seeded rows of a served dataset: (entry, rows) per contract, prices with price type 8."""
    rng = random.Random(seed)
    codes = LAYOUTS[(sec, req)]
    records = []
    for c in range(contracts):
        root = ROOTS[c % len(ROOTS)]
        entry = {"root": root, "date": date}
        if sec == "OPTION":
            day = datetime.date(2024, 1, 19) + datetime.timedelta(days=7 * (c // 20))
            entry.update(expiration=int(day.strftime("%Y%m%d")), right="CP"[c % 2],
                         strike=(400 + 5 * c) * 1000)
        base = rng.randint(1000, 50000)
        ms = 34_200_000 + rng.randint(0, 1000)
        seq = rng.randint(0, 1 << 20)
        block = []
        for _ in range(rows):
            ms += rng.randint(0, 2000)
            seq += 1
            base = max(1, base + rng.randint(-25, 25))
            row = []
            for code in codes:
                if code == 1 or code == 5:
                    row.append(ms)
                elif code == 0:
                    row.append(date)
                elif code == PRICE_TYPE:
                    row.append(8)
                elif code == 131:
                    row.append(seq)
                elif code in PRICE_CODES:
                    row.append(base + rng.randint(0, 10))
                elif code in (241, 242, 243, 244):
                    row.append(rng.choice((0, 0, 0, 1, 95, 115)))
                elif code in (102, 106, 135):
                    row.append(rng.randint(1, 70))
                elif code in (141, 121):
                    row.append(rng.randint(0, 2_000_000))
                else:
                    row.append(rng.randint(0, 500))
            block.append(row)
        records.append((entry, block))
    return codes, records


def synthetic_blob(sec, req, seed, contracts=4, rows=50, date=20240102):
    codes, records = synthetic_records(sec, req, seed, contracts, rows, date)
    return build_blob(codes, records, SEC_TYPES[sec], empty_every=17)


# ---------------------------------------------------------------------------------------------
# Reading


class BlobError(ValueError):
    pass


def read_blob(data, sec_type):
    """(header codes, [(entry, rows)]) of a blob; BlobError when it is malformed."""
    if len(data) < 4:
        raise BlobError("short read")
    (count,) = struct.unpack_from(">i", data, 0)
    if not 0 <= count <= 4096:
        raise BlobError("fmt_count %d out of plausible range" % count)
    codes = list(struct.unpack_from(">%di" % count, data, 4))
    index_len, data_len = struct.unpack_from(">qq", data, 4 + 4 * count)
    start = 20 + 4 * count
    index = data[start:start + index_len]
    body = data[start + index_len:start + index_len + data_len]
    if len(index) != index_len or len(body) != data_len:
        raise BlobError("blob truncated")
    out = []
    pos = 0
    while pos < len(index):
        (length,) = struct.unpack_from(">H", index, pos)
        entry_bytes = index[pos + 2:pos + 2 + length]
        rl = entry_bytes[0]
        entry = {"root": entry_bytes[1:1 + rl].decode("utf-8")}
        if sec_type == OPTION:
            exp, right, strike = struct.unpack_from(">icI", entry_bytes, 1 + rl)
            entry.update(expiration=exp, right=right.decode(), strike=sw.wrap32(strike))
        pos += 2 + length + 4
        block_start, block_end = struct.unpack_from(">qq", index, pos)
        pos += 16
        if block_end > data_len or block_end < block_start:
            raise BlobError("block bounds")
        out.append((entry, read_block(body[block_start:block_end], len(codes))))
    return codes, out


def read_block(block, width):
    reader = sw.FitReader(block)
    rows = []
    prev = None
    while reader.pos < len(block):
        n, values = reader.read(width)
        if not reader.complete:
            raise BlobError("FIT block truncated mid-row")
        if n > width:
            raise BlobError("FIT row wider than header column count")
        if n == 0 or reader.skip_row:
            continue
        if prev is not None:
            values = [sw.wrap32(values[i] + prev[i]) if i < n else prev[i] for i in range(width)]
        rows.append(values)
        prev = values
    return rows


def price(raw, ptype):
    if not 0 <= ptype <= 19:
        raise BlobError("flatfile price_type %d outside valid range [0, 19]" % ptype)
    return sw.price(raw, ptype)


def rows_of(data, sec_type):
    """The rows as the Python row list's to_list gives them: dicts of symbol, expiration,
    strike, right, then one key per output column (a later column of a name wins)."""
    codes, records = read_blob(data, sec_type)
    pt = codes.index(PRICE_TYPE) if PRICE_TYPE in codes else None
    positions = [i for i in range(len(codes)) if i != pt]
    out = []
    for entry, rows in records:
        option = sec_type == OPTION
        for row in rows:
            d = {"symbol": entry["root"],
                 "expiration": entry["expiration"] if option else None,
                 "strike": entry["strike"] / 1000.0 if option else None,
                 "right": entry["right"] if option else None}
            for p in positions:
                code = codes[p]
                if pt is not None and code in PRICE_CODES:
                    d[column_name(code)] = price(row[p], row[pt])
                else:
                    d[column_name(code)] = row[p]
            out.append(d)
    return out


# ---------------------------------------------------------------------------------------------
# The peer's writers and the checks of our outputs


def write_csv(rows, path, sec_type):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        if not rows:
            return
        keys = list(rows[0].keys())
        if sec_type != OPTION:
            keys = [k for k in keys if k not in ("expiration", "strike", "right")]
        w.writerow(keys)
        for r in rows:
            w.writerow([r[k] for k in keys])


def write_jsonl(rows, path, sec_type):
    drop = () if sec_type == OPTION else ("expiration", "strike", "right")
    with open(path, "w") as f:
        for r in rows:
            f.write(json.dumps({k: v for k, v in r.items() if k not in drop}, sort_keys=True,
                               separators=(",", ":")))
            f.write("\n")


def _typed(expected, text):
    """A CSV cell read back as the type of the oracle's value."""
    if isinstance(expected, bool) or expected is None:
        return text
    if isinstance(expected, int):
        return int(text)
    if isinstance(expected, float):
        return float(text)
    return text


def parse_output(fmt, text, sec_type, like):
    """Our output file read back by Python's own readers, as row dicts."""
    drop = () if sec_type == OPTION else ("expiration", "strike", "right")
    expected_keys = [k for k in (like[0].keys() if like else []) if k not in drop]
    if fmt == "csv":
        reader = csv.reader(text.splitlines(keepends=True))
        table = list(reader)
        if not table:
            return []
        header = table[0]
        rows = []
        for i, cells in enumerate(table[1:]):
            ref = like[i] if i < len(like) else {}
            d = {}
            for k, v in zip(header, cells):
                d[k] = _typed(ref.get(k), v)
            rows.append(d)
        return rows
    if fmt == "jsonl":
        return [json.loads(line) for line in text.splitlines()]
    if fmt == "json":
        return json.loads(text)
    raise ValueError("format %s" % fmt)


def check_output(blob, sec_type, fmt, text):
    """Whether our output of `blob` in `fmt` reads back as the oracle's rows."""
    like = rows_of(blob, sec_type)
    drop = () if sec_type == OPTION else ("expiration", "strike", "right")
    expected = [{k: v for k, v in r.items() if k not in drop} for r in like]
    got = parse_output(fmt, text, sec_type, like)
    if got != expected:
        for i, (a, b) in enumerate(zip(got, expected)):
            if a != b:
                return False, "row %d: got %r, expected %r" % (i, a, b)
        return False, "got %d rows, expected %d" % (len(got), len(expected))
    return True, "%d rows" % len(expected)


def main(argv):
    if len(argv) >= 6 and argv[1] == "synth":
        contracts = int(argv[6]) if len(argv) > 6 else 4
        rows = int(argv[7]) if len(argv) > 7 else 50
        with open(argv[2], "wb") as f:
            f.write(synthetic_blob(argv[3], argv[4], int(argv[5]), contracts, rows))
        return
    if len(argv) == 4 and argv[1] == "rows":
        with open(argv[2], "rb") as f:
            print(json.dumps(rows_of(f.read(), SEC_TYPES[argv[3]])))
        return
    if len(argv) == 6 and argv[1] == "check":
        with open(argv[2], "rb") as f:
            blob = f.read()
        with open(argv[5], encoding="utf-8", newline="") as f:
            text = f.read()
        ok, detail = check_output(blob, SEC_TYPES[argv[3]], argv[4], text)
        print(json.dumps({"ok": ok, "detail": detail}))
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
