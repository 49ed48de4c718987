"""A scripted stand-in for the Kaevel login service (HTTP/1.1 on 127.0.0.1: plain, or over TLS
with `--cert FILE --key FILE`, the server's certificate chain and key in PEM).

Prints "PORT <n>" once it listens, then takes one command per stdin line and answers each with
one line:

  reply <status> [body...]   answer every later request with this status and body (the rest of
                             the line, may be empty); a 3xx answer carries a Location header
  reply_big <status> <n>     answer with a valid login body padded to <n> bytes
  delay <seconds>            wait this long before answering each request
  hang                       accept requests and never answer them
  hold <text>                leave a request whose body holds <text> unanswered until
                             `release <text>` (those to come too, until then)
  release <text>             answer the requests held for <text>, and those to come
  drop on|off                close each connection once its request is read, with no answer
  accept <json object>       refuse, from now on, a login whose JSON body does not carry every
                             field of one of the objects given so far ({"apiKey": "..."} or
                             {"email": "...", "password": "..."}), with 401 as the service
                             refuses a wrong key or password; `accept` alone accepts any again
                             (the default)
  count                      the number of requests received so far
  connections                the number of connections accepted so far (a TLS handshake that
                             failed counts too)
  requests                   every request so far as one JSON line: a list of
                             {"method", "path", "headers": [[name, value], ...], "body"}
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SESSION = "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.status = 200
        self.body = json.dumps({"sessionId": SESSION}).encode()
        self.delay = 0.0
        self.hang = False
        self.drop = False
        self.holds = {}  # text of a body: set once released
        self.requests = []
        self.connections = 0
        self.accepted = []  # the credentials a login must carry, none: any
        self.stop = threading.Event()


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep stdout for the control channel
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with STATE.lock:
            STATE.requests.append(
                {
                    "method": "POST",
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body,
                }
            )
            held = [gate for text, gate in STATE.holds.items() if text in body]
        for gate in held:
            while not (gate.wait(0.1) or STATE.stop.is_set()):
                pass
        with STATE.lock:
            status, reply, delay, hang = STATE.status, STATE.body, STATE.delay, STATE.hang
            drop = STATE.drop
            if STATE.accepted and not any(known(body, c) for c in STATE.accepted):
                status, reply = 401, b'{"error": "invalid credentials"}'

        if drop:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if hang:
            STATE.stop.wait()
            return
        if delay:
            time.sleep(delay)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        if 300 <= status < 400:
            self.send_header("Location", f"http://127.0.0.1:{self.server.server_port}/moved")
        self.end_headers()
        self.wfile.write(reply)


def known(body, credentials):
    """Whether a login's JSON body carries these credentials, each field as given."""
    try:
        sent = json.loads(body)
    except ValueError:
        return False
    return isinstance(sent, dict) and all(sent.get(k) == v for k, v in credentials.items())


class Server(ThreadingHTTPServer):
    def get_request(self):
        accepted = super().get_request()
        with STATE.lock:
            STATE.connections += 1
        return accepted

    def handle_error(self, request, client_address):
        # A client that refuses the server's certificate ends its handshake: that is no fault
        # of the fake's (nor is a client gone mid-request).
        if not isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            super().handle_error(request, client_address)


def big_body(n):
    head = '{"sessionId":"%s","pad":"' % SESSION
    tail = '"}'
    return (head + "x" * max(0, n - len(head) - len(tail)) + tail).encode()


def command(line):
    word, _, rest = line.partition(" ")
    with STATE.lock:
        if word == "reply":
            status, _, body = rest.partition(" ")
            STATE.status, STATE.body = int(status), body.encode()
        elif word == "reply_big":
            status, n = rest.split()
            STATE.status, STATE.body = int(status), big_body(int(n))
        elif word == "delay":
            STATE.delay = float(rest)
        elif word == "hang":
            STATE.hang = True
        elif word == "hold":
            STATE.holds[rest] = threading.Event()
        elif word == "release":
            STATE.holds.pop(rest, threading.Event()).set()
        elif word == "drop":
            STATE.drop = rest == "on"
        elif word == "accept":
            if rest.strip():
                STATE.accepted.append(json.loads(rest))
            else:
                STATE.accepted.clear()
        elif word == "count":
            return str(len(STATE.requests))
        elif word == "connections":
            return str(STATE.connections)
        elif word == "requests":
            return json.dumps(STATE.requests)
        else:
            return "error unknown command " + word
    return "ok"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # Each connection's handshake runs on its own thread, as the handler's first read.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_port}", flush=True)
    for line in sys.stdin:
        print(command(line.rstrip("\n")), flush=True)
    STATE.stop.set()
    server.shutdown()


if __name__ == "__main__":
    main()
