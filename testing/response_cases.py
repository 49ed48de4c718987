"""Writes encoded response messages and what the generated Python messages read from them.

Usage: python -m testing.response_cases OUT_DIR [--small]

--small leaves out the large tables (fuzz seeds need only small inputs).

For each case NAME it writes NAME.bin (the encoded bytes) and NAME.json (the fields as the
generated Python messages parse them back from those very bytes). The C++ tests decode the .bin
files with our reader and compare every field, so the expectations come from an implementation
we did not write. Some cases concatenate encodings or add hand-made unknown fields to exercise
the merge rules; the expectation is still whatever the Python parser makes of the bytes.

Kinds:
  table     NAME.bin is a DataTable payload.
  response  NAME.bin is a ResponseData message; the JSON also holds the table its payload
            decodes to (after zstd when compressed).
"""

import json
import pathlib
import random
import sys

import zstandard

from testing import proto_gen
from testing.pbwire import delimited, key, varint

pb = proto_gen.load("response_pb2")


def describe_cell(v):
    kind = v.WhichOneof("data_type")
    if kind is None:
        return ["Unset"]
    if kind == "text":
        return ["Text", v.text]
    if kind == "number":
        return ["Number", v.number]
    if kind == "price":
        return ["Price", v.price.value, v.price.type]
    if kind == "timestamp":
        return ["Timestamp", v.timestamp.epoch_ms, v.timestamp.zone]
    return ["Null", v.null]


def describe_table(raw):
    t = pb.DataTable()
    t.ParseFromString(raw)
    return {
        "headers": list(t.headers),
        "rows": [[describe_cell(v) for v in row.values] for row in t.data_table],
    }


def describe_response(raw):
    r = pb.ResponseData()
    r.ParseFromString(raw)
    out = {
        "payload_size": len(r.compressed_data),
        "has_compression": r.HasField("compression_description"),
        "algo": r.compression_description.algo,
        "level": r.compression_description.level,
        "original_size": r.original_size,
    }
    payload = r.compressed_data
    if out["algo"] == 1:
        payload = zstandard.ZstdDecompressor().decompress(payload)
    out["table"] = describe_table(payload)
    return out


def cell(**kw):
    v = pb.DataValue()
    if "price" in kw:
        v.price.value, v.price.type = kw["price"]
    elif "timestamp" in kw:
        v.timestamp.epoch_ms, v.timestamp.zone = kw["timestamp"]
    elif "unset" not in kw:
        (name, value), = kw.items()
        setattr(v, name, value)
    return v


def table(headers, rows):
    t = pb.DataTable()
    t.headers.extend(headers)
    for r in rows:
        t.data_table.add().values.extend(r)
    return t


def random_cell(rng):
    choice = rng.randrange(7)
    if choice == 0:
        return cell(text=rng.choice(["SPY", "", "AAPL", "Ünïcødé", "日本語", "😀 emoji", "a\x00b"]))
    if choice == 1:
        return cell(number=rng.choice([0, 1, -1, 127, 128, 2**31, -2**31 - 1, 2**63 - 1, -2**63,
                                      rng.randrange(-2**40, 2**40)]))
    if choice == 2:
        return cell(price=(rng.randrange(-2**31, 2**31), rng.randrange(-3, 25)))
    if choice == 3:
        return cell(timestamp=(rng.randrange(-2**45, 2**45), rng.randrange(-5, 600)))
    if choice == 4:
        return cell(null=rng.randrange(-2**31, 2**31))
    if choice == 5:
        return cell(unset=True)
    return cell(number=rng.randrange(0, 100))


def trade_like_rows(rng, n):
    rows = []
    ms = 34_200_000
    for i in range(n):
        ms += rng.randrange(0, 50)
        rows.append([
            cell(number=ms),
            cell(number=rng.randrange(0, 80)),
            cell(number=rng.randrange(1, 5000)),
            cell(price=(rng.randrange(100_000, 600_000), 8)),
            cell(number=rng.randrange(0, 60)),
            cell(timestamp=(1_700_000_000_000 + i * 37, 1)),
            cell(text="SPY"),
            cell(number=20240105),
        ])
    return rows


def table_cases(rng, small):
    cases = {}
    all_kinds = table(["text", "number", "price", "timestamp", "null", "unset"], [[
        cell(text="hello"), cell(number=-9_223_372_036_854_775_808), cell(price=(-2_147_483_648, 19)),
        cell(timestamp=(-62_135_596_800_000, -7)), cell(null=-1), cell(unset=True)]])
    cases["all_kinds"] = all_kinds.SerializeToString()
    cases["empty"] = b""
    cases["headers_only"] = table(["ms_of_day", "bid", "ásk", "価格"], []).SerializeToString()
    cases["ragged_rows"] = table(["a", "b", "c"], [
        [], [cell(number=1)], [cell(number=1), cell(number=2), cell(number=3), cell(number=4)],
    ]).SerializeToString()
    cases["random_mixed"] = table(
        [f"col{i}" for i in range(9)],
        [[random_cell(rng) for _ in range(rng.randrange(0, 10))] for _ in range(2000)],
    ).SerializeToString()
    cases["big_trades"] = table(
        ["ms_of_day", "sequence", "size", "price", "condition", "timestamp", "root", "date"],
        trade_like_rows(rng, 100 if small else 40_000)).SerializeToString()

    # Merges: the same message encoded twice in a row reads as one merged message.
    first = table(["a"], [[cell(number=1)]]).SerializeToString()
    second = table(["b", "c"], [[cell(text="x")], []]).SerializeToString()
    cases["concatenated_tables_append"] = first + second

    def row_of(*values):
        body = b"".join(delimited(1, v) for v in values)
        return delimited(2, body)

    cases["oneof_last_member_wins"] = row_of(
        cell(number=5).SerializeToString() + cell(text="now text").SerializeToString(),
        cell(text="t").SerializeToString() + cell(number=-7).SerializeToString(),
        cell(price=(5, 0)).SerializeToString() + cell(null=3).SerializeToString(),
        cell(null=9).SerializeToString() + cell(timestamp=(12, 3)).SerializeToString(),
        cell(text="a").SerializeToString() + cell(text="b").SerializeToString(),
    )
    price_value = delimited(3, key(1, 0) + varint(5))
    price_type = delimited(3, key(2, 0) + varint(8))
    ts_ms = delimited(4, key(1, 0) + varint(-1234))
    ts_zone = delimited(4, key(2, 0) + varint(77))
    cases["embedded_messages_merge"] = row_of(
        price_value + price_type,
        ts_ms + ts_zone,
        price_value + cell(number=1).SerializeToString() + price_type,  # no merge across kinds
        ts_zone + ts_ms + delimited(4, key(1, 0) + varint(99)),
    )
    # Random cells made of several members in a row, now and then with unknown fields among
    # them: the last member wins, prices and timestamps merge, unknown fields are skipped.
    extras = [b"", b"", b"", key(6, 0) + varint(rng.randrange(2**63)), delimited(9, b"\x01\x02"),
              key(7, 5) + b"\0\0\0\0", key(8, 3) + key(1, 0) + varint(3) + key(8, 4)]
    merged_rows = []
    for _ in range(500):
        values = b""
        for _ in range(rng.randrange(0, 8)):
            body = b"".join(rng.choice(extras) + random_cell(rng).SerializeToString()
                            for _ in range(rng.randrange(1, 4)))
            values += delimited(1, body + rng.choice(extras))
        merged_rows.append(delimited(2, values))
    cases["random_merged_cells"] = b"".join(merged_rows)
    # Unknown fields of every wire type (groups nested) are skipped at every level.
    unknown = (key(9, 0) + varint(300) + key(10, 1) + b"\x01" * 8 + key(11, 5) + b"\x02" * 4
               + delimited(12, b"junk") + key(13, 3) + key(14, 0) + varint(1)
               + key(15, 3) + key(16, 2) + varint(0) + key(15, 4) + key(13, 4))
    price = delimited(3, unknown + key(1, 0) + varint(-42) + unknown + key(2, 0) + varint(4))
    value = unknown + key(6, 0) + varint(1) + price + unknown
    row = delimited(1, value) + unknown + delimited(1, cell(text="ok").SerializeToString())
    cases["unknown_fields_skipped"] = (unknown + delimited(1, b"h1") + delimited(2, row)
                                       + unknown + delimited(1, b"h2"))
    # int32 fields keep the low 32 bits of a longer varint.
    cases["int32_low_bits"] = row_of(delimited(3, key(1, 0) + varint(2**32 + 5) + key(2, 0)
                                               + varint(-1)), key(5, 0) + varint(2**40 - 2))
    return cases


def response(payload, algo=None, level=0, original_size=0):
    r = pb.ResponseData(compressed_data=payload, original_size=original_size)
    if algo is not None:
        r.compression_description.algo = algo
        r.compression_description.level = level
    return r.SerializeToString()


def response_cases(tables):
    cases = {}
    big = tables["big_trades"]
    mixed = tables["random_mixed"]
    cases["plain_no_description"] = response(mixed, original_size=123)
    cases["plain_algo0"] = response(tables["all_kinds"], algo=0, level=9)
    cases["zstd_big"] = response(zstandard.ZstdCompressor(level=3).compress(big), algo=1, level=3,
                                 original_size=len(big))
    cases["zstd_mixed"] = response(zstandard.ZstdCompressor(level=19).compress(mixed), algo=1,
                                   level=19, original_size=len(mixed))
    cases["empty_message"] = b""
    # The last payload wins, the descriptions merge, the last size wins.
    z = zstandard.ZstdCompressor().compress(tables["all_kinds"])
    first = response(b"stale payload", algo=1, level=0, original_size=1)
    second = pb.ResponseData(compressed_data=z, original_size=len(tables["all_kinds"]))
    second.compression_description.level = 7  # algo 0 is not encoded: algo 1 stays
    cases["merged_response"] = first + second.SerializeToString()
    cases["unknown_fields_response"] = (key(7, 5) + b"abcd" + key(8, 3) + key(9, 3) + key(9, 4)
                                        + key(8, 4) + response(mixed))
    return cases


def main(out_dir, small=False):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20240105)
    tables = table_cases(rng, small)
    for name, raw in tables.items():
        (out / f"table_{name}.bin").write_bytes(raw)
        (out / f"table_{name}.json").write_text(
            json.dumps({"kind": "table", "table": describe_table(raw)}, ensure_ascii=False),
            encoding="utf-8")
    for name, raw in response_cases(tables).items():
        (out / f"response_{name}.bin").write_bytes(raw)
        (out / f"response_{name}.json").write_text(
            json.dumps({"kind": "response", **describe_response(raw)}, ensure_ascii=False),
            encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv[1], small="--small" in sys.argv[2:])
