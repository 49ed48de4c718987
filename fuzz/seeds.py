"""Seed inputs of the feed and flat-file fuzz targets, small valid answers built with the wire
encoders of testing/. Each seed is one control byte (see the target) and the server's bytes.

    python3 fuzz/seeds.py feed DIR
    python3 fuzz/seeds.py flatfile DIR
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from testing import flatfile_wire as fw  # noqa: E402
from testing import strelq_wire as w  # noqa: E402
from testing.strelq_fake import write_recording  # noqa: E402


def feed_session(enc):
    """A login with control frames before METADATA, contracts, ticks of every kind, answers,
    market signals and a reconnect with a second login."""
    out = bytearray()
    out += w.frame(w.CONNECTED) + w.frame(w.PING, b"\0") + w.frame(w.METADATA, b"FREE,PRO")
    out += w.contract_message(1, "AAPL", w.STOCK)
    out += w.contract_message(2, "SPY", w.OPTION, 20250117, True, 450000)
    out += w.contract_message(3, "SPX", w.INDEX)
    q = [34_200_000, 5, 1, 15025, 0, 9, 2, 15030, 0, 8, 20240102]
    out += enc.tick(w.QUOTE, 1, q)
    out += enc.tick(w.QUOTE, 1, [q[0] + 5] + q[1:], trim=True)
    out += enc.tick(w.TRADE, 2, [34_200_001, 1, 100, 0, 15025, 3, 8, 20240102])
    out += enc.tick(w.OPEN_INTEREST, 2, [34_200_002, 1200, 20240102])
    out += enc.tick(w.OHLCVC, 1, [34_200_003, 10, 12, 9, 11, 500, 20, 8, 20240102])
    out += enc.tick(w.MARKET_VALUE, 1, q)
    out += enc.tick(w.MARKET_VALUE, 3, [34_200_004, 1, 10, 0, 450000, 3, 8, 20240102], index=True)
    out += w.frame(w.QUOTE, w.EMPTY_ROW)
    out += w.req_response(1, 0) + w.req_response(2, 3) + w.req_response(9, 7)
    out += w.frame(w.ERROR, b"subscription limit") + w.frame(w.ERROR, b"\x01\x02")
    out += w.frame(w.START) + w.frame(w.STOP) + w.frame(w.RESTART) + w.frame(w.RECONNECTED)
    out += w.frame(99, b"odd") + w.frame(7, b"")
    out += w.disconnected(15)  # ServerRestarting: a reconnect
    out += w.frame(w.RESTART) + w.frame(w.METADATA, b"FREE")
    out += enc.tick(w.TRADE, 7, [1, 2, 3, 4, 5, 6, 8, 20240102])
    out += w.disconnected(6)  # permanent
    return bytes(out)


def feed(directory, recording):
    os.makedirs(directory, exist_ok=True)
    enc = w.DeltaEncoder()
    session = feed_session(enc)
    seeds = {"session": session, "rejected": w.frame(w.CONNECTED) + w.disconnected(0),
             "login_error": w.frame(w.ERROR, b"bad account") + w.frame(w.METADATA, b"x")}
    with open(recording, "rb") as f:
        rec = f.read()
    login = w.frame(w.METADATA, b"PRO")
    for i, start in enumerate(range(0, min(len(rec), 64 * 1024), 4096)):
        seeds["recording%02d" % i] = login + rec[start:start + 4096]
    n = 0
    for name, body in seeds.items():
        # Whole reads, byte-by-byte reads with interruptions and quiet slices, the
        # already-logged-in start, and frames that fail at their first stall, between them.
        for control in (0x00, 0x19, 0x23, 0x52) if name == "session" else (0x00, 0x0B):
            with open(os.path.join(directory, "%s-%02x" % (name, control)), "wb") as f:
                f.write(bytes((control,)) + body)
            n += 1
    return n


def flatfile(directory):
    os.makedirs(directory, exist_ok=True)
    n = 0

    def put(name, control, body):
        nonlocal n
        with open(os.path.join(directory, "%s-%02x" % (name, control)), "wb") as f:
            f.write(bytes((control,)) + body)
        n += 1

    sec_codes = {"OPTION": fw.OPTION, "STOCK": fw.STOCK}
    for i, (sec, req) in enumerate(sorted(fw.LAYOUTS)):
        blob = fw.synthetic_blob(sec, req, seed=i, contracts=2, rows=6)
        sec_bits = sec_codes[sec]
        fmt_bits = (i % 4) << 2
        # The blob alone, and the same as an answer: a keep-alive, chunks, the end marker.
        put("blob-%s-%s" % (sec, req), 0x10 | fmt_bits | sec_bits, blob)
        half = len(blob) // 2
        answer = (fw.frame(fw.KEEPALIVE, 0) + fw.frame(fw.FLAT_FILE, 7, blob[:half])
                  + fw.frame(fw.FLAT_FILE, 7, blob[half:]) + fw.frame(fw.FLAT_FILE_END, 7))
        put("answer-%s-%s" % (sec, req), fmt_bits | sec_bits, answer)
    index_blob = fw.build_blob([1, 134, 4, 0], [({"root": "SPX"}, [[1, 5000, 8, 20240102],
                                                                   [2, 5001, 8, 20240102]])],
                               fw.INDEX, empty_every=1)
    put("blob-index", 0x10 | 2, index_blob)
    put("rejected", 0, fw.frame(fw.REJECTED, 7, b"no such date"))
    put("disconnected", 0, fw.frame(fw.DISCONNECTED, 7, b"\x00\x0c"))
    return n


def main(argv):
    kind, directory = argv[1], argv[2]
    if kind == "feed":
        os.makedirs(directory, exist_ok=True)
        recording = os.path.join(os.path.dirname(os.path.abspath(directory)), "feed_recording.bin")
        write_recording(recording, 400, seed=7)
        print("fuzz: %d feed seeds" % feed(directory, recording))
    elif kind == "flatfile":
        print("fuzz: %d flat-file seeds" % flatfile(directory))
    else:
        raise SystemExit("usage: seeds.py feed|flatfile DIR")


if __name__ == "__main__":
    main(sys.argv)
