"""The smoke test of an installed wheel: starts the local fakes of the login, the historical
service, the feed and the flat-file servers with this interpreter, then runs a short user program
(CLIENT below) with another interpreter, the one of the venv the wheel was installed into, which
has nothing of the repository on its path: one historical pull to Arrow, pandas and polars, one
feed session that receives a quote, one flat-file day in memory and one written to a file. Then
it checks the names that the installed module exports (EXPORTS), and that mypy, reading the
packages of that venv, types a program with the installed stubs and reports a misuse.

    python -m testing.wheel_smoke VENV_PYTHON

`run` takes a minimal root too (testing/minimal_root.py): the user program then runs inside it,
with the venv's interpreter there, and the types are not checked (mypy runs outside any root).
"""

import json
import os
import subprocess
import sys
import tempfile
import threading

from testing.fake_procs import FakeProcess, client_env
from testing.flatfile_fake import FlatFileServers

CLIENT = r'''
import json, os, pathlib, queue, sys, tempfile
from importlib.metadata import version
import velqor

so = pathlib.Path(velqor.__file__)
# The module must be the installed one, built without debug information.
assert "site-packages" in so.parts, so
assert b".debug_info" not in so.read_bytes(), f"{so} carries debug information"
# The submodules written in Python come with it, found without being imported.
import importlib.util
dask_spec = importlib.util.find_spec("velqor.dask")
assert dask_spec is not None and "site-packages" in pathlib.Path(dask_spec.origin).parts, dask_spec
assert "velqor.dask" not in sys.modules and "dask" not in sys.modules

with velqor.Client.from_env() as client:
    bars = client.market_data.stock_history_eod("AAPL", "20240102", "20240105")
    table, frame, pl = bars.to_arrow(), bars.to_pandas(), bars.to_polars()
    assert table.num_rows == frame.shape[0] == pl.height == len(bars) == 2, len(bars)
    assert list(frame["close"]) == [186.0, 187.0], frame

    events = queue.Queue()
    with client.streaming(events.put) as session:
        session.subscribe(velqor.Contract.stock("SPY").quote())
        while True:
            event = events.get(timeout=30)
            if event.kind == "quote":
                break
    assert event.contract.symbol == "SPY", event

    eod = client.flat_files.option_eod("20240102")
    assert len(eod) > 0 and len(eod.to_pandas()) == len(eod)
    with tempfile.TemporaryDirectory() as out:
        path = client.flatfile_to_path("STOCK", "EOD", "20240102", os.path.join(out, "eod"))
        assert pathlib.Path(path).read_text().startswith("symbol,"), path
print(json.dumps({"distribution": "velqor-py " + version("velqor-py"), "module": str(so), "bytes": so.stat().st_size, "bars": len(bars),
                  "flat_file_rows": len(eod)}))
'''


# A typed program for mypy, run with the installed venv's interpreter as the one it reads the
# packages of: the wheel's stub package must give the module its types (an untyped module fails
# `--strict`, a missing one too), and a misuse must be reported.
TYPED = """
from typing import assert_type
import velqor

def bars(client: velqor.Client) -> velqor.EodTickList:
    pull = client.market_data.stock_history_eod_builder("AAPL", "20240102", "20240105")
    assert_type(pull.timeout_ms(1000), velqor.StockHistoryEodBuilder)
    assert_type(velqor.util.timestamp_ms(20240102, 0), int | None)
    return client.market_data.stock_history_eod("AAPL", "20240102", "20240105")
"""
MISUSE = """
import velqor
velqor.Client.from_env().market_data.stock_history_eod(20240102, "20240102", "20240105")
"""


def check_types(venv_python, where):
    """mypy --strict over the typed program and the misuse, against the installed venv."""
    for name, text in (("typed.py", TYPED), ("misuse.py", MISUSE)):
        with open(os.path.join(where, name), "w") as f:
            f.write(text)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}

    def mypy(name):
        return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull,
                               "--python-executable", venv_python, "--no-error-summary", name],
                              cwd=where, env=env, capture_output=True, text=True, timeout=300)

    typed, misuse = mypy("typed.py"), mypy("misuse.py")
    if typed.returncode != 0:
        return f"mypy --strict with the installed stubs failed:\n{typed.stdout}{typed.stderr}"
    if 'incompatible type "int"; expected "str"' not in misuse.stdout:
        return f"mypy did not report the misuse:\n{misuse.stdout}{misuse.stderr}"
    return None


# The dynamic symbols the module defines: its entry point alone; nothing of the core, the standard
# library, asio or {fmt}, and none of the hooks that the tests' own builds export.
EXPORTS = ["PyInit_velqor"]
# What the tests' own builds (VELQOR_TEST_HOOKS) export beside it: the C hooks of the test-only
# module velqor_test_hooks.
TEST_HOOKS = ["velqor_testing_arm_fault", "velqor_testing_arm_hold", "velqor_testing_counter",
              "velqor_testing_exit_wait_count", "velqor_testing_let_go",
              "velqor_testing_on_library_thread", "velqor_testing_random_device",
              "velqor_testing_run_as_stream_handler",
              "velqor_testing_signal_checks", "velqor_testing_thread_churn",
              "velqor_testing_unwind_through_a_cleanup", "velqor_testing_wait_held"]


def exported_names(path):
    """The names of the dynamic symbols that the shared object at path defines, sorted (read with
    pyelftools, which takes a module of either architecture)."""
    from elftools.elf.elffile import ELFFile

    with open(path, "rb") as f:
        symbols = ELFFile(f).get_section_by_name(".dynsym").iter_symbols()
        return sorted({s.name for s in symbols if s.name and s["st_shndx"] != "SHN_UNDEF"
                       and s["st_info"]["bind"] != "STB_LOCAL"})


# The weak undefined symbols every shared object names, the C runtime's start-up ones.
CRT_WEAK = {"__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable",
            "_Jv_RegisterClasses"}


def weak_hooks(path):
    """The weak undefined symbols of the shared object at path that no library versions, less
    CRT_WEAK, sorted: hooks that the first library of the process defining them would answer
    (zstd's trace hooks, where it is built with them)."""
    from elftools.elf.elffile import ELFFile

    with open(path, "rb") as f:
        elf = ELFFile(f)
        versions = elf.get_section_by_name(".gnu.version")
        names = set()
        for i, s in enumerate(elf.get_section_by_name(".dynsym").iter_symbols()):
            if (s.name and s["st_shndx"] == "SHN_UNDEF" and s["st_info"]["bind"] == "STB_WEAK"
                    and s.name not in CRT_WEAK
                    and (versions is None or versions.get_symbol(i)["ndx"] in (
                        "VER_NDX_LOCAL", "VER_NDX_GLOBAL"))):
                names.add(s.name)
        return sorted(names)


def price(v):
    return {"price": [int(round(v * 100)), 8]}


def send_a_quote(feed):
    """Once the client has subscribed, the fake feed sends it one quote of SPY."""
    feed.json_command({"cmd": "auto_reply", "result": 0})
    feed.json_command({"cmd": "wait_frames", "code": 21, "count": 1, "timeout": 60})
    feed.json_command({
        "cmd": "ticks", "contracts": [{"id": 1, "symbol": "SPY", "sec_type": 0}],
        "rows": [{"code": 21, "id": 1,
                  "fields": [34200000, 5, 1, 47510, 0, 9, 2, 47512, 0, 8, 20240102]}]})


def main(venv_python):
    with tempfile.TemporaryDirectory(prefix="velqor-wheel-smoke-") as certs:
        return run(venv_python, certs)


def run(venv_python, certs, root=None, slowness=1):
    with FlatFileServers(certs) as flat_files, FakeProcess("kaevel_fake") as kaevel, \
            FakeProcess("dravoq_fake") as dravoq, \
            FakeProcess("strelq_fake", ["--cert", os.path.join(certs, "server.pem"),
                                        "--key", os.path.join(certs, "server.key")]) as feed:
        kaevel.command('reply 200 {"sessionId": "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30"}')
        eod = {"headers": ["created", "last_trade", "open", "high", "low", "close", "volume",
                           "count", "date"],
               "rows": [[57600000, 57599000, price(o), price(o + 2), price(o - 1), price(o + 1),
                         1000, 10, day] for o, day in ((185.0, 20240102), (186.0, 20240103))]}
        dravoq.json_command({"cmd": "script", "method": "GetStockHistoryEod",
                             "calls": [[{"table": eod, "zstd": True}]]})
        env = {k: v for k, v in client_env(kaevel.port, dravoq.port).items()
               if k != "PYTHONPATH"}
        env.update(flat_files.env, QUORVIN_API_KEY="smoke-api-key",
                   QUORVIN_STREAMING_HOSTS=f"127.0.0.1:{feed.port}")
        with open(os.path.join(certs, "server.spki")) as f:
            env["QUORVIN_STREAMING_SPKI_PINS"] = f.read().strip()
        threading.Thread(target=send_a_quote, args=(feed,), daemon=True).start()
        # Run from elsewhere, so that nothing of the repository can be imported by accident.
        command = [venv_python, "-I", "-c", CLIENT]
        if root is not None:
            command = root.command(command)
            env = root.env(**{k: v for k, v in env.items() if k.startswith("QUORVIN_")})
        # `slowness` stretches the bound for a root whose programs run under emulation.
        done = subprocess.run(command, env=env, cwd=certs, capture_output=True, text=True,
                              timeout=120 * slowness)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        print("wheel smoke test failed")
        return 1
    summary = done.stdout.strip().splitlines()[-1]
    module = json.loads(summary)["module"]
    exported = exported_names(root.host_path(module) if root is not None else module)
    if exported != EXPORTS:
        print(f"the installed module exports {len(exported)} names, not only {EXPORTS}: "
              f"{exported[:20]}")
        return 1
    hooks = weak_hooks(root.host_path(module) if root is not None else module)
    if hooks:
        print(f"the installed module calls weak undefined functions: {hooks}")
        return 1
    if root is not None:
        print("wheel smoke test in the root: " + summary)
        return 0
    with tempfile.TemporaryDirectory(prefix="velqor-wheel-types-") as where:
        failure = check_types(venv_python, where)
    if failure:
        print(failure)
        return 1
    print("wheel smoke test: " + summary + "; mypy reads the installed stubs")
    return 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
