"""A raw HTTP/2 server (the h2 package) for what a standard gRPC server never sends.

The request message (JSON) picks the fault:
  {"fault": "rst", "code": 7, "after": 1}   RST_STREAM with `code` after `after` messages
                                            ("head": false: before the response head)
  {"fault": "goaway", "after": 1}           GOAWAY (last stream 0) with the stream in flight,
                                            then the connection is closed
  {"fault": "no_trailers", "after": 2}      DATA with END_STREAM and no trailers
  {"fault": "bad_details"}                  trailers-only with grpc-status-details-bin "!!!"
  {"fault": "compressed"}                   one message with the compressed flag set
  {"fault": "oversized", "length": N}       a message prefix announcing N bytes
  {"fault": "http_status", "status": 503}   a response head with that :status
  {"fault": "mute_pings", "after": 1}       sends `after` messages, then stops reading the socket
                                            (keep-alive pings go unanswered)
  {"fault": "gzip"}                         a head naming grpc-encoding gzip
  {"fault": "trickle", "sizes": [N, ...], "piece": P}
                                            one message of N bytes per DATA frame (as large as the
                                            client allows), the bytes written P at a time (the
                                            first frame's header in four pieces); the status only
                                            once the "release" command came
  {} or anything else                       one message "ok" and status 0

Usage: python -m testing.h2_fault. Prints "PORT <n>". Commands on stdin:
  silent   new connections are accepted but never answered (no SETTINGS)
  normal   back to normal
  conns    -> how many connections were accepted
  release  lets a "trickle" reply send its status
"""

import json
import socket
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events

_state = {"silent": False, "conns": 0}
_lock = threading.Lock()
_release = threading.Event()


def frame(payload, flag=0):
    return bytes([flag]) + len(payload).to_bytes(4, "big") + payload


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.bodies = {}

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def head(self, sid, status="200", extra=()):
        self.h2.send_headers(sid, [(":status", status), ("content-type", "application/grpc"), *extra])

    def trailers(self, sid, code=0, extra=()):
        self.h2.send_headers(sid, [("grpc-status", str(code)), *extra], end_stream=True)

    def messages(self, sid, n):
        for i in range(n):
            self.h2.send_data(sid, frame(f"m{i}".encode()))

    def serve(self):
        self.h2.initiate_connection()
        self.flush()
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            for ev in self.h2.receive_data(data):
                if isinstance(ev, h2.events.DataReceived):
                    self.bodies[ev.stream_id] = self.bodies.get(ev.stream_id, b"") + ev.data
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    body = self.bodies.pop(ev.stream_id, b"")
                    if self.handle(ev.stream_id, json.loads(body[5:] or b"{}")) == "stop":
                        return
            self.flush()

    def handle(self, sid, req):
        fault = req.get("fault")
        after = req.get("after", 0)
        if fault == "rst":
            if req.get("head", True):
                self.head(sid)
            self.messages(sid, after)
            self.h2.reset_stream(sid, error_code=req.get("code", 7))
        elif fault == "goaway":
            self.head(sid)
            self.messages(sid, after)
            self.h2.close_connection(error_code=req.get("code", 0), last_stream_id=0)
            self.flush()
            time.sleep(0.1)
            self.sock.close()
            return "stop"
        elif fault == "no_trailers":
            self.head(sid)
            self.messages(sid, after)
            self.h2.end_stream(sid)
        elif fault == "bad_details":
            self.h2.send_headers(sid, [(":status", "200"), ("content-type", "application/grpc"),
                                       ("grpc-status", "8"), ("grpc-message", "limited"),
                                       ("grpc-status-details-bin", "!!!")], end_stream=True)
        elif fault == "compressed":
            self.head(sid)
            self.h2.send_data(sid, frame(b"zz", flag=1))
            self.trailers(sid)
        elif fault == "oversized":
            self.head(sid)
            self.h2.send_data(sid, frame(b"small"))
            self.h2.send_data(sid, bytes([0]) + req["length"].to_bytes(4, "big") + b"x" * 10)
        elif fault == "http_status":
            self.h2.send_headers(sid, [(":status", str(req["status"])),
                                       ("content-type", "text/plain")], end_stream=True)
        elif fault == "gzip":
            self.head(sid, extra=[("grpc-encoding", "gzip")])
            self.trailers(sid)
        elif fault == "trickle":
            self.head(sid)
            self.flush()
            for n in req["sizes"]:
                self.h2.send_data(sid, frame(bytes(i % 251 for i in range(n))))
            data = self.h2.data_to_send()
            cuts = [0, 1, 2, 5, 9] + list(range(9 + req["piece"], len(data), req["piece"]))
            for a, b in zip(cuts, cuts[1:] + [len(data)]):
                self.sock.sendall(data[a:b])
                time.sleep(0.001)
            _release.wait()
            _release.clear()
            self.trailers(sid)
        elif fault == "mute_pings":
            self.head(sid)
            self.messages(sid, after)
            self.flush()
            time.sleep(30)  # neither reads nor answers anything any more
            return "stop"
        else:
            self.head(sid)
            self.h2.send_data(sid, frame(b"ok"))
            self.trailers(sid, extra=[("grpc-message", "fine")])
        return None


def client(sock):
    try:
        with _lock:
            _state["conns"] += 1
            silent = _state["silent"]
        if silent:
            while sock.recv(65536):
                pass
            return
        Conn(sock).serve()
    except OSError:
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    print(f"PORT {srv.getsockname()[1]}", flush=True)

    def accept():
        while True:
            s, _ = srv.accept()
            threading.Thread(target=client, args=(s,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    for line in sys.stdin:
        cmd = line.strip()
        with _lock:
            if cmd == "silent":
                _state["silent"] = True
                print("ok", flush=True)
            elif cmd == "normal":
                _state["silent"] = False
                print("ok", flush=True)
            elif cmd == "release":
                _release.set()
                print("ok", flush=True)
            elif cmd == "conns":
                print(_state["conns"], flush=True)
            else:
                print("unknown", flush=True)


if __name__ == "__main__":
    main()
