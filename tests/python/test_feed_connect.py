"""The feed's connection set-up against servers that misbehave during the TLS handshake, from a
fresh interpreter with a time bound."""

import re
import textwrap

from conftest import run_python
from testing.fake_procs import FakeProcess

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
