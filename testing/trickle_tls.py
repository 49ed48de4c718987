"""A TLS server on 127.0.0.1 whose handshake never ends: to every client it answers with the
header of a maximal handshake record and then trickles the record's body one byte at a time, so
each single read of the client sees progress while the handshake as a whole does not advance.

python -m testing.trickle_tls [--interval SECONDS]   (default 0.3)
Prints "PORT <n>" and runs until stdin closes."""

import argparse
import threading
import time

from testing.silent_server import serve

# A TLS handshake record (content type 22, version 3.3) announcing a 16 KiB body.
RECORD_HEADER = bytes([0x16, 0x03, 0x03, 0x40, 0x00])


def trickle(conn, interval):
    with conn:
        try:
            conn.recv(65536)  # the ClientHello
            conn.sendall(RECORD_HEADER)
            while True:
                time.sleep(interval)
                conn.sendall(b"\x00")
        except OSError:
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interval", type=float, default=0.3)
    args = parser.parse_args()
    serve(lambda conn: threading.Thread(target=trickle, args=(conn, args.interval),
                                        daemon=True).start())


if __name__ == "__main__":
    main()
