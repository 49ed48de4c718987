"""Sharded pulls cut just as their bands end: by the call's deadline, by an asyncio cancel. Each
cut must end the call and give everything back, however its moment falls against the bands'
ends; a band's end that slipped past the cut would leave the call waiting for it for good."""

import subprocess

from conftest import start_python
from stream_support import table

FORMS = ["list", "stream", "cancel"]

# One child per form: a few hundred pulls of January cut into 20 bands, whose first band answers
# 30 ms late, each cut at 0.7 to 1.3 times what an uncut pull takes, so that the cut lands now
# before, now after the bands' ends. A watchdog ends the child when a pull does not end within
# 10 s. After the pulls the client is closed and dropped: its connections to the service must
# go, which they do only once no call of it is left suspended.
CHILD = r"""
import asyncio, faulthandler, gc, os, sys, threading, time, velqor

FORM, PULLS = os.environ["PULL_FORM"], int(os.environ["PULLS"])
PORT = int(os.environ["QUORVIN_MARKET_DATA_PORT"])
cfg = velqor.Config.production()
cfg.bulk_fetch = "auto"
cfg.max_concurrent_requests = 20
client = velqor.Client(email="user@example.com", password="pw", config=cfg)
md = client.market_data

def january(timeout_ms):
    return (md.stock_history_trade_builder("AAPL").start_date("20240101").end_date("20240131")
            .timeout_ms(timeout_ms))

last = [time.monotonic(), 0]
def watchdog():
    while True:
        time.sleep(0.5)
        if time.monotonic() - last[0] > 10:
            print("HUNG after", last[1], "pulls", flush=True)
            faulthandler.dump_traceback(all_threads=True)
            os._exit(3)
threading.Thread(target=watchdog, daemon=True).start()

async def cancelled_after(ms):
    task = asyncio.ensure_future(january(0).list_async())
    await asyncio.sleep(ms / 1000)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        return "cancelled"
    return "returned"

# The cuts are spread around the time an uncut pull takes here, which the load of the machine
# decides and which changes as the test runs: the centre follows it, moving up after a pull that
# was cut and down after one that ended first.
took = []
for _ in range(15):
    started = time.monotonic()
    january(0).list()
    took.append((time.monotonic() - started) * 1000)
    last[0] = time.monotonic()
centre = sorted(took)[len(took) // 2]

loop = asyncio.new_event_loop()
outcomes = {}
for i in range(PULLS):
    ms = max(1, round(centre * (0.7 + 0.075 * (i % 9))))
    try:
        if FORM == "list":  # cut by its deadline
            january(ms).list()
            outcome = "returned"
        elif FORM == "stream":
            january(ms).stream(lambda chunk: None)
            outcome = "returned"
        else:  # an asyncio cancel
            outcome = loop.run_until_complete(cancelled_after(ms))
    except velqor.DeadlineExceededError:
        outcome = "deadline"
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
    centre *= 0.97 if outcome == "returned" else 1.03
    last[:] = [time.monotonic(), i + 1]
loop.close()

def sockets_to_service():
    # This process's TCP sockets connected to the service's port.
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = 0
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[2].rsplit(":", 1)[1], 16) == PORT and fields[9] in inodes:
                found += 1
    return found

client.close()
del client, md
gc.collect()
deadline = time.monotonic() + 10
while sockets_to_service() and time.monotonic() < deadline:
    time.sleep(0.05)
print("DONE", sorted(outcomes.items()), "sockets", sockets_to_service(), flush=True)
"""


def test_a_pull_cut_as_its_bands_end_ends_and_leaves_nothing(services):
    services.script("GetStockHistoryTrade", [{"delay_ms": 30},
                                             {"table": table("stock_history_trade", 2)}],
                    match="20240101")
    services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 2)}])
    # The three forms at once: each child's pulls meet the others' load, which spreads the
    # moments of their cuts further.
    children = {}
    for form in FORMS:
        children[form] = start_python(CHILD, {**services.env, "PULL_FORM": form, "PULLS": "400"},
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for form, child in children.items():
        try:
            out, err = child.communicate(timeout=1200)
        except subprocess.TimeoutExpired:
            for c in children.values():
                c.kill()
            out, err = child.communicate()
        assert child.returncode == 0 and out.startswith("DONE"), f"{form}: {out}{err}"
        outcomes = out.split("sockets")[0]
        # The cuts land on both sides of the bands' ends, or the test shows nothing.
        assert ("deadline" in outcomes or "cancelled" in outcomes) and "returned" in outcomes, \
            f"{form}: {out}"
        assert out.split()[-1] == "0", f"{form}: the closed client's connection stayed open: {out}"
