"""A TCP server on 127.0.0.1 that accepts connections and never says anything: a peer whose
connection set-up never completes. Prints "PORT <n>" and runs until stdin closes."""

import socket
import sys
import threading


def serve(on_connection):
    """Listens on a free port of 127.0.0.1, prints "PORT <n>", hands every accepted connection to
    `on_connection` (on the accepting thread) and returns when stdin closes."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print(f"PORT {server.getsockname()[1]}", flush=True)

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            on_connection(conn)

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


def main():
    held = []
    serve(held.append)


if __name__ == "__main__":
    main()
