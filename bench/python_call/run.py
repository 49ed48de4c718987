"""Latency of one blocking call from Python: ours (velqor's stock_list_symbols) against a pure
Python grpcio client making the same request, both against the same DRAVOQ fake answering with a
pre-encoded reply of about 100 symbols. Also the time of a fresh `import velqor`.

Each client runs in a process of its own, after a warm-up, and times thousands of sequential
calls one by one; the rounds alternate between the two. The last line is one JSON object with
call_latency_ratio (our median / the peer's; target <= 0.5), import_ms (best fresh import),
client_side_ratio (each median minus the fake's CPU per call) and client_cpu_ratio (each
client's own CPU per call, every thread of its process).

    python bench/python_call/run.py [--calls 3000] [--rounds 3] [--imports 7] [--smoke]

--smoke runs the same steps with 50 calls after 10 of warm-up, one round, two imports.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from testing.dravoq_fake import encode_chunks, write_messages  # noqa: E402
from testing.fake_procs import FakeProcess, client_env  # noqa: E402

PKG = os.path.join(ROOT, "build", "default", "python_pkg")
SYMBOLS = [f"SYM{i:03d}" for i in range(100)]

OURS = """
import json, resource, sys, time, velqor
calls, warmup = int(sys.argv[1]), int(sys.argv[2])
CPU_SECONDS
with velqor.Client.from_env() as client:
    md = client.market_data
    for _ in range(warmup):
        md.stock_list_symbols()
    times = []
    cpu = cpu_seconds()
    for _ in range(calls):
        t = time.perf_counter()
        result = md.stock_list_symbols()
        times.append(time.perf_counter() - t)
    cpu = cpu_seconds() - cpu
    assert len(result) == 100
print(json.dumps({"times": times, "cpu_per_call": cpu / calls}))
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
times = []
cpu = cpu_seconds()
for _ in range(calls):
    t = time.perf_counter()
    result = list_symbols()
    times.append(time.perf_counter() - t)
cpu = cpu_seconds() - cpu
assert len(result) == 100
print(json.dumps({"times": times, "cpu_per_call": cpu / calls}))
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

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PKG, ROOT]))
    with tempfile.TemporaryDirectory() as tmp, FakeProcess("kaevel_fake") as kaevel, \
            FakeProcess("dravoq_fake") as dravoq:
        reply = os.path.join(tmp, "symbols.rec")
        write_messages(reply, encode_chunks({"headers": ["symbol"],
                                             "rows": [[s] for s in SYMBOLS]}, use_zstd=True))
        dravoq.json_command({"cmd": "script", "method": "GetStockListSymbols",
                             "calls": [[{"file": reply}]]})
        env.update(client_env(kaevel.port, dravoq.port), QUORVIN_API_KEY="bench-key")
        ours, peer = [], []
        # Each client's own CPU per call (every thread of its process), per round.
        client_cpu = {"ours": [], "peer": []}
        # The fake's own CPU per call while each client runs: it is in both latencies.
        fake_cpu = {"ours": [], "peer": []}
        per_run = args.calls + args.warmup
        for r in range(args.rounds):
            before = cpu_seconds(dravoq.proc.pid)
            out = run(OURS, env, str(args.calls), str(args.warmup))
            ours += out["times"]
            client_cpu["ours"].append(out["cpu_per_call"])
            fake_cpu["ours"].append((cpu_seconds(dravoq.proc.pid) - before) / per_run)
            if r == 0:
                # The peer sends the very bytes ours sent.
                request = dravoq.json_command({"cmd": "requests"})["requests"][0]["body"]
            before = cpu_seconds(dravoq.proc.pid)
            out = run(PEER, env, str(args.calls), request, ROOT, str(dravoq.port),
                      str(args.warmup))
            peer += out["times"]
            client_cpu["peer"].append(out["cpu_per_call"])
            fake_cpu["peer"].append((cpu_seconds(dravoq.proc.pid) - before) / per_run)
            dravoq.json_command({"cmd": "reset"})
            dravoq.json_command({"cmd": "script", "method": "GetStockListSymbols",
                                 "calls": [[{"file": reply}]]})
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
    # What each client adds to the fake's own time (an estimate: the fake's CPU per call stands
    # for its share of the latency).
    client_ratio = (ours_median - fake_ours) / (peer_median - fake_peer)
    print(f"client side alone (median minus the fake's CPU): ours "
          f"{(ours_median - fake_ours) * 1e6:.0f} us, peer {(peer_median - fake_peer) * 1e6:.0f} us, "
          f"ratio {client_ratio:.2f}")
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
                      "client_side_ratio": round(client_ratio, 3),
                      "ours_cpu_us": round(cpu_ours * 1e6, 1),
                      "peer_cpu_us": round(cpu_peer * 1e6, 1),
                      "client_cpu_ratio": round(cpu_ours / cpu_peer, 3),
                      "calls": len(ours)}))


if __name__ == "__main__":
    main()
