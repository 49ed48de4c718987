"""A forward proxy on 127.0.0.1 that tunnels HTTP CONNECT requests, reached over TLS with
`--cert FILE --key FILE` (an HTTPS proxy: the client verifies this certificate before it asks
for a tunnel), or plain without them.

Prints "PORT <n>" once it listens, then takes one command per stdin line and answers each with
one line:

  count      the number of tunnels opened so far
  targets    every tunnel's target so far as one JSON line: a list of "host:port"
"""

import argparse
import json
import socket
import ssl
import sys
import threading

LOCK = threading.Lock()
TARGETS = []


def relay(source, sink):
    """Copies bytes one way until either side ends, then ends both."""
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def read_head(conn):
    """The request's head (up to its blank line), or None where the client went away first."""
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data or len(head) > 65536:
            return None
        head += data
    return head.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def serve(conn, context):
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        head = read_head(conn)
        if head is None:
            return
        method, target, _ = head.split("\r\n", 1)[0].split(" ", 2)
        if method != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        upstream = socket.create_connection((host, int(port)), timeout=10)
        upstream.settimeout(None)
        with LOCK:
            TARGETS.append(target)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        back = threading.Thread(target=relay, args=(upstream, conn), daemon=True)
        back.start()
        relay(conn, upstream)
        back.join(10)
    except (OSError, ValueError):
        # A client that refuses the proxy's certificate ends its handshake: no fault of ours.
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    listener = socket.create_server(("127.0.0.1", 0))

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, context), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    for line in sys.stdin:
        word = line.strip()
        with LOCK:
            if word == "count":
                print(len(TARGETS), flush=True)
            elif word == "targets":
                print(json.dumps(TARGETS), flush=True)
            else:
                print("error unknown command " + word, flush=True)
    listener.close()


if __name__ == "__main__":
    main()
