"""The tests that meet the interpreter, on the CPythons the module claims beyond the one the suite
runs on: the floor (3.10, Ubuntu 22.04's) and the two newest (3.14 and 3.15, Debian's unstable
suite's), each in its root (testing/minimal_root.py, INTERPRETERS), against the portable module
with the test hooks (build/wheel-x86_64-tests: abi3, so one module serves every CPython) and the
tests' native helpers of the default build, with the embedding host built in the root against
that interpreter's libpython.

    python -m testing.interpreters [VERSION...]    (default: every one of INTERPRETERS)

In each root: a venv of that interpreter with the tests' packages from the index (pip's
downloads kept in the roots' cache between runs), each tried again on a download failure; a
package with no wheel for that interpreter (a registry not yet caught up with a new CPython) is
left out with a line saying so, and the test files that need it skip with a line, never failing
the run. The interpreters run side by side, each with its output in a log of its own, shown
when it fails. Exits 1 when a test failed or a root could not be made; prints the time each took.

The checkout is seen at its own path inside each root (the build folders with it), so every path
the tests compute holds there; VELQOR_WHEEL (the portable wheel, for the documentation's examples)
is read from there too. Root-only, as the roots are."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from testing.fake_procs import ROOT
from testing.minimal_root import INTERPRETERS, Root, cache_dir, make, pip_env, retried

VENV = "/opt/velqor-tests"
VENV_PYTHON = f"{VENV}/bin/python"
# Where the module's copy lies in a root: native_support.native_helper looks for the helpers in
# the test_native folder beside its folder, where the host built for the interpreter is.
MODULE = "/opt/velqor/python_pkg"
NATIVE = "/opt/velqor/test_native"
PORTABLE = os.path.join(ROOT, "build", "wheel-x86_64-tests", "python_pkg")
HELPERS = os.path.join(ROOT, "build", "default", "test_native")
HOST_SOURCE = os.path.join(ROOT, "tests", "python", "native", "embed_exit_host.cpp")

# The tests' packages (those of scripts/setup that the files below import, and pytest's).
PACKAGES = ["pytest", "pytest-asyncio", "grpcio", "grpcio-tools", "protobuf", "h2",
            "cryptography", "zstandard", "numpy", "pyarrow", "pandas", "polars", "duckdb",
            "google-crc32c", "pyelftools", "pygments", "shtab", "dask[dataframe]", "distributed"]
# The files, and the packages each needs beyond those every file needs (the suite's conftest
# and fakes: pytest's, grpcio's, h2's, cryptography's, zstandard's, pyarrow's), in groups that
# run side by side (the lifecycle tests take as long as most of the others). Chosen to keep the
# three interpreters within eight minutes of CI's time with warm caches (measured: about five,
# on a machine busy with other builds): the runtime and lifecycle tests, the embedding hosts, the command, the cache, the
# examples and the documentation's examples (in venvs of the wheel, VELQOR_WHEEL).
CORE = ["pytest", "pytest-asyncio", "grpcio", "grpcio-tools", "protobuf", "h2", "cryptography",
        "zstandard", "pyarrow", "numpy"]
GROUPS = [
    {"test_lifecycle.py": []},
    {
        "test_module.py": [],
        "test_entropy.py": [],
        "test_own_thread_end.py": [],
        "test_library_threads.py": [],
        "test_embedded_exit.py": [],
        "test_runtime_neighbours.py": [],
        "test_cache.py": ["duckdb", "polars"],
        "test_cli.py": ["shtab"],
        "test_examples.py": ["pandas", "polars", "dask[dataframe]", "distributed"],
    },
    {"test_doc_examples.py": ["pygments"]},
]
# Left out of the command's tests: the pulls in every format of every method, whose writers are
# pyarrow's (the same on every interpreter) and which take most of that file's four minutes.
DESELECTED = ["test_cli.py::test_a_pull_gives_the_methods_rows_in_every_format"]


def log(line):
    print(line, flush=True)


def install(r, version, packages, out):
    """The packages pip can install into the venv from the index (wheels only), retried on a
    download failure; those of which the index has no distribution for this interpreter are
    left out, each named. Returns the set left out."""
    # The venv's own pip first: an old interpreter's bundled one (3.10's 22.0) lacks what the
    # tests ask of it (`pip --python`, which the wheel's venvs are filled with).
    def newer_pip():
        done = r.run([VENV_PYTHON, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                      "-U", "pip"], pip_env(r), capture_output=True, text=True, timeout=900)
        return None if done.returncode == 0 else done.stderr[-3000:]

    retried(f"updating pip for CPython {version} from the index", newer_pip)
    left_out = set()
    wanted = list(packages)
    while wanted:
        failed = {}

        def attempt():
            done = r.run([VENV_PYTHON, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                          "--only-binary=:all:", *wanted], pip_env(r), capture_output=True,
                         text=True, timeout=900)
            out.write(done.stdout + done.stderr)
            if done.returncode == 0:
                return None
            gap = re.findall(r"No matching distribution found for ([A-Za-z0-9_.\-]+)", done.stderr)
            if gap:  # not a hiccup: trying again would find the same
                failed["gap"] = gap
                return None
            return done.stderr[-3000:]

        retried(f"installing the tests' packages for CPython {version} from the index", attempt)
        if "gap" not in failed:
            return left_out
        for name in failed["gap"]:
            match = [p for p in wanted if p.lower() == name.lower()] or [name]
            log(f"CPython {version}: the index has no wheel of {name} for it; left out")
            left_out.update(m.lower() for m in match)
            wanted = [p for p in wanted if p.lower() not in left_out]
    return left_out


def run_one(version, base):
    """Runs the files on one interpreter; returns (version, passed, seconds, log path)."""
    root_name, python = INTERPRETERS[version]
    start = time.monotonic()
    scratch = tempfile.mkdtemp(prefix=f"velqor-cpython-{version}-")
    log_path = os.path.join(ROOT, "build", f"interpreter-{version}.log")
    pip_cache = os.path.join(cache_dir(), "pip-cache")
    os.makedirs(pip_cache, exist_ok=True)
    passed = False
    try:
        with open(log_path, "w") as out, \
                Root(base, scratch, binds={ROOT: ROOT, "/root/.cache/pip": pip_cache}) as r:
            def step(argv, **kw):
                done = r.run(argv, r.env(), capture_output=True, text=True, **kw)
                out.write(f"$ {' '.join(argv)}\n{done.stdout}{done.stderr}")
                if done.returncode != 0:
                    raise RuntimeError(f"{' '.join(argv)} failed in {root_name}:\n"
                                       f"{done.stdout[-2000:]}{done.stderr[-2000:]}")
                return done.stdout

            step([python, "-m", "venv", VENV])
            left_out = install(r, version, PACKAGES, out)
            # The module and the helpers, the host built for this interpreter among them.
            shutil.copytree(PORTABLE, r.host_path(MODULE), symlinks=True)
            os.makedirs(r.host_path(NATIVE))
            for name in os.listdir(HELPERS):
                if name != "velqor_embed_exit_host":
                    os.symlink(os.path.join(HELPERS, name), r.host_path(f"{NATIVE}/{name}"))
            step(["sh", "-c", f"g++ -std=c++20 -O2 -pthread -o {NATIVE}/velqor_embed_exit_host "
                  f"'-DVELQOR_PYTHON=\"{VENV_PYTHON}\"' $({python}-config --embed --cflags) "
                  f"{HOST_SOURCE} $({python}-config --embed --ldflags)"])
            # pip's settings too: the documentation's examples and the command's tests fill
            # venvs of the wheel from the index.
            env = {**pip_env(r), "PYTHONPATH": f"{MODULE}:{ROOT}",
                   "VELQOR_TESTED_MODULE": "portable", "TMPDIR": "/tmp",
                   **{k: v for k, v in os.environ.items() if k in ("VELQOR_WHEEL", "VELQOR_JOBS")}}
            tests = os.path.join(ROOT, "tests", "python")
            runs = []
            for n, group in enumerate(GROUPS):
                files = []
                for name, needs in group.items():
                    missing = sorted(left_out & {p.lower() for p in CORE + needs})
                    if missing:
                        log(f"CPython {version}: {name} skips: {', '.join(missing)} could not "
                            "be installed")
                    else:
                        files.append(os.path.join(tests, name))
                if not files:
                    continue
                deselect = [a for d in DESELECTED if d.split("::")[0] in group
                            for a in ("--deselect", os.path.join(tests, d))]
                group_log = open(f"{log_path}.{n}", "w")
                runs.append((group_log, subprocess.Popen(r.command(
                    ["sh", "-c", f'cd "{ROOT}" && exec "$0" "$@"', VENV_PYTHON, "-m", "pytest",
                     "-q", "-p", "no:cacheprovider", f"--basetemp=/tmp/pytest-{n}", *deselect,
                     *files]), env=env, stdout=group_log, stderr=subprocess.STDOUT)))
            passed = True
            for group_log, proc in runs:
                try:
                    passed = proc.wait(timeout=1800) == 0 and passed
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    passed = False
                group_log.close()
                out.flush()
                with open(group_log.name) as f:
                    said = f.read()
                out.write(said)
                os.remove(group_log.name)
                summary = [ln for ln in said.splitlines() if re.search(r" in [0-9.]+s", ln)]
                log(f"CPython {version}: {summary[-1].strip('= ') if summary else 'no summary'}")
    except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
        with open(log_path, "a") as out:
            out.write(f"\n{e}\n")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return version, passed, time.monotonic() - start, log_path


def main(versions):
    unknown = [v for v in versions if v not in INTERPRETERS]
    if unknown:
        print(f"unknown interpreters {unknown}; there are {sorted(INTERPRETERS)}",
              file=sys.stderr)
        return 2
    versions = versions or sorted(INTERPRETERS, key=lambda v: tuple(map(int, v.split("."))))
    if not os.path.isdir(PORTABLE):
        print(f"{PORTABLE} is missing: scripts/test builds the portable module with the test "
              "hooks there", file=sys.stderr)
        return 1
    names = sorted({INTERPRETERS[v][0] for v in versions})
    start = time.monotonic()
    with ThreadPoolExecutor(len(names)) as pool:
        made = dict(zip(names, pool.map(make, names)))
    log(f"the interpreters' roots ready in {time.monotonic() - start:.0f} s")
    status = 0
    with ThreadPoolExecutor(len(versions)) as pool:
        for version, passed, seconds, log_path in pool.map(
                lambda v: run_one(v, made[INTERPRETERS[v][0]]), versions):
            if not passed:
                status = 1
                with open(log_path) as f:
                    sys.stdout.write(f.read()[-20000:])
            log(f"CPython {version}: {'passed' if passed else 'FAILED'} in {seconds:.0f} s "
                f"(its log: {log_path})")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
