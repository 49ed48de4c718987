"""Latency of one blocking call from Python: ours (velqor's stock_list_symbols) against a pure
Python grpcio client making the same request, both against the same DRAVOQ fake answering with a
pre-encoded reply of about 100 symbols. Also the time of a fresh `import velqor`.

Each client runs in a process of its own, after a warm-up, and times thousands of sequential
calls one by one; the rounds alternate between the two. Each round then runs both again through a
relay (CallTap) that stamps when it had read each call's whole request from the client and when it
hands the client the response's last frame: a call's latency less that span is the client's own
time with the call, which cannot be negative. The last line is one JSON object with
call_latency_ratio (our median / the peer's; target <= 0.5), import_ms (best fresh import),
client_time_ratio (the medians of the clients' own time per call, ours / the peer's) and
client_cpu_ratio (each client's own CPU per call, every thread of its process).

    python bench/python_call/run.py [--calls 3000] [--rounds 3] [--imports 7] [--smoke]

--smoke runs the same steps with 50 calls after 10 of warm-up, one round, two imports.
"""

import argparse
import bisect
import json
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import PYTHONPATH, ROOT  # noqa: E402

from testing.dravoq_fake import encode_chunks, write_messages  # noqa: E402
from testing.fake_procs import FakeProcess, client_env  # noqa: E402

SYMBOLS = [f"SYM{i:03d}" for i in range(100)]

OURS = """
import json, resource, sys, time, velqor
calls, warmup = int(sys.argv[1]), int(sys.argv[2])
CPU_SECONDS
with velqor.Client.from_env() as client:
    md = client.market_data
    for _ in range(warmup):
        md.stock_list_symbols()
    stamps = []
    cpu = cpu_seconds()
    for _ in range(calls):
        t = time.monotonic_ns()
        result = md.stock_list_symbols()
        stamps.append((t, time.monotonic_ns()))
    cpu = cpu_seconds() - cpu
    assert len(result) == 100
print(json.dumps({"stamps": stamps, "cpu_per_call": cpu / calls}))
"""

PEER = """
import json, resource, sys, time, grpc, zstandard
sys.path.insert(0, sys.argv[3])
from testing import proto_gen
calls, request = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
CPU_SECONDS
rpb = proto_gen.load("response_pb2")
channel = grpc.insecure_channel("127.0.0.1:" + sys.argv[4])
call = channel.unary_stream("/BetaEndpoints.BetaQuorvinDesk/GetStockListSymbols",
                            request_serializer=lambda b: b,
                            response_deserializer=rpb.ResponseData.FromString)
unzstd = zstandard.ZstdDecompressor()

def list_symbols():
    out = []
    for msg in call(request, timeout=60):
        payload = msg.compressed_data
        if msg.compression_description.algo == 1:
            payload = unzstd.decompress(payload, max_output_size=msg.original_size)
        table = rpb.DataTable.FromString(payload)
        i = list(table.headers).index("symbol")
        out.extend(row.values[i].text for row in table.data_table)
    return out

for _ in range(int(sys.argv[5])):
    list_symbols()
stamps = []
cpu = cpu_seconds()
for _ in range(calls):
    t = time.monotonic_ns()
    result = list_symbols()
    stamps.append((t, time.monotonic_ns()))
cpu = cpu_seconds() - cpu
assert len(result) == 100
print(json.dumps({"stamps": stamps, "cpu_per_call": cpu / calls}))
"""

# The client process's own CPU seconds, every thread's (user + system).
CPU_SECONDS = """
def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
"""
OURS = OURS.replace("CPU_SECONDS", CPU_SECONDS)
PEER = PEER.replace("CPU_SECONDS", CPU_SECONDS)


def cpu_seconds(pid):
    """User + system CPU seconds of a process so far (Linux)."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# HTTP/2 (RFC 9113): the client's connection preface, a frame's header, the frame types and flags
# that end a stream's side, and the header block's end.
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, CONTINUATION = 0x0, 0x1, 0x3, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4


class Frames:
    """One direction of an HTTP/2 connection, fed its bytes as they come: which streams each
    piece ends (the frame with END_STREAM read whole, with the rest of its header block; or a
    RST_STREAM)."""

    def __init__(self, preface=b""):
        self.skip = len(preface)
        self.head = b""
        self.left = 0  # payload bytes of the current frame still to come
        self.kind = self.flags = self.stream = 0
        self.ending = set()  # streams whose END_STREAM header block waits for its CONTINUATION

    def feed(self, data):
        ended, at = [], 0
        if self.skip:
            at = min(self.skip, len(data))
            self.skip -= at
        while at < len(data):
            if self.left == 0 and len(self.head) < 9:
                take = min(9 - len(self.head), len(data) - at)
                self.head += data[at:at + take]
                at += take
                if len(self.head) < 9:
                    break
                self.left = int.from_bytes(self.head[:3], "big")
                self.kind, self.flags = self.head[3], self.head[4]
                self.stream = int.from_bytes(self.head[5:9], "big") & 0x7FFFFFFF
            take = min(self.left, len(data) - at)
            self.left -= take
            at += take
            if self.left == 0:
                self.head = b""
                if self.stream and self.frame_ends_stream():
                    ended.append(self.stream)
        return ended

    def frame_ends_stream(self):
        if self.kind == RST_STREAM:
            return True
        if self.kind == HEADERS and self.flags & END_STREAM and not self.flags & END_HEADERS:
            self.ending.add(self.stream)
            return False
        if self.kind == CONTINUATION and self.flags & END_HEADERS and self.stream in self.ending:
            self.ending.discard(self.stream)
            return True
        return self.kind in (DATA, HEADERS) and bool(self.flags & END_STREAM)


class CallTap:
    """A relay between the clients and the fake (plain h2c on loopback) that stamps, for every
    call (an HTTP/2 stream), when it had read the request's last frame from the client and when it
    is about to hand the client the response's last one (its trailers), on the clock the clients
    stamp their calls with (CLOCK_MONOTONIC, time.monotonic_ns). Whatever the fake does with the
    call lies between the two: the request cannot reach the relay before the client sent it, nor
    the client return before the relay handed it the trailers. One thread relays every
    connection, as each call comes after the one before; while a client is connected it polls
    its sockets without sleeping, so that a wake-up of its own is no part of either client's
    time."""

    def __init__(self, upstream_port):
        self.upstream = ("127.0.0.1", upstream_port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.spans = []  # (request read, response handed) per call, in ns
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.relay, name="call-tap", daemon=True)
        self.thread.start()

    def take_spans(self):
        with self.lock:
            spans, self.spans = self.spans, []
        return spans

    def close(self):
        self.stopping.set()
        self.thread.join(10)
        self.listener.close()

    def relay(self):
        sel = selectors.DefaultSelector()
        sel.register(self.listener, selectors.EVENT_READ)
        conns = set()
        try:
            while not self.stopping.is_set():
                for key, _ in sel.select(timeout=0 if conns else 0.1):
                    if key.fileobj is self.listener:
                        conns.add(self.accept(sel))
                    elif not self.forward(*key.data):
                        pair = key.data[5]
                        if pair in conns:
                            conns.discard(pair)
                            for s in pair:
                                sel.unregister(s)
                                s.close()
        finally:
            for pair in conns:
                for s in pair:
                    s.close()
            sel.close()

    def accept(self, sel):
        client, _ = self.listener.accept()
        server = socket.create_connection(self.upstream)
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        requests = {}  # stream -> when its request's last frame was read
        pair = (client, server)
        sel.register(client, selectors.EVENT_READ,
                     (client, server, Frames(PREFACE), requests, True, pair))
        sel.register(server, selectors.EVENT_READ,
                     (server, client, Frames(), requests, False, pair))
        return pair

    def forward(self, src, dst, frames, requests, from_client, pair):
        """Relays what `src` has to `dst`; False once either side has closed."""
        try:
            data = src.recv(1 << 18)
        except OSError:
            return False
        read = time.monotonic_ns()
        if not data:
            return False
        ended = frames.feed(data)
        if from_client:
            for stream in ended:
                requests[stream] = read
        else:
            handed = time.monotonic_ns()
            with self.lock:
                self.spans += [(requests.pop(s), handed) for s in ended if s in requests]
        try:
            dst.sendall(data)
        except OSError:
            return False
        return True


def client_times(stamps, spans):
    """Each call's latency less the relay's span of it, in seconds: the span whose request was read
    during the call (the calls come one after another, so each has one). A span that is not
    within its call's latency, which cannot be on one clock, stops the benchmark."""
    spans = sorted(spans)
    starts = [start for start, _ in spans]
    out = []
    for t0, t1 in stamps:
        i = bisect.bisect_left(starts, t0)
        inside = bisect.bisect_right(starts, t1) - i
        if inside != 1 or spans[i][1] > t1:
            sys.exit(f"the relay's spans do not match the call at {t0}..{t1} ns: "
                     f"{spans[i:i + max(inside, 1)]}")
        out.append(((t1 - t0) - (spans[i][1] - spans[i][0])) / 1e9)
    return out


def latencies(stamps):
    return [(t1 - t0) / 1e9 for t0, t1 in stamps]


IMPORT = "import time; t = time.perf_counter(); import velqor; print((time.perf_counter() - t) * 1e3)"


def run(code, env, *args):
    done = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                          text=True, timeout=600)
    if done.returncode != 0:
        sys.exit(f"child failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--imports", type=int, default=7)
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--smoke", action="store_true", help="few calls, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        args.calls, args.rounds, args.imports, args.warmup = 50, 1, 2, 10

    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    with tempfile.TemporaryDirectory() as tmp, FakeProcess("kaevel_fake") as kaevel, \
            FakeProcess("dravoq_fake") as dravoq:
        reply = os.path.join(tmp, "symbols.rec")
        write_messages(reply, encode_chunks({"headers": ["symbol"],
                                             "rows": [[s] for s in SYMBOLS]}, use_zstd=True))
        dravoq.json_command({"cmd": "script", "method": "GetStockListSymbols",
                             "calls": [[{"file": reply}]]})
        env.update(client_env(kaevel.port, dravoq.port), QUORVIN_API_KEY="bench-key")
        tap = CallTap(dravoq.port)
        tapped_env = dict(env, QUORVIN_MARKET_DATA_PORT=str(tap.port))
        ours, peer = [], []
        # Each call's latency less the relay's span of it, in the rounds through the relay.
        own_time = {"ours": [], "peer": []}
        # Each client's own CPU per call (every thread of its process), per round.
        client_cpu = {"ours": [], "peer": []}
        # The fake's own CPU per call while each client runs: it is in both latencies.
        fake_cpu = {"ours": [], "peer": []}
        per_run = args.calls + args.warmup
        try:
            for r in range(args.rounds):
                before = cpu_seconds(dravoq.proc.pid)
                out = run(OURS, env, str(args.calls), str(args.warmup))
                ours += latencies(out["stamps"])
                client_cpu["ours"].append(out["cpu_per_call"])
                fake_cpu["ours"].append((cpu_seconds(dravoq.proc.pid) - before) / per_run)
                if r == 0:
                    # The peer sends the very bytes ours sent.
                    request = dravoq.json_command({"cmd": "requests"})["requests"][0]["body"]
                before = cpu_seconds(dravoq.proc.pid)
                out = run(PEER, env, str(args.calls), request, ROOT, str(dravoq.port),
                          str(args.warmup))
                peer += latencies(out["stamps"])
                client_cpu["peer"].append(out["cpu_per_call"])
                fake_cpu["peer"].append((cpu_seconds(dravoq.proc.pid) - before) / per_run)
                # The same calls through the relay, for the clients' own time alone.
                tap.take_spans()
                out = run(OURS, tapped_env, str(args.calls), str(args.warmup))
                own_time["ours"] += client_times(out["stamps"], tap.take_spans())
                out = run(PEER, tapped_env, str(args.calls), request, ROOT, str(tap.port),
                          str(args.warmup))
                own_time["peer"] += client_times(out["stamps"], tap.take_spans())
                dravoq.json_command({"cmd": "reset"})
                dravoq.json_command({"cmd": "script", "method": "GetStockListSymbols",
                                     "calls": [[{"file": reply}]]})
        finally:
            tap.close()
        imports = [float(subprocess.run([sys.executable, "-c", IMPORT], env=env, check=True,
                                        capture_output=True, text=True).stdout)
                   for _ in range(args.imports)]

    def us(values, q):
        return statistics.quantiles(values, n=100)[q - 1] * 1e6

    ours_median, peer_median = statistics.median(ours), statistics.median(peer)
    for name, values in (("ours", ours), ("peer", peer)):
        print(f"{name}: {len(values)} calls, median {statistics.median(values) * 1e6:.0f} us, "
              f"p10 {us(values, 10):.0f} us, p90 {us(values, 90):.0f} us, "
              f"p99 {us(values, 99):.0f} us")
    fake_ours = statistics.median(fake_cpu["ours"])
    fake_peer = statistics.median(fake_cpu["peer"])
    print(f"the fake's CPU per call: {fake_ours * 1e6:.0f} us serving ours, "
          f"{fake_peer * 1e6:.0f} us serving the peer")
    own_ours = statistics.median(own_time["ours"])
    own_peer = statistics.median(own_time["peer"])
    print("each client's own time per call (its latency less the relay's span from the request "
          "read to the trailers handed over):")
    for name, values in own_time.items():
        print(f"  {name}: median {statistics.median(values) * 1e6:.0f} us, least "
              f"{min(values) * 1e6:.0f} us, p90 {us(values, 90):.0f} us")
    print(f"  ratio {own_ours / own_peer:.2f}")
    cpu_ours = statistics.median(client_cpu["ours"])
    cpu_peer = statistics.median(client_cpu["peer"])
    print(f"each client's own CPU per call (every thread): ours {cpu_ours * 1e6:.0f} us, "
          f"peer {cpu_peer * 1e6:.0f} us, ratio {cpu_ours / cpu_peer:.2f}")
    print(f"import velqor: best {min(imports):.1f} ms of {len(imports)}")
    print(json.dumps({"call_latency_ratio": round(ours_median / peer_median, 3),
                      "import_ms": round(min(imports), 1),
                      "ours_median_us": round(ours_median * 1e6, 1),
                      "peer_median_us": round(peer_median * 1e6, 1),
                      "fake_cpu_us": round(fake_ours * 1e6, 1),
                      "ours_client_us": round(own_ours * 1e6, 1),
                      "peer_client_us": round(own_peer * 1e6, 1),
                      "client_time_ratio": round(own_ours / own_peer, 3),
                      "ours_cpu_us": round(cpu_ours * 1e6, 1),
                      "peer_cpu_us": round(cpu_peer * 1e6, 1),
                      "client_cpu_ratio": round(cpu_ours / cpu_peer, 3),
                      "calls": len(ours)}))


if __name__ == "__main__":
    main()
