"""Seed inputs of the feed and flat-file fuzz targets, small valid answers built with the wire
encoders of testing/. Each seed is one control byte (see the target) and the server's bytes.
The segment target's seeds are the segments of a recording velqor's recorder makes of a session
of the local fake feed (velqor must be importable: the build's python_pkg on the path).

    python3 fuzz/seeds.py feed DIR
    python3 fuzz/seeds.py flatfile DIR
    python3 fuzz/seeds.py segment DIR
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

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


def segment(directory):
    """The segments of a recording of a session of the fake feed, with data events of two
    contracts (an option's text cells among them), session events with texts (one not ASCII) and
    a reconnect, in several batches and segments, and those of such recordings of the older
    formats: each as written, and each left open as a crash leaves it (without its end-of-stream
    marker)."""
    import pathlib
    import shutil
    import tempfile
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    import velqor
    from feed_support import (SPY, SPY_OPT, Feed, feed_config, make_certs, quote_row, trade_row,
                              wait_for)

    os.makedirs(directory, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="velqor-segment-seeds-")
    feed = None
    try:
        certs = pathlib.Path(scratch) / "certs"
        certs.mkdir()
        feed = Feed(make_certs(certs))
        feed.reset()
        got = []
        rec_dir = os.path.join(scratch, "rec")
        config = feed_config(velqor, feed, streaming_timeout_ms=60_000,
                             reconnect_wait_server_restart_ms=1)
        with velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"), config) as c:
            rec = c.record(rec_dir, segment_rows=6, flush_ms=5)
            c.start_streaming(got.append)

            def written(predicate):
                assert wait_for(lambda: predicate() and rec.rows == sum(
                    e.kind not in ("recording_behind", "recording_error") for e in got))

            c.subscribe(velqor.Contract.stock("SPY").quote())
            c.subscribe(velqor.SecType.OPTION.full_trades())
            for g in range(3):
                feed.ticks([SPY], [quote_row(bid=100 + 3 * g + i, ms=34_200_000 + i)
                                   for i in range(3)])
                written(lambda: sum(e.kind == "quote" for e in got) == 3 * (g + 1))
                feed.ticks([SPY_OPT], [trade_row(cid=8, seq=g)])
                written(lambda: sum(e.kind == "trade" for e in got) == g + 1)
            frames = [w.frame(w.PING, b"\x00\x07"),
                      w.frame(w.ERROR, "no such root: \u00e9".encode()),
                      w.frame(2, b"\x01\xfe"), w.disconnected(15)]
            assert feed.cmd({"cmd": "send", "frames": [{"hex": f.hex()} for f in frames]})
            written(lambda: "reconnected" in [e.kind for e in got])
            feed.ticks([SPY], [quote_row(bid=200)])
            written(lambda: sum(e.kind == "quote" for e in got) == 10)
        n = 0
        # The older formats' segments too, whose messages carry no checksum or no place (checked
        # in beside the tests, as their recorders wrote them).
        older = [os.path.join(ROOT, "tests", "python", "recordings", f"format-{v}") for v in (1, 2)]
        for path in ([os.path.join(rec_dir, name) for name in sorted(os.listdir(rec_dir))] +
                     [os.path.join(d, name) for d in older for name in sorted(os.listdir(d))]):
            with open(path, "rb") as f:
                data = f.read()
            for suffix, body in (("", data), ("-open", data[:-8])):
                with open(os.path.join(directory, "segment%02d%s" % (n // 2, suffix)), "wb") as f:
                    f.write(body)
                n += 1
        return n
    finally:
        if feed is not None:
            feed.close()
        shutil.rmtree(scratch, ignore_errors=True)


def main(argv):
    kind, directory = argv[1], argv[2]
    if kind == "feed":
        os.makedirs(directory, exist_ok=True)
        recording = os.path.join(os.path.dirname(os.path.abspath(directory)), "feed_recording.bin")
        write_recording(recording, 400, seed=7)
        print("fuzz: %d feed seeds" % feed(directory, recording))
    elif kind == "flatfile":
        print("fuzz: %d flat-file seeds" % flatfile(directory))
    elif kind == "segment":
        print("fuzz: %d segment seeds" % segment(directory))
    else:
        raise SystemExit("usage: seeds.py feed|flatfile|segment DIR")


if __name__ == "__main__":
    main(sys.argv)
