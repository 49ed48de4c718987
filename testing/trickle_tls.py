"""TLS servers on 127.0.0.1 that trickle bytes below the TLS layer, one raw byte at a time, so
that every single socket read of the client sees progress while no record becomes whole.

python -m testing.trickle_tls [--interval SECONDS]   (default 0.3)
    The handshake never ends: every client gets the header of a maximal handshake record, then
    its body one byte per interval.

python -m testing.trickle_tls --cert PEM --key KEY --after login|frame [--interval SECONDS]
                              [--size BYTES]
    A feed server: the handshake completes and the client's CREDENTIALS frame is read; then one
    record of PING frames carrying BYTES of payload goes one byte per interval, with the
    METADATA answer at its end (`login`) or sent at once before it (`frame`).

Prints "PORT <n>" and runs until stdin closes."""

import argparse
import socket
import ssl
import threading
import time

from testing import strelq_wire as w
from testing.silent_server import serve

# A TLS handshake record (content type 22, version 3.3) announcing a 16 KiB body.
RECORD_HEADER = bytes([0x16, 0x03, 0x03, 0x40, 0x00])


def trickle_handshake(conn, interval):
    with conn:
        try:
            conn.recv(65536)  # the ClientHello
            conn.sendall(RECORD_HEADER)
            while True:
                time.sleep(interval)
                conn.sendall(b"\x00")
        except OSError:
            return


class Tls:
    """The server's TLS session over memory buffers: what it writes becomes raw bytes that the
    caller sends at whatever pace it likes."""

    def __init__(self, ctx, conn):
        self.conn = conn
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self._pump(self.obj.do_handshake)

    def _pump(self, step):
        while True:
            try:
                result = step()
                self.conn.sendall(self.outgoing.read())
                return result
            except ssl.SSLWantReadError:
                self.conn.sendall(self.outgoing.read())
                data = self.conn.recv(65536)
                if not data:
                    raise EOFError
                self.incoming.write(data)

    def read_frame(self):
        data = b""
        while len(data) < 2 or len(data) < 2 + data[0]:
            data += self._pump(lambda: self.obj.read(65536))
        return data

    def record(self, plain):
        """The raw bytes of `plain`, encrypted, not yet sent."""
        self.obj.write(plain)
        return self.outgoing.read()


def pings(total):
    """PING frames whose payloads add up to `total` bytes."""
    out = b""
    while total > 0:
        n = min(total, 255)
        out += w.frame(w.PING, b"\x00" * n)
        total -= n
    return out


def feed(ctx, conn, after, interval, size):
    with conn:
        try:
            tls = Tls(ctx, conn)
            tls.read_frame()  # CREDENTIALS
            metadata = w.frame(w.METADATA, b"p")
            if after == "login":
                slow = tls.record(pings(size) + metadata)
            else:
                conn.sendall(tls.record(metadata))
                slow = tls.record(pings(size))
            for i in range(len(slow)):
                conn.sendall(slow[i:i + 1])
                time.sleep(interval)
            conn.recv(65536)  # then wait for the client to go
        except (OSError, EOFError, ssl.SSLError):
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interval", type=float, default=0.3)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--after", choices=("login", "frame"))
    parser.add_argument("--size", type=int, default=200)
    args = parser.parse_args()
    if args.after is None:
        serve(lambda conn: threading.Thread(target=trickle_handshake,
                                            args=(conn, args.interval), daemon=True).start())
        return
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.num_tickets = 0  # nothing but the record under test after the handshake

    def start(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=feed, args=(ctx, conn, args.after, args.interval, args.size),
                         daemon=True).start()

    serve(start)


if __name__ == "__main__":
    main()
