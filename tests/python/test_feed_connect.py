"""The connection set-up of the feed and the flat files, from a fresh interpreter with a time
bound: against servers that misbehave during the TLS handshake, a nameserver that never answers,
servers pinned on the IPv6 loopback, and a kernel that refuses TCP no-delay."""

import re
import socket
import textwrap

import pytest

from conftest import run_python
from feed_support import HUNG_LOOKUPS, Feed, feed_env, skip_without_nameserver
from testing import seccomp
from testing.fake_procs import FakeProcess
from testing.flatfile_fake import FlatFileServers

HANDSHAKE = textwrap.dedent("""
    import time
    import velqor
    cfg = velqor.Config.production()
    cfg.streaming_connect_timeout_ms = 1000
    cfg.streaming_timeout_ms = 1000
    cfg.wait_mode = "park"
    c = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"), cfg)
    t0 = time.monotonic()
    try:
        c.start_streaming(lambda e: None)
        print("started", flush=True)
    except velqor.QuorvinError as e:
        print(f"{time.monotonic() - t0:.2f}", e, flush=True)
""")


def test_a_trickled_handshake_fails_within_connect_plus_read_timeout():
    # One byte every 0.3 s: every single read sees progress within the 1 s read timeout, so a
    # bound per read never fires; the handshake as a whole gets 1 s + 1 s.
    with FakeProcess("trickle_tls", ["--interval", "0.3"]) as server:
        r = run_python(HANDSHAKE, env={"QUORVIN_STREAMING_HOSTS": f"127.0.0.1:{server.port}",
                                       "QUORVIN_STREAMING_SPKI_PINS": "ab" * 32}, timeout=20)
    assert r.returncode == 0, r.stderr
    m = re.fullmatch(r"([\d.]+) (.*)\n", r.stdout)
    assert m, r.stdout
    assert 1.8 <= float(m[1]) <= 4.0, r.stdout
    assert (f"TLS handshake with 127.0.0.1:{server.port} failed: not complete within 2000 ms "
            "(connect timeout + read timeout)") in m[2], m[2]


# --- lookups that hang in the resolver ---------------------------------------------------------

GOOD_AFTER_HUNG = HUNG_LOOKUPS + textwrap.dedent("""
    hung = HungStarts(COUNT)
    say("hung", hung.seen)
    if STOP:
        say("left", hung.stop())
    good = velqor.StreamingClient(CREDS, feed_config("localhost"))
    t0 = time.monotonic()
    try:
        good.start_streaming(lambda e: None)
        say("good", f"{time.monotonic() - t0:.2f}", good.is_streaming())
    except velqor.QuorvinError as e:
        say("good", f"{time.monotonic() - t0:.2f}", e)
    good.stop_streaming()
    hung.stop()
    say("end")
""")


# (case, hung starts, whether they are stopped before the good start).
HUNG = [("more hung lookups than the pool once had threads", 17, False),
        ("starts stopped during hung lookups", 16, True)]


@pytest.mark.parametrize("case, count, stop", HUNG, ids=[h[0] for h in HUNG])
def test_a_good_host_connects_whatever_lookups_hang(feed, case, count, stop):
    # Each hung lookup holds a thread until the resolver gives up (30 s here): none of them may
    # hold up the lookup of a good host.
    code = GOOD_AFTER_HUNG.replace("COUNT", str(count)).replace("STOP", str(stop))
    r = run_python(code, env=feed_env(feed), timeout=60)
    skip_without_nameserver(r.stdout)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "hung True", lines  # every one of them reached the nameserver
    if stop:
        assert lines[1] == "left 0", lines  # a stop ends a start in its lookup at once
    good = lines[-2].split()
    # Its own time-outs are 1 s to connect and 3 s to log in.
    assert good[0] == "good" and good[2] == "True" and float(good[1]) < 4.0, lines
    assert lines[-1] == "end", lines


# --- the feed and the flat files side by side -------------------------------------------------

# Starts the feed and pulls a flat file against the servers the environment names; prints one
# line for each and, when asked, one for a historical call.
BOTH = textwrap.dedent("""
    import sys, time
    if sys.argv[1] == "refuse_no_delay":
        from testing.seccomp import refuse_tcp_no_delay
        try:
            refuse_tcp_no_delay()
        except OSError as e:
            print("no seccomp:", e)
            sys.exit(0)
    import velqor
    cfg = velqor.Config.production()
    cfg.streaming_connect_timeout_ms = 1000
    cfg.streaming_timeout_ms = 2000
    cfg.wait_mode = "park"
    cfg.flatfiles_max_attempts = 1
    s = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"), cfg)
    got = []
    try:
        s.start_streaming(lambda e: got.append(e.kind))
        t0 = time.monotonic()
        while "login_success" not in got and time.monotonic() - t0 < 10:
            time.sleep(0.01)
        print("feed", ",".join(got), flush=True)
        s.stop_streaming()
    except velqor.QuorvinError as e:
        print("feed failed:", e, flush=True)
    with velqor.Client(email="u@example.com", password="pw", config=cfg) as c:
        try:
            print("flat files", len(c.flat_files.option_eod("20240102")), flush=True)
        except velqor.QuorvinError as e:
            print("flat files failed:", e, flush=True)
        if sys.argv[1] == "refuse_no_delay":
            print("historical", list(c.market_data.stock_list_symbols()), flush=True)
""")


def run_both(feed, ff, services, mode=""):
    env = {**services.env, **feed_env(feed), **ff.env}
    code = BOTH.replace("sys.argv[1]", repr(mode))
    r = run_python(code, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="the machine has no IPv6 loopback")
def test_servers_pinned_on_the_ipv6_loopback(certs, services):
    # "[::1]:port": the address the TLS library reports back ("0:0:0:0:0:0:0:1") is the pinned
    # "::1".
    feed = Feed(certs, host="::1")
    try:
        with FlatFileServers(str(certs), listeners=1, host="::1") as ff:
            assert feed.hosts().startswith("[::1]:") and ff.servers.startswith("[::1]:")
            lines = run_both(feed, ff, services)
    finally:
        feed.close()
    assert lines[0].startswith("feed login_success"), lines
    assert lines[1].startswith("flat files ") and int(lines[1].split()[2]) > 0, lines


@pytest.mark.skipif(not seccomp.supported(), reason="needs seccomp on Linux x86-64 or aarch64")
def test_a_refused_no_delay_fails_the_feed_and_the_flat_files(certs, services):
    # The gRPC channels use the connection all the same.
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL", "MSFT"])
    feed = Feed(certs)
    try:
        with FlatFileServers(str(certs), listeners=1) as ff:
            lines = run_both(feed, ff, services, "refuse_no_delay")
            if lines[0].startswith("no seccomp:"):
                pytest.skip(lines[0])
            assert ff.command(cmd="stats")["accepted"] == [1]
        assert feed.cmd({"cmd": "stats"})["logins"] == 0
    finally:
        feed.close()
    refused = "Protocol not available (os error 92)"
    assert lines[0].startswith("feed failed:") and refused in lines[0], lines
    assert lines[1].startswith("flat files failed:") and refused in lines[1], lines
    assert lines[2] == "historical ['AAPL', 'MSFT']", lines
