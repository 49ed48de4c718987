"""A TCP server on 127.0.0.1 that accepts connections and never says anything: a peer whose
connection set-up never completes. Prints "PORT <n>" and runs until stdin closes."""

import socket
import sys
import threading


def main():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print(f"PORT {server.getsockname()[1]}", flush=True)
    held = []

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            held.append(conn)

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
