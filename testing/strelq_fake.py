"""A scripted stand-in for the real-time feed: TLS on loopback, one or several listeners.

    python -m testing.strelq_fake --cert server.pem --key server.key [--listeners N]
                                  [--rcvbuf BYTES]   (a small receive buffer on every connection)
                                  [--host ADDRESS]   (where to listen; 127.0.0.1 by default)
                                  [--heartbeat-ms MS]

As the service does, it keeps a quiet session alive: every MS milliseconds (1000 by default) it
sends each logged-in connection a PING with the payload 0x00, so a session with nothing to
deliver still gets a frame inside the client's read deadline. Scripts that need the line silent
after the login (read deadlines, exact event counts) start it with --heartbeat-ms 0.

Prints "PORT <n>" (the first listener) once it listens, then takes one JSON command per stdin
line and answers each with one JSON line. Frames in commands are {"hex": raw bytes} or
{"code": c, "hex": payload}.

  {"cmd": "ports"}                        -> {"ports": [...]} every listener, in order
  {"cmd": "login", "modes": [MODE...], "default": MODE}
        how the next logins go (one MODE each, in order); then `default` (initially "ok")
        MODE: {"mode": "ok", "permissions": text, "before": [FRAME...],
               "flood": {"frame": FRAME, "count": n},   n copies of FRAME before METADATA
               "delay_ms": d,                          (answered after d ms, 0 by default;
                                                       not at all once the client closes)
               "reading": false,                       (reads nothing after the credentials)
               "ping_ms": p}                           (its heartbeat's interval, if not the
                                                        fake's own)
              {"mode": "disconnect", "reason": r}   or {"mode": "disconnect", "hex": payload}
              {"mode": "error", "text": t}
              {"mode": "silence"}                   answer nothing
              {"mode": "close"}                     close right after the credentials
              {"mode": "frames", "frames": [...]}   these frames, then nothing
              {"mode": "trickle", "frames": [...], "interval": s}
                                                    ok, but these frames and METADATA go one
                                                    byte every s seconds
  {"cmd": "handshake", "stall": bool}     accept TCP but never complete TLS
  {"cmd": "send", "frames": [FRAME...]}  to the connection that logged in last
  {"cmd": "trickle", "frames": [FRAME...], "interval": s}
        the same, one byte every s seconds (in the background)
  {"cmd": "stop_reading"}                 the connection that logged in last reads nothing more
  {"cmd": "read_again", "until": c}       the connection that logged in last reads again; with
        `until`, only until it has read a frame of code c (then it reads nothing more)
  {"cmd": "read_when_ended", "timeout": s}   -> {"ok", "state"}: waits up to s seconds for the
        client of the connection that logged in last to end its side (its socket, as this host
        lists it, leaves ESTABLISHED), then that connection reads again; `state` is the state
        the client's socket was in then ("FIN_WAIT1", "FIN_WAIT2", ...), "gone" once it is not
        listed (a close that reset the connection), null when it never left ESTABLISHED
  {"cmd": "flood", "seconds": s}          the connection that logged in last reads nothing more;
        once its client has ended its side, it is sent bytes without pause for s seconds (2 by
        default) or until it goes: raw bytes, not TLS records, which a client that has ended its
        side reads only to drop them
  {"cmd": "reset"}                        the connection that logged in last ends at once with a
        TCP reset (RST), whatever it holds unread
  {"cmd": "end", "close_notify": bool}    the connection that logged in last ends its side as a
        server that has sent all it will: close_notify (unless false: a FIN alone), then FIN;
        it goes on reading and recording what the client sends (for a connection with no
        heartbeat: a PING after the end breaks it)
  {"cmd": "one_per_account", "on": bool}  a login while an earlier logged-in connection is still
        open is refused with DISCONNECTED reason 6 (AccountAlreadyConnected)
  {"cmd": "ticks", "contracts": [{"id", "symbol", "sec_type", "expiration", "is_call",
         "strike"}], "rows": [{"code", "id", "fields", "index", "trim"}], "then": [FRAME...],
         "conn": n}
        CONTRACT frames, then absolute rows sent as delta rows (per connection chains), then the
        frames of "then", in one write to connection n of "received" (by default the connection
        that logged in last)
  {"cmd": "drop"}                         close every logged-in connection abruptly
  {"cmd": "refuse"} / {"cmd": "accept"}   stop / resume listening (connects are refused)
  {"cmd": "auto_reply", "result": r}      answer each subscribe with REQ_RESPONSE r (null: none)
  {"cmd": "received"}                     -> {"frames": [{"conn", "code", "hex", "at"}]} from
        clients; "at" is the time.monotonic() (the system's clock) once the frame was read whole
  {"cmd": "wait_logins", "count": n, "timeout": s}          -> {"ok", "logins"}
  {"cmd": "wait_frames", "code": c, "count": n, "timeout": s} -> {"ok", "count"}
  {"cmd": "wait_received", "since": i, "codes": [c...], "timeout": s}
        -> {"frames": [{"conn", "code", "hex"}], "next": j}: the frames of these codes among
        the received ones from index i on, waiting up to s seconds for one; j is the index to
        ask from next
  {"cmd": "wait_closed", "timeout": s}    -> {"ok", "endings": [HOW...]}: every logged-in
        connection is gone; HOW says how the client ended each, in login order: "close_notify"
        (a whole close_notify, then TCP's end), "unexpected_eof" (TCP's end with no close_notify
        before it, or only part of one), null (neither: a reset, the fake's own close, still open)
  {"cmd": "replay", "path": p, "pace_us": u, "batch": k}   send a recorded frame file to the
        last connection, k frames at a time, pausing u microseconds between batches
  {"cmd": "wait_replay", "timeout": s}    -> {"ok", "sent"}
  {"cmd": "wait_gone", "conn": i, "timeout": s}   -> {"ok"}: waits up to s seconds until
        connection i (its "conn" of "received", counted from 0 by "accepted") has ended, with
        every frame its client sent before the end read and recorded
  {"cmd": "stats"}                        -> {"accepted", "logins", "open"}
  {"cmd": "wait_stopped", "since": n, "timeout": s}   -> {"ok", "logins", "unstopped"}: waits up
        to s seconds until every connection logged in from the n-th login on (n: "logins" of an
        earlier "stats") has sent a STOP; "logins" counts those connections, "unstopped" lists
        the ones without a STOP (by their "conn" of "received")

    python -m testing.strelq_fake --write-recording PATH N [--seed S]
writes N frames of every kind (contracts, delta rows, control frames) to PATH and exits.
"""

import argparse
import errno
import os
import random
import select
import socket
import ssl
import struct
import threading
import time

from testing import strelq_wire as w
from testing.fake_procs import serve_json_commands
from testing.listen_port import ListenPort

SUBSCRIBE_CODES = {21, 22, 23, 25}


class Conn:
    """One logged-in (or logging-in) connection. Its TLS socket is one TLS session, which two
    threads must never use at once (a read beside a write, say the heartbeat's, corrupts it): every
    use is made under `lock` without blocking, and the waits for the socket come between uses,
    outside it. `writing` keeps one sender's bytes together, however many uses they take."""

    def __init__(self, index, sock):
        self.index = index
        self.sock = sock
        sock.setblocking(False)
        self.lock = threading.Lock()
        self.writing = threading.Lock()
        self.encoder = w.DeltaEncoder()
        self.open = True
        self.reading = threading.Event()
        self.reading.set()
        self.read_until = None  # the code after which reading stops again (read_again's until)
        try:
            # This end's address and the client's, which name the client's socket to the host.
            self.ends = (sock.family, sock.getsockname()[:2], sock.getpeername()[:2])
        except OSError:
            self.ends = None
        # Bytes of a frame that a trickle sends one at a time: nothing may come between them.
        self.trickling = 0
        # How the client ended the connection, as "wait_closed" reports it.
        self.ending = None
        self.stopped = False  # the client sent a STOP

    def _wait(self, for_write):
        """Waits for the socket (at most 0.1 s); False once it is gone."""
        try:
            fd = self.sock.fileno()
            if fd < 0:
                return False
            select.select([] if for_write else [fd], [fd] if for_write else [], [], 0.1)
        except (OSError, ValueError):
            return False
        return True

    def send(self, data, unless_trickling=False):
        with self.writing:
            with self.lock:
                if unless_trickling and self.trickling:
                    return True
            view = memoryview(data)
            while True:
                with self.lock:
                    if not self.open:
                        return False
                    try:
                        while view:
                            view = view[self.sock.send(view):]
                        return True
                    except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                        pass
                    except OSError:
                        self.open = False
                        return False
                if not self._wait(for_write=True):
                    return False

    def recv(self, n):
        """Up to n bytes; b"" once the peer closed or the connection went."""
        while True:
            with self.lock:
                if not self.open:
                    return b""
                try:
                    data = self.sock.recv(n)
                    if not data:
                        self.ending = "close_notify"
                    return data
                except ssl.SSLEOFError:
                    self.ending = "unexpected_eof"
                    return b""
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
            if not self._wait(for_write=False):
                return b""

    def closed_by_peer(self, timeout):
        """Whether the peer closes the connection (or resets it) within `timeout` seconds,
        whatever it sent before that is still unread; True once the connection is gone."""
        end = time.monotonic() + timeout
        while True:
            with self.lock:
                if not self.open:
                    return True
                fd = self.sock.fileno()
            # The kernel says so at once, in POLLRDHUP (or POLLHUP and POLLERR), while reading
            # would take the unread frames before it.
            poller = select.poll()
            try:
                poller.register(fd, select.POLLRDHUP)
                if poller.poll(max(0.0, min(end - time.monotonic(), 0.1)) * 1000):
                    return True
            except (OSError, ValueError):
                return True
            if time.monotonic() >= end:
                return False

    def reset(self):
        """Ends the connection with a TCP reset at once: no close_notify, no FIN."""
        with self.lock:
            self.open = False
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.close()
            except OSError:
                pass

    def end(self, close_notify):
        """Ends this side of the connection, the other still read by the serving thread."""
        with self.writing, self.lock:
            try:
                if close_notify:
                    # The close_notify waits in the socket until the TLS library's look for the
                    # client's own has returned: what the client sends once it has ours would
                    # meet that look, which drops it.
                    self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                    try:
                        self.sock.unwrap()
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        pass  # sent; the client's own comes to the reader
                    self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
                # The TCP socket's shutdown: SSLSocket.shutdown would drop the TLS session that
                # the reader still reads with.
                socket.socket.shutdown(self.sock, socket.SHUT_WR)
            except OSError:
                pass

    def close(self, abrupt=True):
        with self.lock:
            self.open = False
            try:
                if abrupt:
                    # Tells the peer at once, whatever a reader of this side is doing.
                    self.sock.shutdown(socket.SHUT_RDWR)
                self.sock.close()
            except OSError:
                pass


class Fake:
    def __init__(self, cert, key, listeners, rcvbuf=None, host="127.0.0.1", heartbeat_ms=1000):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.lock = threading.Condition()
        self.modes = []
        self.default_mode = {"mode": "ok"}
        self.stall_handshake = False
        self.one_per_account = False
        self.host = host
        self.heartbeat = heartbeat_ms / 1000
        self.auto_result = None
        self.received = []
        self.received_codes = {}  # how many of `received` have each code
        self.conns = []
        self.logged_in = []
        self.accepted = 0
        self.logins = 0
        self.replay_sent = 0
        self.replay_done = True
        self.listen_ports = [ListenPort(host, rcvbuf) for _ in range(listeners)]
        self.ports = [p.number for p in self.listen_ports]
        for p in self.listen_ports:
            threading.Thread(target=self._accept_loop, args=(p.sock,), daemon=True).start()

    # -- listening -----------------------------------------------------------------------------

    def _accept_loop(self, lsock):
        while True:
            try:
                sock, _ = lsock.accept()
            except OSError:
                return  # closed by "refuse"
            with self.lock:
                self.accepted += 1
                index = self.accepted - 1
            threading.Thread(target=self._serve, args=(index, sock), daemon=True).start()

    def refuse(self):
        with self.lock:
            for p in self.listen_ports:
                p.refuse()

    def accept(self):
        with self.lock:
            socks = [p.resume() for p in self.listen_ports]
        for s in socks:
            if s is not None:
                threading.Thread(target=self._accept_loop, args=(s,), daemon=True).start()

    # -- one connection ------------------------------------------------------------------------

    @staticmethod
    def _read_exact(conn, n):
        buf = b""
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def _read_frame(self, conn):
        head = self._read_exact(conn, 2)
        if head is None:
            return None
        payload = self._read_exact(conn, head[0]) if head[0] else b""
        if payload is None:
            return None
        return head[1], payload

    def _record(self, conn, code, payload):
        with self.lock:
            self.received.append({"conn": conn.index, "code": code, "hex": payload.hex(),
                                  "at": time.monotonic()})
            self.received_codes[code] = self.received_codes.get(code, 0) + 1
            if code == w.STOP:
                conn.stopped = True
            self.lock.notify_all()

    def _serve(self, index, raw):
        with self.lock:
            stall = self.stall_handshake
        if stall:
            time.sleep(3600)
            return
        try:
            raw.settimeout(10)
            # A cut must raise, not read as the end a close_notify gives: see Conn.ending.
            sock = self.ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
            sock.settimeout(None)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        conn = Conn(index, sock)
        with self.lock:
            self.conns.append(conn)
        try:
            first = self._read_frame(conn)
            if first is None:
                return
            self._record(conn, *first)
            with self.lock:
                mode = self.modes.pop(0) if self.modes else self.default_mode
            if not self._login(conn, mode):
                return
            while True:
                while not conn.reading.wait(0.1):
                    if not conn.open:
                        return
                got = self._read_frame(conn)
                if got is None:
                    return
                code, payload = got
                self._record(conn, code, payload)
                if code == conn.read_until:
                    conn.reading.clear()
                with self.lock:
                    result = self.auto_result
                if result is not None and code in SUBSCRIBE_CODES and len(payload) >= 4:
                    req_id = int.from_bytes(payload[:4], "big")
                    conn.send(w.req_response(req_id, result))
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close(abrupt=False)
            with self.lock:
                self.lock.notify_all()

    def _login(self, conn, mode):
        kind = mode.get("mode", "ok")
        with self.lock:
            taken = self.one_per_account and any(c.open for c in self.logged_in)
        if taken and kind in ("ok", "trickle"):
            kind, mode = "disconnect", {"reason": 6}
        if kind in ("ok", "trickle"):
            # A late answer goes only to a client still there: one that has closed would count
            # as the connection that logged in last, over the one its client has made since, and
            # the answer would come in whatever test runs by then.
            delay = mode.get("delay_ms", 0) / 1000
            if delay and conn.closed_by_peer(delay):
                return False
            out = b"".join(frame_bytes(f) for f in mode.get("before", mode.get("frames", [])))
            flood = mode.get("flood")
            if flood:
                out += frame_bytes(flood["frame"]) * flood["count"]
            out += w.frame(w.METADATA, mode.get("permissions", "stock=REALTIME").encode())
            if not mode.get("reading", True):
                conn.reading.clear()
            with self.lock:
                self.logins += 1
                self.logged_in.append(conn)
                self.lock.notify_all()
            if kind == "trickle":
                trickle(conn, out, mode.get("interval", 1.0))
            else:
                conn.send(out)
            interval = mode.get("ping_ms", self.heartbeat * 1000) / 1000
            if interval > 0:
                threading.Thread(target=self._heartbeat, args=(conn, interval),
                                 daemon=True).start()
            return True
        if kind == "disconnect":
            payload = (bytes.fromhex(mode["hex"]) if "hex" in mode
                       else (mode.get("reason", 0) & 0xFFFF).to_bytes(2, "big"))
            conn.send(w.frame(w.DISCONNECTED, payload))
            time.sleep(0.2)
            return False
        if kind == "error":
            conn.send(w.frame(w.ERROR, mode.get("text", "").encode()))
            time.sleep(0.2)
            return False
        if kind == "close":
            return False
        if kind == "frames":
            conn.send(_frames(mode))
        # silence: keep the connection open and answer nothing
        while conn.open:
            try:
                data = conn.recv(4096)
            except OSError:
                return False
            if not data:
                return False
        return False

    def _heartbeat(self, conn, interval):
        """The service's PING to a logged-in connection, once per interval until it closes."""
        ping = w.frame(w.PING, b"\x00")
        while conn.open:
            time.sleep(interval)
            if not conn.send(ping, unless_trickling=True):
                return

    # -- commands ------------------------------------------------------------------------------

    def live(self):
        with self.lock:
            return [c for c in self.logged_in if c.open]

    def last(self):
        conns = self.live()
        return conns[-1] if conns else None

    def ticks(self, cmd):
        if "conn" in cmd:
            conn = next((c for c in self.live() if c.index == cmd["conn"]), None)
        else:
            conn = self.last()
        if conn is None:
            return {"error": "no connection"}
        out = b""
        for c in cmd.get("contracts", []):
            out += w.contract_message(c["id"], c["symbol"], c.get("sec_type", w.STOCK),
                                      c.get("expiration"), c.get("is_call"), c.get("strike"))
        for r in cmd.get("rows", []):
            out += conn.encoder.tick(r["code"], r["id"], r["fields"], r.get("index", False),
                                     r.get("trim", False))
        out += b"".join(frame_bytes(f) for f in cmd.get("then", []))
        conn.send(out)
        return {"ok": True}

    def replay(self, path, pace_us, batch):
        conn = self.last()
        with open(path, "rb") as f:
            data = f.read()
        frames = [w.frame(code, payload) for code, payload in w.iter_frames(data)]
        with self.lock:
            self.replay_sent = 0
            self.replay_done = False

        def run():
            for i in range(0, len(frames), batch):
                if conn is None or not conn.send(b"".join(frames[i:i + batch])):
                    break
                with self.lock:
                    self.replay_sent += len(frames[i:i + batch])
                if pace_us:
                    time.sleep(pace_us / 1e6)
            with self.lock:
                self.replay_done = True
                self.lock.notify_all()

        threading.Thread(target=run, daemon=True).start()
        return {"ok": True, "frames": len(frames)}

    def wait(self, predicate, timeout):
        end = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def command(self, cmd):
        name = cmd.get("cmd")
        if name == "ports":
            return {"ports": self.ports}
        if name == "login":
            with self.lock:
                self.modes = list(cmd.get("modes", []))
                if "default" in cmd:
                    self.default_mode = cmd["default"]
            return {"ok": True}
        if name == "handshake":
            with self.lock:
                self.stall_handshake = bool(cmd.get("stall"))
            return {"ok": True}
        if name == "read_when_ended":
            conn = self.last()
            if conn is None:
                return {"error": "no connection"}
            return read_when_ended(conn, cmd)
        if name in ON_LAST_CONNECTION:
            conn = self.last()
            if conn is None:
                return {"error": "no connection"}
            ON_LAST_CONNECTION[name](conn, cmd)
            return {"ok": True}
        if name == "one_per_account":
            with self.lock:
                self.one_per_account = bool(cmd.get("on"))
            return {"ok": True}
        if name == "ticks":
            return self.ticks(cmd)
        if name == "drop":
            for c in self.live():
                c.close()
            return {"ok": True}
        if name == "refuse":
            self.refuse()
            return {"ok": True}
        if name == "accept":
            self.accept()
            return {"ok": True}
        if name == "auto_reply":
            with self.lock:
                self.auto_result = cmd.get("result")
            return {"ok": True}
        if name == "received":
            with self.lock:
                return {"frames": list(self.received)}
        if name == "wait_logins":
            n = cmd.get("count", 1)
            ok = self.wait(lambda: self.logins >= n, cmd.get("timeout", 10))
            return {"ok": ok, "logins": self.logins}
        if name == "wait_frames":
            code, n = cmd["code"], cmd.get("count", 1)

            def count():
                return self.received_codes.get(code, 0)

            ok = self.wait(lambda: count() >= n, cmd.get("timeout", 10))
            with self.lock:
                return {"ok": ok, "count": count()}
        if name == "wait_received":
            since, codes = cmd.get("since", 0), set(cmd.get("codes", []))

            def found():
                return [f for f in self.received[since:] if f["code"] in codes]

            self.wait(lambda: bool(found()), cmd.get("timeout", 10))
            with self.lock:
                return {"frames": found(), "next": len(self.received)}
        if name == "wait_closed":
            ok = self.wait(lambda: not any(c.open for c in self.logged_in), cmd.get("timeout", 10))
            with self.lock:
                return {"ok": ok, "endings": [c.ending for c in self.logged_in]}
        if name == "replay":
            return self.replay(cmd["path"], cmd.get("pace_us", 0), max(1, cmd.get("batch", 1)))
        if name == "wait_replay":
            ok = self.wait(lambda: self.replay_done, cmd.get("timeout", 60))
            return {"ok": ok, "sent": self.replay_sent}
        if name == "wait_stopped":
            since = cmd.get("since", 0)

            def unstopped():
                return [c.index for c in self.logged_in[since:] if not c.stopped]

            ok = self.wait(lambda: not unstopped(), cmd.get("timeout", 10))
            with self.lock:
                return {"ok": ok, "logins": len(self.logged_in[since:]), "unstopped": unstopped()}
        if name == "wait_gone":
            index = cmd["conn"]
            ok = self.wait(lambda: any(c.index == index and not c.open for c in self.conns),
                           cmd.get("timeout", 10))
            return {"ok": ok}
        if name == "stats":
            with self.lock:
                return {"accepted": self.accepted, "logins": self.logins,
                        "open": sum(1 for c in self.logged_in if c.open)}
        return {"error": "unknown command %r" % name}


def trickle(conn, data, interval):
    """Sends `data` one byte every `interval` seconds, until done or the connection goes."""
    with conn.lock:
        conn.trickling += 1
    try:
        for i in range(len(data)):
            if not conn.send(data[i:i + 1]):
                return
            time.sleep(interval)
    finally:
        with conn.lock:
            conn.trickling -= 1


TCP_STATES = {1: "ESTABLISHED", 2: "SYN_SENT", 3: "SYN_RECV", 4: "FIN_WAIT1", 5: "FIN_WAIT2",
              6: "TIME_WAIT", 7: "CLOSE", 8: "CLOSE_WAIT", 9: "LAST_ACK", 11: "CLOSING"}


def client_state(conn):
    """The state of the client's socket of `conn` as the host lists it (the client runs on this
    host), or "gone" once it is not listed. A client that ends its side with FIN leaves
    ESTABLISHED at once, even while its bytes wait for room in this end's window."""
    if conn.ends is None:
        return "gone"
    family, mine, theirs = conn.ends
    state = diag_state(family, theirs, mine)
    return state if state is not None else listed_state(mine[1], theirs[1])


NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLMSG_ERROR = 2
NLM_F_REQUEST = 1
INET_DIAG_NOCOOKIE = 0xFFFFFFFF


def diag_state(family, local, remote):
    """The state of the TCP socket of this host whose own end is `local` and whose peer is
    `remote` ((address, port) pairs), asked of the kernel's socket diagnostics by that exact id,
    as `ss` asks: one lookup in the kernel's tables, whatever else the host holds. "gone" when
    there is none; None when this host answers no such query."""
    def address(a):
        return socket.inet_pton(family, a).ljust(16, b"\0")

    # inet_diag_req_v2: family, protocol, no extensions, every state; then the socket's id.
    request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF)
    request += struct.pack("!HH", local[1], remote[1]) + address(local[0]) + address(remote[0])
    request += struct.pack("=III", 0, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE)
    message = struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 1,
                          0) + request
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as s:
            s.settimeout(1)
            s.send(message)
            reply = s.recv(65536)
    except (OSError, AttributeError):  # no AF_NETLINK on this host
        return None
    if len(reply) < 20:
        return None
    _, kind = struct.unpack_from("=IH", reply)
    if kind == NLMSG_ERROR:
        (error,) = struct.unpack_from("=i", reply, 16)
        return "gone" if error == -errno.ENOENT else None
    if kind != SOCK_DIAG_BY_FAMILY:
        return None
    # inet_diag_msg: its family, then its state.
    return TCP_STATES.get(reply[17], reply[17])


def listed_state(mine, theirs):
    """The same from the host's list of every TCP socket, read whole: slow on a host with many."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    local, remote, state = line.split()[1:4]
                    if (int(local.rsplit(":", 1)[1], 16) == theirs
                            and int(remote.rsplit(":", 1)[1], 16) == mine):
                        return TCP_STATES.get(int(state, 16), state)
        except OSError:
            pass
    return "gone"


def when_client_ended(conn, timeout):
    """Waits up to `timeout` seconds for the client of `conn` to end its side; the state its
    socket was in then, or None."""
    end = time.monotonic() + timeout
    while True:
        state = client_state(conn)
        if state != "ESTABLISHED":
            return state
        if time.monotonic() >= end:
            return None
        time.sleep(0.002)


def read_when_ended(conn, cmd):
    state = when_client_ended(conn, cmd.get("timeout", 10))
    conn.reading.set()
    return {"ok": state is not None, "state": state}


def start_flood(conn, seconds):
    conn.reading.clear()
    threading.Thread(target=flood, args=(conn, seconds), daemon=True).start()


def flood(conn, seconds):
    """Sends `conn` bytes without pause once its client has ended its side, from the kernel's copy
    of a file (faster than sending a copy of ours). The file is one in memory, which no directory
    lists: the fake is ended by a signal, often while it floods, and a file of the temporary
    directory (or the probe that tempfile makes there on its first use) would then stay."""
    if when_client_ended(conn, 10) is None:
        return
    with open(os.memfd_create("flood", os.MFD_CLOEXEC), "wb") as f:
        f.write(bytes(1 << 20))
        f.flush()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            with conn.lock:
                if not conn.open:
                    return
                try:
                    os.sendfile(conn.sock.fileno(), f.fileno(), 0, 1 << 20)
                    continue
                except BlockingIOError:
                    pass
                except OSError:
                    return
            if not conn._wait(for_write=True):
                return


def frame_bytes(f):
    if "code" in f:
        return w.frame(f["code"], bytes.fromhex(f.get("hex", "")))
    return bytes.fromhex(f["hex"])


def read_again(conn, until):
    conn.read_until = until
    conn.reading.set()


def _frames(cmd):
    return b"".join(frame_bytes(f) for f in cmd.get("frames", []))


# The commands that act on the connection that logged in last: what each does to it.
ON_LAST_CONNECTION = {
    "send": lambda conn, cmd: conn.send(_frames(cmd)),
    "trickle": lambda conn, cmd: threading.Thread(
        target=trickle, args=(conn, _frames(cmd), cmd.get("interval", 1.0)), daemon=True).start(),
    "stop_reading": lambda conn, cmd: conn.reading.clear(),
    "read_again": lambda conn, cmd: read_again(conn, cmd.get("until")),
    "reset": lambda conn, cmd: conn.reset(),
    "end": lambda conn, cmd: conn.end(cmd.get("close_notify", True)),
    "flood": lambda conn, cmd: start_flood(conn, cmd.get("seconds", 2)),
}


def write_recording(path, n, seed=1):
    """A mix of every frame kind the decoder handles, rows delta-coded per contract."""
    rng = random.Random(seed)
    enc = w.DeltaEncoder()
    contracts = [(1, "AAPL", w.STOCK, None, None, None), (2, "SPY", w.OPTION, 20250117, True, 450000),
                 (3, "SPX", w.INDEX, None, None, None), (4, "QQQ", w.OPTION, 20250321, False, 400000)]
    state = {}
    out = bytearray()
    count = 0

    def put(data):
        nonlocal count
        out.extend(data)
        count += 1

    for c in contracts:
        put(w.contract_message(*c))
    ms = 34_200_000
    while count < n:
        ms += rng.randint(0, 3)
        cid, _, sec, *_ = rng.choice(contracts)
        pick = rng.random()
        if pick < 0.45:
            f = state.setdefault((w.QUOTE, cid), [ms, 5, 1, 15025, 0, 9, 2, 15030, 0, 8, 20240102])
            f[0], f[1], f[3] = ms, rng.randint(1, 500), 15000 + rng.randint(-50, 50)
            f[7] = f[3] + rng.randint(1, 5)
            put(enc.tick(w.QUOTE, cid, f, trim=True) if sec != w.INDEX else
                enc.tick(w.TRADE, cid, [ms, count, 10, 0, 4500, 3, 8, 20240102]))
        elif pick < 0.8:
            f = state.setdefault((w.TRADE, cid), [ms, 0, 100, 0, 15025, 3, 8, 20240102])
            f[0], f[1], f[2], f[4] = ms, f[1] + 1, rng.randint(1, 1000), 15000 + rng.randint(-50, 50)
            put(enc.tick(w.TRADE, cid, f, trim=True))
        elif pick < 0.86:
            put(enc.tick(w.OPEN_INTEREST, cid, [ms, rng.randint(0, 10 ** 6), 20240102]))
        elif pick < 0.92:
            o = 15000 + rng.randint(-50, 50)
            put(enc.tick(w.OHLCVC, cid, [ms, o, o + 10, o - 10, o + 2, rng.randint(0, 10 ** 6),
                                         rng.randint(0, 1000), 8, 20240102]))
        elif pick < 0.98:
            if sec == w.INDEX:
                put(enc.tick(w.MARKET_VALUE, cid, [ms, 0, 0, 0, 450000, 0, 8, 20240102], index=True))
            else:
                b = 15000 + rng.randint(-50, 50)
                put(enc.tick(w.MARKET_VALUE, cid,
                             [ms, rng.randint(1, 9), 1, b, 0, rng.randint(1, 9), 2, b + 2, 0, 8,
                              20240102]))
        elif pick < 0.985:
            put(w.frame(w.PING, b"\x00"))
        elif pick < 0.99:
            put(w.frame(rng.choice((w.QUOTE, w.TRADE)), w.EMPTY_ROW))
        elif pick < 0.995:
            put(w.req_response(rng.randint(0, 2**31 - 1), rng.randint(0, 3)))
        elif pick < 0.9965:
            # A trade whose price type is out of range: the decoders give Empty.
            put(enc.tick(w.TRADE, cid, [ms, 0, 1, 0, 1, 1, 20, 20240102]))
        else:
            # The feed restarts its chains: both sides forget rows and contract ids.
            put(w.frame(rng.choice((w.START, w.RESTART, w.STOP)), b""))
            enc.reset()
            state.clear()
            for c in contracts:
                put(w.contract_message(*c))
    with open(path, "wb") as f:
        f.write(out)
    return count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--listeners", type=int, default=1)
    ap.add_argument("--rcvbuf", type=int, default=None)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--heartbeat-ms", type=int, default=1000)
    ap.add_argument("--write-recording", nargs=2, metavar=("PATH", "N"))
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    if args.write_recording:
        write_recording(args.write_recording[0], int(args.write_recording[1]), args.seed)
        return
    fake = Fake(args.cert, args.key, args.listeners, args.rcvbuf, args.host, args.heartbeat_ms)
    print(f"PORT {fake.ports[0]}", flush=True)
    serve_json_commands(fake.command)
    fake.refuse()
    for c in list(fake.conns):
        c.close()


if __name__ == "__main__":
    main()
