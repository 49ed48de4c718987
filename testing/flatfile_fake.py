"""A scripted stand-in for the flat-file servers: TLS 1.3/1.2 on loopback, several listeners.

    python -m testing.flatfile_fake --cert server.pem --key server.key [--listeners N]
                                    [--host ADDRESS]   (where to listen; 127.0.0.1 by default)

Prints "PORT <n>" (the first listener) once it listens, then takes one JSON command per stdin
line and answers each with one JSON line.

Each connection runs one SCRIPT, taken per listener and per connection in order:
  SCRIPT: {"login": LOGIN, "reply": REPLY}; both optional
  LOGIN:  "ok" (default): SESSION_TOKEN, then METADATA "permissions";
          {"frames": [FRAME...], "then": "continue" | "close" | "silence"}: these frames after
          the client's two login frames, then go on to the request, close, or answer nothing
  REPLY:  "blob" (default): the blob in chunks of `chunk` bytes (see "blob"), then the end
          marker; or a list of STEPs, run in order after the client's request:
          {"blob": {"from": a, "to": b, "chunk": c}}  blob bytes [a, b) as data chunks
          {"end": true}            the end marker        {"raw": hex}      bytes as they are
          {"frame": FRAME}         one frame             {"sleep": s}      a pause
          {"keepalive": {"count": n, "every": s}}        n code-100 frames, s seconds apart
          {"close": true}          close without the TLS close alert
          {"reset": true}          close with a TCP reset
          {"stall": true}          send nothing more until the client goes
  FRAME:  {"code": c, "id": "req" | "login" | n, "hex": payload}; "req" is the request's id;
          {"code": c, "size": n, "fill": byte} for a long payload; {"raw": hex} bytes as they are

  {"cmd": "ports"}                 -> {"ports": [...], "pin": hex SHA-256 of the key's SPKI}
  {"cmd": "script", "listener": i, "connections": [SCRIPT...], "default": SCRIPT}
  {"cmd": "blob", "hex": h} / {"cmd": "blob", "path": p} / {"cmd": "blob", "synthetic": true}
        what "blob" serves; synthetic (the default): seeded rows of the requested dataset
        (flatfile_wire.synthetic_blob, seed = the date), `contracts` and `rows` optional
  {"cmd": "chunk", "size": n}      chunk size of "blob" replies (default 65536)
  {"cmd": "refuse", "listener": i} / {"cmd": "accept", "listener": i}   stop / resume listening
  {"cmd": "received"}              -> {"frames": [{"conn", "listener", "code", "id", "hex"}]}
  {"cmd": "stats"}                 -> {"accepted": [per listener], "open": n}
  {"cmd": "wait_closed", "timeout": s} -> {"ok"}: every connection is gone
"""

import argparse
import hashlib
import socket
import ssl
import struct
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import serialization

from testing import flatfile_wire as w
from testing.fake_procs import FakeProcess, serve_json_commands
from testing.listen_port import ListenPort


def spki_pin(cert_path):
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    der = cert.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()


class Closed(Exception):
    pass


class Fake:
    def __init__(self, cert, key, listeners, host="127.0.0.1"):
        self.host = host
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.load_cert_chain(cert, key)
        self.pin = spki_pin(cert)
        self.lock = threading.Condition()
        self.scripts = [[] for _ in range(listeners)]
        self.defaults = [{} for _ in range(listeners)]
        self.accepted = [0] * listeners
        self.received = []
        self.open = 0
        self.conn_count = 0
        self.blob = None  # None: synthetic
        self.synthetic = {}
        self.chunk = 65536
        self.listen_ports = [ListenPort(host) for _ in range(listeners)]
        self.ports = [p.number for p in self.listen_ports]
        for i, p in enumerate(self.listen_ports):
            threading.Thread(target=self._accept_loop, args=(i, p.sock), daemon=True).start()

    def _accept_loop(self, listener, lsock):
        while True:
            try:
                sock, _ = lsock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted[listener] += 1
                self.conn_count += 1
                index = self.conn_count - 1
                script = (self.scripts[listener].pop(0) if self.scripts[listener]
                          else self.defaults[listener])
                self.open += 1
            threading.Thread(target=self._serve, args=(listener, index, sock, script),
                             daemon=True).start()

    def refuse(self, listener):
        with self.lock:
            self.listen_ports[listener].refuse()

    def accept(self, listener):
        with self.lock:
            s = self.listen_ports[listener].resume()
        if s is not None:
            threading.Thread(target=self._accept_loop, args=(listener, s), daemon=True).start()

    # -- one connection ------------------------------------------------------------------------

    @staticmethod
    def _read_exact(sock, n):
        buf = b""
        while len(buf) < n:
            try:
                chunk = sock.recv(n - len(buf))
            except (ssl.SSLError, OSError):  # a client may leave without the close alert
                raise Closed()
            if not chunk:
                raise Closed()
            buf += chunk
        return buf

    def _read_frame(self, sock, listener, index):
        length, code, rid = struct.unpack(">IHQ", self._read_exact(sock, 14))
        payload = self._read_exact(sock, length) if length else b""
        with self.lock:
            self.received.append({"conn": index, "listener": listener, "code": code,
                                  "id": rid, "hex": payload.hex()})
            self.lock.notify_all()
        return code, rid, payload

    @staticmethod
    def _frame(f, req_id):
        if "raw" in f:
            return bytes.fromhex(f["raw"])
        rid = f.get("id", "req")
        rid = req_id if rid == "req" else (w.LOGIN_ID if rid == "login" else rid)
        payload = bytes.fromhex(f["hex"]) if "hex" in f else bytes([f.get("fill", 0)]) * f.get("size", 0)
        return w.frame(f["code"], rid, payload)

    def _blob_for(self, fields):
        with self.lock:
            blob, synthetic = self.blob, dict(self.synthetic)
        if blob is not None:
            return blob
        sec = fields.get("SEC", "OPTION")
        req = {v: k for k, v in w.REQ_CODES.items()}.get(int(fields.get("REQ", "1")), "EOD")
        date = int(fields.get("start_date", "20240102"))
        if (sec, req) not in w.LAYOUTS:
            return w.assemble_blob([], [], w.SEC_TYPES.get(sec, 0))
        return w.synthetic_blob(sec, req, date, synthetic.get("contracts", 4),
                                synthetic.get("rows", 50), date)

    def _serve(self, listener, index, raw, script):
        sock = None
        try:
            raw.settimeout(10)
            sock = self.ctx.wrap_socket(raw, server_side=True)
            sock.settimeout(None)
            self._read_frame(sock, listener, index)  # CREDENTIALS
            self._read_frame(sock, listener, index)  # client information
            login = script.get("login", "ok")
            if login == "ok":
                sock.sendall(w.frame(w.SESSION_TOKEN, w.LOGIN_ID)
                             + w.frame(w.METADATA, w.LOGIN_ID, b"permissions"))
            else:
                for f in login.get("frames", []):
                    sock.sendall(self._frame(f, w.LOGIN_ID))
                then = login.get("then", "close")
                if then == "close":
                    time.sleep(0.1)
                    return
                if then == "silence":
                    while True:
                        self._read_exact(sock, 1)
            code, req_id, payload = self._read_frame(sock, listener, index)
            fields = w.request_fields(payload.decode("ascii", "replace"))
            reply = script.get("reply", "blob")
            if reply == "blob":
                blob = self._blob_for(fields)
                reply = [{"blob": {"from": 0, "to": len(blob)}}, {"end": True}]
            else:
                blob = None
            for step in reply:
                if "blob" in step:
                    blob = blob if blob is not None else self._blob_for(fields)
                    b = step["blob"]
                    lo, hi = b.get("from", 0), min(b.get("to", len(blob)), len(blob))
                    size = b.get("chunk") or self.chunk
                    for at in range(lo, hi, size):
                        sock.sendall(w.frame(w.FLAT_FILE, req_id, blob[at:min(hi, at + size)]))
                elif "end" in step:
                    sock.sendall(w.frame(w.FLAT_FILE_END, req_id))
                elif "raw" in step:
                    sock.sendall(bytes.fromhex(step["raw"]))
                elif "frame" in step:
                    sock.sendall(self._frame(step["frame"], req_id))
                elif "sleep" in step:
                    time.sleep(step["sleep"])
                elif "keepalive" in step:
                    k = step["keepalive"]
                    for _ in range(k.get("count", 1)):
                        sock.sendall(w.frame(w.KEEPALIVE, 0))
                        time.sleep(k.get("every", 0))
                elif "close" in step:
                    return
                elif "reset" in step:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                elif "stall" in step:
                    while True:
                        self._read_exact(sock, 1)
            # Wait for the client to go, so its reads of the last frames are not cut short.
            while True:
                self._read_exact(sock, 1)
        except (Closed, OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                (sock or raw).close()
            except OSError:
                pass
            raw.close()
            with self.lock:
                self.open -= 1
                self.lock.notify_all()

    # -- commands ------------------------------------------------------------------------------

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
            return {"ports": self.ports, "pin": self.pin}
        if name == "script":
            i = cmd.get("listener", 0)
            with self.lock:
                self.scripts[i] = list(cmd.get("connections", []))
                if "default" in cmd:
                    self.defaults[i] = cmd["default"]
            return {"ok": True}
        if name == "blob":
            with self.lock:
                if "hex" in cmd:
                    self.blob = bytes.fromhex(cmd["hex"])
                elif "path" in cmd:
                    with open(cmd["path"], "rb") as f:
                        self.blob = f.read()
                else:
                    self.blob = None
                    self.synthetic = {k: cmd[k] for k in ("contracts", "rows") if k in cmd}
            return {"ok": True}
        if name == "chunk":
            with self.lock:
                self.chunk = max(1, int(cmd["size"]))
            return {"ok": True}
        if name == "refuse":
            self.refuse(cmd.get("listener", 0))
            return {"ok": True}
        if name == "accept":
            self.accept(cmd.get("listener", 0))
            return {"ok": True}
        if name == "received":
            with self.lock:
                return {"frames": list(self.received)}
        if name == "stats":
            with self.lock:
                return {"accepted": list(self.accepted), "open": self.open}
        if name == "wait_closed":
            return {"ok": self.wait(lambda: self.open == 0, cmd.get("timeout", 10))}
        return {"error": "unknown command %r" % name}


class FlatFileServers:
    """The fake as a child process, for tests, benchmarks and the demo: certificates made in
    `cert_dir` (unless there already), `listeners` ports, and the settings that point a client
    at them."""

    def __init__(self, cert_dir, listeners=4, host="127.0.0.1", detached=False):
        import os
        import subprocess
        import sys

        if not os.path.exists(os.path.join(cert_dir, "server.pem")):
            subprocess.run([sys.executable, "-m", "testing.certs", cert_dir], check=True,
                           cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           start_new_session=detached)
        self.proc = FakeProcess("flatfile_fake", [
            "--cert", os.path.join(cert_dir, "server.pem"),
            "--key", os.path.join(cert_dir, "server.key"), "--listeners", str(listeners),
            "--host", host], detached=detached)
        self.host = host
        reply = self.command(cmd="ports")
        self.ports, self.pin = reply["ports"], reply["pin"]

    def command(self, **cmd):
        return self.proc.json_command(cmd)

    @property
    def servers(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return ",".join("%s:%d" % (host, p) for p in self.ports)

    @property
    def env(self):
        return {"QUORVIN_FLATFILES_SERVERS": self.servers,
                "QUORVIN_FLATFILES_SPKI_PINS": self.pin}

    def close(self):
        self.proc.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--listeners", type=int, default=1)
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()
    fake = Fake(args.cert, args.key, args.listeners, args.host)
    print(f"PORT {fake.ports[0]}", flush=True)
    serve_json_commands(fake.command)
    for i in range(len(fake.ports)):
        fake.refuse(i)


if __name__ == "__main__":
    main()
