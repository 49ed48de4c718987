"""decode_response_bytes for the 52 endpoints of typed lists: dispatch, chunk joining, the error
texts per failing step, and the argument forms."""

import random

import pytest
import zstandard

import velqor
from testing import decode_crosscheck as cc
from testing import proto_gen
from ticks_support import ENDPOINTS, LIST_ENDPOINTS, chunk, fields, parse_chunk, snake

pb = proto_gen.load("response_pb2")
PREFIX = "decode_response_bytes: "
CASES = {}


def plain_case(cls_name):
    if cls_name not in CASES:
        CASES[cls_name] = cc.build_case(snake(cls_name), "plain")
    return CASES[cls_name]


def with_root(record, root):
    """The record with a "root" column added, every row naming `root`."""
    message, table = parse_chunk(record)
    table.headers.append("root")
    for row in table.data_table:
        row.values.add().text = root
    payload = table.SerializeToString()
    message.compressed_data = payload
    message.ClearField("compression_description")
    message.original_size = len(payload)
    return message.SerializeToString()


@pytest.mark.parametrize("endpoint,cls_name",
                         [(e, c) for c, names in ENDPOINTS.items() for e in names])
def test_every_endpoint_gives_its_typed_list(endpoint, cls_name):
    case, records = plain_case(cls_name)
    columns = [f.column for f in fields(cls_name)]
    if cls_name != "OptionContract":
        records = [with_root(r, "SPY") for r in records]
        columns = ["symbol"] + columns
    lst = velqor.decode_response_bytes(endpoint, records)
    assert type(lst) is getattr(velqor, cls_name + "List") and len(lst) == len(case["rows"])
    table = lst.to_arrow()
    assert table.column_names == columns
    if cls_name != "OptionContract":
        assert set(table.column("symbol").to_pylist()) == {"SPY"}
    empty = velqor.decode_response_bytes(endpoint, [])
    assert type(empty) is type(lst) and len(empty) == 0 and empty.to_arrow().num_columns == 0


@pytest.mark.parametrize("name", LIST_ENDPOINTS + ["Stock_history_trade", " stock_history_trade",
                                                   "stock_history_trade ", "", "trade"])
def test_unknown_names_are_refused_before_any_chunk(name):
    for chunks in ([], [b"\xff\xff"], [chunk(["price"], [[1]])]):
        with pytest.raises(ValueError) as e:
            velqor.decode_response_bytes(name, chunks)
        assert str(e.value) == f"{PREFIX}unknown endpoint `{name}`"


def trade_rows(start, n):
    return [[34_200_000 + start + i, (10_000 + i, 8), 20240102] for i in range(n)]


HEADERS = ["ms_of_day", "price", "date"]


def test_chunks_join_in_order():
    lst = velqor.decode_response_bytes("stock_history_trade", [
        chunk(HEADERS, trade_rows(0, 10)), chunk(HEADERS, []), chunk(HEADERS, trade_rows(10, 5),
                                                                       zstd=True)])
    assert [t.ms_of_day - 34_200_000 for t in lst] == list(range(15))
    # A chunk without headers is read under the first chunk's.
    lst = velqor.decode_response_bytes("stock_history_trade", [
        chunk(HEADERS, trade_rows(0, 2)), chunk([], trade_rows(2, 3))])
    assert [t.ms_of_day - 34_200_000 for t in lst] == list(range(5))
    # An empty first header list is replaced by the next chunk's, without drift.
    lst = velqor.decode_response_bytes("stock_history_trade", [
        chunk([], []), chunk(HEADERS, trade_rows(0, 2))])
    assert len(lst) == 2 and lst.to_arrow().column_names == HEADERS


def test_bytes_like_chunks():
    record = chunk(HEADERS, trade_rows(0, 4))
    want = velqor.decode_response_bytes("stock_history_trade", [record]).to_arrow()
    for form in (bytearray(record), list(record), tuple(record)):
        got = velqor.decode_response_bytes(endpoint="stock_history_trade", chunks=(form,))
        assert got.to_arrow().equals(want)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def test_argument_errors():
    record = chunk(HEADERS, trade_rows(0, 1))
    for chunks, text in (("abc", "str"), ([record, "abc"], "str"), (None, "'None' is not an "
                                                                           "instance of"),
                         ([5], "'int' object is not an instance of 'Sequence'"),
                         ([[0, 256]], "integers 0-255"), ([[-1]], "integers 0-255"),
                         ({record}, "'set' object is not an instance of 'Sequence'")):
        with pytest.raises(TypeError, match=text) as e:
            velqor.decode_response_bytes("stock_history_trade", chunks)
        assert notes(e) == ["while processing 'chunks'"], chunks
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'") as e:
        velqor.decode_response_bytes(5, [])
    assert notes(e) == ["while processing 'endpoint'"]
    with pytest.raises(TypeError, match=r"^decode_response_bytes\(\) missing 1 required "
                                        r"positional argument: 'chunks'$"):
        velqor.decode_response_bytes("stock_history_trade")


def test_chunk_errors_name_their_step_and_index():
    good = chunk(HEADERS, trade_rows(0, 1))
    with pytest.raises(ValueError) as e:
        velqor.decode_response_bytes("stock_history_trade", [good, b"\x0a\xff"])
    assert str(e.value).startswith(f"{PREFIX}chunk 1 is not a valid proto::ResponseData: ")
    with pytest.raises(RuntimeError) as e:
        velqor.decode_response_bytes("stock_history_trade", [
            good, chunk(["price", "ms_of_day", "date"], trade_rows(0, 1))])
    assert str(e.value) == (f"{PREFIX}chunk 1 header drift: first [ms_of_day,price,date] != "
                            "chunk [price,ms_of_day,date]")
    message = pb.ResponseData()
    message.ParseFromString(good)
    message.compression_description.algo = 7
    with pytest.raises(RuntimeError) as e:
        velqor.decode_response_bytes("stock_history_trade", [message.SerializeToString()])
    assert str(e.value).startswith(f"{PREFIX}chunk 0 decode failed: decompression failed")
    assert "unknown algorithm: 7" in str(e.value)
    with pytest.raises(RuntimeError) as e:
        velqor.decode_response_bytes("stock_history_trade", [chunk(["price"], [[(1, 8)]])])
    assert str(e.value).startswith("required column `ms_of_day` missing")
    # A table without rows needs none of the required columns.
    assert len(velqor.decode_response_bytes("stock_history_trade", [chunk(["price"], [])])) == 0


def exact_payload_chunk(size, declared):
    """A zstd chunk whose table is exactly `size` bytes, declared as `declared` bytes."""
    pad = size - 64
    while True:
        table = pb.DataTable()
        table.headers.extend(HEADERS + ["padding"])
        values = table.data_table.add().values
        values.add().number = 34_200_000
        values.add().price.value = 1
        values.add().number = 20240102
        values.add().text = "x" * pad
        payload = table.SerializeToString()
        if len(payload) == size:
            break
        pad += size - len(payload)
    message = pb.ResponseData()
    message.compressed_data = zstandard.ZstdCompressor().compress(payload)
    message.compression_description.algo = 1
    message.original_size = declared
    return message.SerializeToString()


def test_the_four_mebibyte_payload_limit():
    limit = 4_194_304
    assert len(velqor.decode_response_bytes(
        "stock_history_trade", [exact_payload_chunk(limit, limit)])) == 1
    with pytest.raises(RuntimeError) as e:
        velqor.decode_response_bytes("stock_history_trade",
                                     [exact_payload_chunk(limit, limit + 1)])
    assert str(e.value).startswith(f"{PREFIX}chunk 0 decode failed: ")
    assert "4194305" in str(e.value) and "4194304" in str(e.value)
    with pytest.raises(RuntimeError):
        velqor.decode_response_bytes("stock_history_trade", [chunk(
            HEADERS + ["padding"], [[1, 1, 20240102, "x" * limit]])])


def test_mutated_or_cut_chunks_raise_only_value_or_runtime_errors():
    rng = random.Random(7)
    case, records = cc.build_case("quote", "alias")
    outcomes = set()
    for _ in range(1500):
        chunks = [bytearray(r) for r in records]
        k = rng.randrange(len(chunks))
        c = chunks[k]
        action = rng.randrange(3)
        if action == 0:
            for _ in range(rng.randrange(1, 4)):
                c[rng.randrange(len(c))] = rng.randrange(256)
        elif action == 1:
            del c[rng.randrange(len(c)):]
        else:
            chunks[k] = c[:rng.randrange(len(c))] + bytes(rng.randrange(256) for _ in range(8))
        try:
            velqor.decode_response_bytes("option_history_quote", chunks)
            outcomes.add("ok")
        except (ValueError, RuntimeError) as e:
            outcomes.add(type(e).__name__)
    assert {"ValueError", "RuntimeError"} <= outcomes
