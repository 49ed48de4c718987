"""Transport benchmark: a local grpcio server streams about 1 GiB of pre-encoded ResponseData
messages; our client (bench program `transport`) and grpcio's own Python client (C core)
receive the same stream, one after the other, in one run, and so does the socket path's floor
(the same program with `--floor`: one thread, blocking reads, nothing copied out). Prints client
CPU seconds per GiB and wall time for each, the ratios, and as the last line one JSON object.

Usage: python bench/transport/run.py [--binary build/default/bench/transport]
                                      [--mib 1024] [--message-kib 256] [--rounds 3] [--smoke]

--smoke runs the same steps on an 8 MiB stream, one round.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import BUILD  # noqa: E402

METHOD = "/BetaEndpoints.BetaQuorvinDesk/GetStockHistoryTrade"

SERVER = r'''
import sys, os
from concurrent import futures
import grpc

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)

size, count = int(sys.argv[1]), int(sys.argv[2])
payload = os.urandom(size)  # incompressible, like zstd output
# ResponseData: compressed_data (1), compression_description {algo: 1} (2), original_size (3)
message = (b"\x0a" + varint(len(payload)) + payload + b"\x12\x02\x08\x01" +
           b"\x18" + varint(size * 4))

def handler(request, context):
    for _ in range(count):
        yield message

class Generic(grpc.GenericRpcHandler):
    def service(self, details):
        return grpc.unary_stream_rpc_method_handler(handler)

server = grpc.server(futures.ThreadPoolExecutor(max_workers=4),
                     options=[("grpc.max_send_message_length", 64 << 20)])
server.add_generic_rpc_handlers((Generic(),))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(f"PORT {port}", flush=True)
sys.stdin.read()
server.stop(0)
'''

GRPCIO_CLIENT = r'''
import json, resource, sys, time
import grpc
port, method = sys.argv[1], sys.argv[2]
ch = grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.max_receive_message_length", 64 << 20)])
call = ch.unary_stream(method)
grpc.channel_ready_future(ch).result(timeout=10)
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
c0, t0 = cpu(), time.perf_counter()
total = n = 0
for m in call(b""):
    total += len(m)
    n += 1
wall, used = time.perf_counter() - t0, cpu() - c0
print(json.dumps({"bytes": total, "messages": n, "wall_s": wall, "cpu_s": used}))
'''


def run_client(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(BUILD, "bench", "transport"))
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--message-kib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", type=int, default=0, help="runtime workers of our client (0: default)")
    ap.add_argument("--smoke", action="store_true", help="a short stream, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        args.mib, args.rounds = 8, 1
    size = args.message_kib * 1024
    count = args.mib * 1024 * 1024 // size
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(size), str(count)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().split()[1]
        ours, theirs, floor = [], [], []
        for _ in range(args.rounds):
            extra = [str(args.workers)] if args.workers else []
            ours.append(run_client([args.binary, port, METHOD, *extra]))
            theirs.append(run_client([sys.executable, "-c", GRPCIO_CLIENT, port, METHOD]))
            floor.append(run_client([args.binary, "--floor", port, METHOD]))
    finally:
        server.stdin.close()
        server.wait(timeout=10)

    def summary(runs):
        gib = runs[0]["bytes"] / (1 << 30)
        cpu = statistics.median(r["cpu_s"] for r in runs) / gib
        wall = statistics.median(r["wall_s"] for r in runs)
        return gib, cpu, wall

    gib, our_cpu, our_wall = summary(ours)
    _, their_cpu, their_wall = summary(theirs)
    _, floor_cpu, floor_wall = summary(floor)
    for runs in (theirs, floor):
        if runs[0]["bytes"] != ours[0]["bytes"] or runs[0]["messages"] != ours[0]["messages"]:
            sys.exit(f"the clients read different streams: {ours[0]} against {runs[0]}")
    print(f"stream: {gib:.3f} GiB in {ours[0]['messages']} messages of {args.message_kib} KiB, "
          f"median of {args.rounds} rounds")
    print(f"velqor client : {our_cpu:7.3f} CPU s/GiB   wall {our_wall:7.3f} s")
    print(f"grpcio client : {their_cpu:7.3f} CPU s/GiB   wall {their_wall:7.3f} s")
    print(f"socket floor  : {floor_cpu:7.3f} CPU s/GiB   wall {floor_wall:7.3f} s")
    print(f"ratios (velqor / grpcio): cpu {our_cpu / their_cpu:.3f}  wall {our_wall / their_wall:.3f}")
    print(f"ratios (velqor / floor) : cpu {our_cpu / floor_cpu:.3f}; floor / grpcio cpu "
          f"{floor_cpu / their_cpu:.3f}")
    print(json.dumps({"gib": round(gib, 4), "velqor_cpu_s_per_gib": round(our_cpu, 4),
                      "grpcio_cpu_s_per_gib": round(their_cpu, 4), "velqor_wall_s": round(our_wall, 4),
                      "grpcio_wall_s": round(their_wall, 4),
                      "cpu_ratio": round(our_cpu / their_cpu, 4),
                      "wall_ratio": round(our_wall / their_wall, 4),
                      "floor_cpu_s_per_gib": round(floor_cpu, 4),
                      "floor_ratio": round(our_cpu / floor_cpu, 4)}))


if __name__ == "__main__":
    main()
