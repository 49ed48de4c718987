"""The portable wheels on other distributions. In minimal roots (testing/minimal_root.py: an
interpreter, its venv module and ca-certificates alone: no compiler, no development package, no
libcurl) of Debian 12 and 13, Ubuntu 22.04 and 24.04, Ubuntu 20.04 (the oldest glibc, 2.31, among
them, with a CPython built inside it) and Debian 12 for arm64 (under emulation), the wheel of the
root's architecture is installed with the README's extras into a venv, from the package index and
only as wheels (nothing compiled); importing the module maps no shared library beyond the
manylinux policy's; and there the wheel's smoke test and the README's tour run against the fakes
outside the root; the login trusts a certificate authority added to the root's store with no
setting; every TLS path refuses what it must not trust (the login and the historical service's
channels a server whose authority they lack, the feed and the flat files a server whose key is not
pinned); and a root with no store at all fails the login naming what it looked for. In Ubuntu
18.04, whose glibc (2.27) is older than the wheels ask for, pip refuses the wheel.

scripts/test runs these with VELQOR_WHEEL and VELQOR_WHEEL_AARCH64, the portable wheels, and
VELQOR_ROOTS, the roots as `python -m testing.minimal_root` prints them (NAME=PATH, one a line);
without them they skip."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT_DIR
from serve_support import Serve
from test_doc_examples import BLOCKS, readme_extras, shows
from testing import wheel_smoke
from testing.fake_procs import FakeProcess, client_env
from testing.flatfile_fake import FlatFileServers
from testing.minimal_root import ROOTS as RECIPES
from testing.minimal_root import Root, arch_of, cache_dir, pip_install, python_of

WHEELS = {"x86_64": os.environ.get("VELQOR_WHEEL", ""),
          "aarch64": os.environ.get("VELQOR_WHEEL_AARCH64", "")}
ROOTS = dict(line.split("=", 1) for line in os.environ.get("VELQOR_ROOTS", "").splitlines()
             if "=" in line)
pytestmark = pytest.mark.skipif(
    not (ROOTS and "manylinux" in os.path.basename(WHEELS["x86_64"])),
    reason="needs VELQOR_WHEEL (the portable wheel) and VELQOR_ROOTS (scripts/test sets both)")
# The roots the wheels serve, and those whose glibc is older than they ask for.
SERVED = sorted(n for n in ROOTS if not RECIPES.get(n, {}).get("glibc_too_old"))
TOO_OLD = sorted(n for n in ROOTS if RECIPES.get(n, {}).get("glibc_too_old"))


def wheel_of(name):
    wheel = WHEELS[arch_of(name)]
    assert "manylinux" in os.path.basename(wheel), \
        f"{name} needs the {arch_of(name)} wheel: VELQOR_WHEEL_AARCH64 names the aarch64 one"
    return wheel


def slowness(name):
    """How much longer than natively a root's programs take: those of another architecture run
    under emulation."""
    return 8 if arch_of(name) != "x86_64" else 1


VENV_PYTHON = "/opt/velqor/bin/python"


def copy_wheel_in(r, name):
    os.makedirs(r.host_path("/opt/wheels"), exist_ok=True)
    wheel = "/opt/wheels/" + os.path.basename(wheel_of(name))
    shutil.copyfile(wheel_of(name), r.host_path(wheel))
    return wheel


@pytest.fixture(scope="module", params=SERVED)
def root(request, tmp_path_factory):
    """A throwaway copy of one root with the wheel installed, as a user installs it: a venv, and
    `pip install WHEEL[extras]` from the index, wheels only (pip's downloads cached between
    runs)."""
    pip_cache = os.path.join(cache_dir(), "pip-cache")
    os.makedirs(pip_cache, exist_ok=True)
    scratch = tmp_path_factory.mktemp(f"root-{request.param}")
    with Root(ROOTS[request.param], str(scratch), binds={"/root/.cache/pip": pip_cache}) as r:
        # Nothing to build with, nor the libraries the source build links.
        done = r.run(["sh", "-c", "command -v cc gcc g++ c++ cmake; ls /usr/lib/*/libcurl* "
                      "/usr/lib/*/libnghttp2* /usr/lib/*/libfmt* /usr/include/* 2>/dev/null"],
                     r.env(), capture_output=True, text=True)
        assert done.stdout == "", f"{request.param} has {done.stdout}"
        wheel = copy_wheel_in(r, request.param)
        extras = ",".join(sorted(readme_extras()))
        start = time.monotonic()
        # Wheels only: a package that had to be compiled (none can be, here) fails the install,
        # which is tried again while a download fails.
        argv = [python_of(request.param), "-m", "venv", "/opt/velqor"]
        done = r.run(argv, r.env(), capture_output=True, text=True)
        assert done.returncode == 0, f"{argv}: {done.stdout}{done.stderr}"
        argv = [VENV_PYTHON, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                "--only-binary=:all:", f"{wheel}[{extras}]"]
        done = pip_install(r, argv, timeout=900 * slowness(request.param))
        assert done.returncode == 0, f"{argv}: {done.stdout}{done.stderr}"
        print(f"{request.param}: the wheel with [{extras}] installed in "
              f"{time.monotonic() - start:.1f} s")
        r.name = request.param
        yield r
    shutil.rmtree(scratch)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    where = tmp_path_factory.mktemp("root-certs")
    subprocess.run([sys.executable, "-m", "testing.certs", str(where)], cwd=ROOT_DIR, check=True)
    return where


def test_the_wheel_smoke_test_runs_in_the_root(root, tmp_path):
    assert wheel_smoke.run(VENV_PYTHON, str(tmp_path), root, slowness(root.name)) == 0


# The shared objects a program maps, as /proc/self/maps lists them, once it imported velqor
# ("velqor", which also prints the other modules that came with it) or only the modules named
# after it: the difference is what the extension itself brought.
MAPPED = """
import json, sys
if sys.argv[1] == "velqor":
    import velqor
    modules = sorted(m for m in sys.modules if not m.startswith("velqor"))
else:
    import importlib
    for name in sys.argv[2:]:
        try:
            importlib.import_module(name)
        except ImportError:  # the interpreter's own, not importable by name
            pass
    modules = []
print(json.dumps([modules, sorted({line.split()[-1] for line in open("/proc/self/maps")
                                   if ".so" in line.rsplit("/", 1)[-1]})]))
"""
# What the manylinux policy lets a module take from the system (auditwheel's list for
# manylinux_2_28), by the start of the file's name, less the C++ runtime: the wheel's is its own,
# never an old system's.
POLICY = ("libc.so", "libm.so", "libpthread.so", "libdl.so", "librt.so", "libgcc_s.so",
          "ld-linux", "libutil.so", "libresolv.so", "libnsl.so", "libcrypt.so",
          "libX11.so", "libXext.so", "libXrender.so", "libICE.so", "libSM.so", "libGL.so",
          "libgobject-2.0.so", "libgthread-2.0.so", "libglib-2.0.so")


def test_importing_the_module_maps_no_library_outside_the_policy(root):
    def mapped(*argv):
        done = root.run([VENV_PYTHON, "-I", "-c", MAPPED, *argv], root.env(),
                        capture_output=True, text=True, timeout=120 * slowness(root.name))
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    imported, with_velqor = mapped("velqor")
    added = set(with_velqor) - set(mapped("others", *imported)[1])
    modules = {p for p in added if os.path.basename(p).startswith("velqor.")}
    assert len(modules) == 1 and "site-packages" in next(iter(modules)), added
    outside = sorted(p for p in added - modules if not os.path.basename(p).startswith(POLICY))
    assert outside == [], f"importing velqor in {root.name} maps {outside}"


@pytest.mark.parametrize("name", TOO_OLD)
def test_pip_refuses_the_wheel_where_glibc_is_older_than_it_asks(name, tmp_path):
    with Root(ROOTS[name], str(tmp_path)) as r:
        wheel = copy_wheel_in(r, name)
        done = r.run([python_of(name), "-m", "venv", "/opt/velqor"], r.env(), capture_output=True,
                     text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        done = r.run([VENV_PYTHON, "-m", "pip", "install", "--no-index",
                      "--disable-pip-version-check", wheel], r.env(), capture_output=True,
                     text=True, timeout=300)
        assert done.returncode != 0, done.stdout
        assert "is not a supported wheel on this platform" in done.stderr, done.stderr
        done = r.run([VENV_PYTHON, "-c", "import velqor"], r.env(), capture_output=True, text=True,
                     timeout=60)
        assert "No module named 'velqor'" in done.stderr, done.stderr


def test_the_readme_tour_runs_in_the_root(root, tmp_path):
    tour = [b for b in BLOCKS["README.md"] if not b.fragment]
    assert tour, "the README has no tour"
    with Serve(tmp_path) as serve:
        try:
            for n, block in enumerate(tour):
                work = f"/tmp/tour-{n}"
                os.makedirs(root.host_path(work + "/tmp"))
                with open(root.host_path(work + "/tour.py"), "w") as f:
                    f.write(block.code)
                done = root.run(["sh", "-c", f"cd {work} && exec {VENV_PYTHON} tour.py"],
                                root.env(TMPDIR=work + "/tmp", **serve.settings),
                                capture_output=True, text=True,
                                timeout=180 * slowness(root.name))
                where = f"README.md line {block.line}, in {root.name}"
                assert done.returncode == 0 and not done.stderr, f"{where}:\n{done.stderr}"
                assert shows(block.output, done.stdout), f"{where} printed:\n{done.stdout}"
        finally:
            os.kill(serve.pid, signal.SIGTERM)
            serve.wait(timeout=15)


# One attempt of a TLS path inside the root: "ok", or the exception's class and text.
ATTEMPT = r'''
import sys, velqor
what = sys.argv[1]
config = velqor.Config.production()
config.flatfiles_max_attempts = 1
try:
    with velqor.Client.from_env(config) as client:
        if what == "feed":
            with client.streaming(lambda event: None) as session:
                session.subscribe(velqor.Contract.stock("SPY").quote())
        elif what == "flat files":
            client.flat_files.option_eod("20240102")
    print("ok")
except velqor.QuorvinError as e:
    print(f"{type(e).__name__}: {e}")
'''


def attempt(root, what, settings):
    done = root.run([VENV_PYTHON, "-I", "-c", ATTEMPT, what],
                    root.env(QUORVIN_API_KEY="smoke-api-key", **settings),
                    capture_output=True, text=True, timeout=120 * slowness(root.name))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip(), done.stderr


def test_tls_paths_trust_what_they_must_and_refuse_the_rest(root, certs):
    pem = lambda name: str(certs / name)  # noqa: E731
    other_pin = (certs / "other.spki").read_text().strip()
    with FakeProcess("kaevel_fake", ["--cert", pem("server.pem"), "--key", pem("server.key")]) \
            as login, \
            FakeProcess("kaevel_fake", ["--cert", pem("impostor.pem"),
                                        "--key", pem("impostor.key")]) as impostor, \
            FakeProcess("kaevel_fake") as plain_login, FakeProcess("dravoq_fake") as dravoq, \
            FakeProcess("grpc_fake", ["--tls", pem("server.pem"), pem("server.key")]) as grpc, \
            FakeProcess("strelq_fake", ["--cert", pem("server.pem"),
                                        "--key", pem("server.key")]) as feed, \
            FlatFileServers(str(certs)) as flat_files:
        for fake in (login, impostor, plain_login):
            fake.command('reply 200 {"sessionId": "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30"}')
        plain = {k: v for k, v in client_env(plain_login.port, dravoq.port).items()
                 if k.startswith("QUORVIN_")}
        plain.pop("QUORVIN_EMAIL")
        plain.pop("QUORVIN_PASSWORD")

        def https(fake):
            return dict(plain, QUORVIN_KAEVEL_URL=f"https://127.0.0.1:{fake.port}/identity")

        untrusted = ("AuthenticationError: Authentication error (ServerError): Kaevel API request "
                     "failed: SSL certificate problem: ")
        # What failed to verify and the store it was checked against, as the root keeps it.
        checked = (" (the certificate of CN=localhost, issued by CN=velqor test root, checked "
                   "against the system's bundle /etc/ssl/certs/ca-certificates.crt and the "
                   "system's folder /etc/ssl/certs)")
        # The root's store lacks the test root: its server is refused, with nothing set.
        assert attempt(root, "login", https(login))[0] == untrusted + (
            "unable to get local issuer certificate" + checked)

        # A setting that cannot serve is named, before anything is sent.
        with open(root.host_path("/tmp/garbage.pem"), "w") as f:
            f.write("not a certificate\n")
        # (A root's /dev/null may be a plain file: what it is, is the root's.)
        for value, held in [("/dev/null", "which "),
                            ("/tmp/garbage.pem", "which holds no certificate"),
                            ("/etc/ssl", "which is a folder")]:
            printed = attempt(root, "login", dict(https(login), SSL_CERT_FILE=value))[0]
            assert printed.startswith(
                "NetworkError: Authentication error (NetworkError): failed to build TLS config: "
                f"SSL_CERT_FILE names {value}, {held}"), printed
        assert login.command("connections") == "1"

        # Added to the root's store as its administrator would, it is trusted with nothing set.
        os.makedirs(root.host_path("/usr/local/share/ca-certificates"), exist_ok=True)
        shutil.copyfile(pem("ca.pem"),
                        root.host_path("/usr/local/share/ca-certificates/velqor-test.crt"))
        done = root.run(["update-ca-certificates"], root.env(), capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        assert attempt(root, "login", https(login)) == ("ok", "")
        assert login.command("count") == "1"

        # An authority of the same name but another key: refused at once, never retried.
        printed, stderr = attempt(root, "login", https(impostor))
        assert printed == untrusted + "certificate signature failure" + checked
        assert "retrying" not in stderr, stderr

        # The historical service's channels trust their built-in roots alone, never the store.
        channels = dict(plain, QUORVIN_MARKET_DATA_PORT=str(grpc.port),
                        QUORVIN_MARKET_DATA_TLS="1")
        printed = attempt(root, "channels", channels)[0]
        assert printed.startswith("NetworkError: transport error (tls): channel 0: tls handshake "
                                  "to 127.0.0.1: certificate verify failed"), printed

        # The feed and the flat files trust their pins alone.
        pinned = {**plain, **flat_files.env, "QUORVIN_STREAMING_HOSTS": f"127.0.0.1:{feed.port}",
                  "QUORVIN_STREAMING_SPKI_PINS": other_pin,
                  "QUORVIN_FLATFILES_SPKI_PINS": other_pin}
        for what in ("feed", "flat files"):
            printed = attempt(root, what, pinned)[0]
            assert printed.startswith("NetworkError: ") and "SPKI pin mismatch" in printed, \
                (what, printed)

        # No store at all: the login over HTTPS is not tried, and says what it looked for.
        shutil.rmtree(root.host_path("/etc/ssl/certs"))
        printed = attempt(root, "login", https(login))[0]
        assert printed.startswith("NetworkError: Authentication error (NetworkError): failed to "
                                  "build TLS config: no store of certificate authorities"), printed
        assert "/etc/ssl/certs/ca-certificates.crt" in printed and "SSL_CERT_FILE" in printed
        assert login.command("count") == "1"
