"""Minimal roots of other distributions, for the portable wheels' tests: each made once by
debootstrap (--variant=minbase, with an interpreter, its venv module and ca-certificates alone: no
compiler, no development package, no libcurl) and kept in the cache outside the checkout, and
each run of a test in a throwaway copy of one (`Root`).

    python -m testing.minimal_root NAME...    makes those missing, prints NAME=PATH for each

The roots: Debian 12 and 13, Ubuntu 22.04 and 24.04 with their own Python 3; Ubuntu 20.04, the
oldest glibc (2.31) the wheels serve among the usual systems, and Ubuntu 18.04, whose glibc (2.27)
is older than they ask for, neither of which has a Python of 3.10 or later: each gets CPython
3.11, built inside it (in a throwaway copy with focal's or bionic's own compilers and -dev
packages, from the source of Debian 12's python3.11, PYTHON_SOURCE) and installed under
/opt/python3.11, and keeps only the libraries that interpreter needs; and Debian 12 for arm64,
made and run under qemu-user-static through binfmt_misc (mounted when it is not, qemu-aarch64
registered from the qemu-user-static package's own entry).

And the roots of the interpreters CI runs the interpreter-facing tests on (INTERPRETERS, through
testing/interpreters.py): Ubuntu 22.04's CPython 3.10, the oldest the module serves, and Debian's
unstable suite's 3.14 and 3.15, each with its -dev package and a C++ compiler, with which the
embedding host is built against that interpreter's libpython there.

Every download (debootstrap's, apt's, curl's, pip's inside a root) is tried again a few times,
with a pause that grows, before the run fails (a registry's hiccup passes in a minute), and a
failure names what could not be downloaded and from which archive.

Root-only (debootstrap, chroot and binfmt_misc need it), as CI and the developers' machines run.
The cache is VELQOR_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/velqor), under roots/, each root
named by its distribution and a digest of how it is made, so a change of the recipe makes it anew.

A `Root` runs programs inside a root through an overlay in a mount namespace of its own: the
cached root is its lower layer, untouched, and what a run writes (a venv, a certificate added to
its store) goes to a layer in the test's temporary directory, gone with the namespace. The
namespace shares the network, so a program inside reaches the fakes outside on the loopback.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

PACKAGES = ["python3", "python3-venv", "ca-certificates"]
DEBIAN = os.environ.get("VELQOR_DEBIAN_MIRROR", "http://deb.debian.org/debian")
DEBIAN_SECURITY = os.environ.get("VELQOR_DEBIAN_SECURITY_MIRROR",
                                 "http://deb.debian.org/debian-security")
UBUNTU = os.environ.get("VELQOR_UBUNTU_MIRROR", "http://archive.ubuntu.com/ubuntu")
# Debian 12's debootstrap predates Ubuntu 24.04 and has no keyring of Ubuntu's archive: the
# keyring comes from Ubuntu's own package, pinned, and the suite is made by the script Ubuntu's
# releases share.
UBUNTU_KEYRING = ("pool/main/u/ubuntu-keyring/ubuntu-keyring_2023.11.28.1_all.deb",
                  "36de43b15853ccae0028e9a767613770c704833f82586f28eb262f0311adb8a8")
# CPython for the roots whose own Python is older than 3.10: the release archive of Debian 12's
# python3.11 source package (upstream's, which carries ensurepip's wheels), pinned.
PYTHON_SOURCE = ("pool/updates/main/p/python3.11/python3.11_3.11.2.orig.tar.gz",
                 "2411c74bda5bbcfcddaf4531f66d1adc73f247f529aee981b029513aefdbf849")
PYTHON_PREFIX = "/opt/python3.11"
UBUNTU_ROOT = {"mirror": UBUNTU, "script": "gutsy", "components": "main,universe",
               "keyring": UBUNTU_KEYRING}
# packages: the root's own (PACKAGES by default); build: what a build of CPython needs there
# (its compilers and -dev packages, in the throwaway copy only); arch: Debian's name of the
# architecture, when not this machine's.
ROOTS = {
    "debian-12": {"suite": "bookworm", "mirror": DEBIAN},
    "debian-13": {"suite": "trixie", "mirror": DEBIAN},
    # python3-venv is among the packages of the universe component there.
    "ubuntu-22.04": {"suite": "jammy", **UBUNTU_ROOT},
    "ubuntu-24.04": {"suite": "noble", **UBUNTU_ROOT},
    "ubuntu-20.04": {"suite": "focal", **UBUNTU_ROOT,
                     "packages": ["ca-certificates", "libssl1.1", "libffi7", "libbz2-1.0",
                                  "liblzma5", "libsqlite3-0"],
                     "build": ["build-essential", "libssl-dev", "libffi-dev", "zlib1g-dev",
                               "libbz2-dev", "liblzma-dev", "libsqlite3-dev"]},
    # Its glibc (2.27) is older than the wheels ask for: pip must refuse them there.
    "ubuntu-18.04": {"suite": "bionic", **UBUNTU_ROOT, "glibc_too_old": True,
                     "packages": ["ca-certificates", "libssl1.1", "libffi6", "libbz2-1.0",
                                  "liblzma5", "libsqlite3-0"],
                     "build": ["build-essential", "libssl-dev", "libffi-dev", "zlib1g-dev",
                               "libbz2-dev", "liblzma-dev", "libsqlite3-dev"]},
    "debian-12-arm64": {"suite": "bookworm", "mirror": DEBIAN, "arch": "arm64"},
    # The interpreters' roots (INTERPRETERS): with a compiler and the interpreters' -dev packages.
    "ubuntu-22.04-dev": {"suite": "jammy", **UBUNTU_ROOT,
                         "packages": ["python3", "python3-venv", "python3-dev", "g++",
                                      "ca-certificates"]},
    "debian-sid-dev": {"suite": "sid", "mirror": DEBIAN,
                       "packages": ["python3.14", "python3.14-venv", "python3.14-dev",
                                    "python3.15", "python3.15-venv", "python3.15-dev", "g++",
                                    "ca-certificates"]},
}
# The interpreters CI runs the interpreter-facing tests on: name -> (root, interpreter inside).
INTERPRETERS = {
    "3.10": ("ubuntu-22.04-dev", "python3.10"),
    "3.14": ("debian-sid-dev", "python3.14"),
    "3.15": ("debian-sid-dev", "python3.15"),
}
# How often a download is tried, and the pause before the second try (doubled before each
# further one): a registry that failed one download (CI once met debootstrap's "Couldn't download
# packages" for a file served a minute later) is given about two minutes in all.
TRIES = int(os.environ.get("VELQOR_DOWNLOAD_TRIES", "4"))
PAUSE_S = float(os.environ.get("VELQOR_DOWNLOAD_PAUSE_S", "15"))
# The architecture of each root, as wheels name it.
WHEEL_ARCH = {"amd64": "x86_64", "arm64": "aarch64"}
# The binfmt_misc entry that runs arm64 programs, from Debian's qemu-user-static package.
QEMU_ENTRY = "/usr/lib/binfmt.d/qemu-aarch64.conf"
BINFMT = "/proc/sys/fs/binfmt_misc"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def velqor_cache():
    """The cache outside the checkout that scripts/third-party and the roots share."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.environ.get("VELQOR_CACHE") or os.path.join(base, "velqor")


def cache_dir():
    return os.path.join(velqor_cache(), "roots")


def path_of(name):
    recipe = dict(ROOTS[name], packages=packages_of(name))
    if "build" in recipe:
        recipe["python"] = PYTHON_SOURCE
    digest = hashlib.sha256(repr(sorted(recipe.items())).encode()).hexdigest()[:12]
    return os.path.join(cache_dir(), f"{name}-{digest}")


def packages_of(name):
    return ROOTS[name].get("packages", PACKAGES)


def arch_of(name):
    """The architecture of the root's programs, as wheels name it."""
    return WHEEL_ARCH[ROOTS[name].get("arch", "amd64")]


def python_of(name):
    """The interpreter inside the root that venvs are made with."""
    return f"{PYTHON_PREFIX}/bin/python3" if "build" in ROOTS[name] else "python3"


def binfmt_ready():
    """That this machine runs arm64 programs through qemu-user-static: binfmt_misc mounted (it is
    mounted when it is not), and its qemu-aarch64 entry registered from the package's own."""
    if not os.path.exists(os.path.join(BINFMT, "register")):
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT], check=True)
    if not os.path.exists(os.path.join(BINFMT, "qemu-aarch64")):
        if not os.path.exists(QEMU_ENTRY):
            raise RuntimeError(f"{QEMU_ENTRY} is missing: scripts/setup installs qemu-user-static")
        with open(QEMU_ENTRY, "rb") as entry, open(os.path.join(BINFMT, "register"), "wb") as f:
            f.write(entry.read().strip())
    with open(os.path.join(BINFMT, "qemu-aarch64")) as f:
        if f.readline().strip() != "enabled":
            raise RuntimeError("binfmt_misc's qemu-aarch64 entry is registered but disabled")


def retried(what, attempt):
    """attempt() tried up to TRIES times, with a pause between, until it returns None; else the
    RuntimeError of the last text it returned, which says what could not be had and from where
    (`what`, its first line)."""
    for n in range(TRIES):
        failure = attempt()
        if failure is None:
            return
        if n + 1 < TRIES:
            pause = PAUSE_S * 2 ** n
            print(f"{what} failed (try {n + 1} of {TRIES}), trying again in {pause:.0f} s: "
                  f"{failure.strip().splitlines()[-1] if failure.strip() else ''}",
                  file=sys.stderr, flush=True)
            time.sleep(pause)
    raise RuntimeError(f"{what} failed {TRIES} times; the last time:\n{failure}")


def download(url, to):
    """The file at url, into `to`, retried as every download here is."""
    def attempt():
        done = subprocess.run(["curl", "-fsSL", "-o", to, url], capture_output=True, text=True)
        return None if done.returncode == 0 else f"curl: {done.stderr.strip()}"
    retried(f"downloading {url}", attempt)


# What debootstrap says of a download it could not make.
_NOT_DOWNLOADED = re.compile(r"Couldn't download packages?:? ([^\s(]+(?: [^\s(]+)*)|"
                             r"Failed getting release file (\S+)|Couldn't retrieve (\S+)")


def not_downloaded(text):
    """The packages or files of the archive that debootstrap's output says it could not
    download, as one text ('' when it names none)."""
    names = []
    for m in _NOT_DOWNLOADED.finditer(text):
        for name in (g for g in m.groups() if g):
            for n in name.split():
                if n not in names:
                    names.append(n)
    return " ".join(names)


def ubuntu_keyring(where):
    """The archive keyring of Ubuntu, from its package as pinned, unpacked into `where`."""
    pool, sha = UBUNTU_KEYRING
    deb = os.path.join(where, "keyring.deb")
    download(f"{UBUNTU}/{pool}", deb)
    with open(deb, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != sha:
            raise RuntimeError(f"{UBUNTU}/{pool} does not have the pinned SHA-256 {sha}")
    subprocess.run(["dpkg-deb", "-x", deb, os.path.join(where, "keyring")], check=True)
    return os.path.join(where, "keyring", "usr", "share", "keyrings",
                        "ubuntu-archive-keyring.gpg")


def debootstrap_failure(name, done, target):
    """The text of a failed debootstrap: what it could not download from which archive, when it
    says, and the end of its output and log."""
    log = os.path.join(target, "debootstrap", "debootstrap.log")
    tail = open(log).read()[-3000:] if os.path.exists(log) else ""
    recipe = ROOTS[name]
    missing = not_downloaded(done.stdout + done.stderr + tail)
    head = (f"it could not download {missing} from {recipe['mirror']} ({recipe['suite']})\n"
            if missing else "")
    return f"{head}{done.stdout[-3000:]}{done.stderr[-3000:]}{tail}"


def build_python(name, target, work):
    """CPython from PYTHON_SOURCE, built in a throwaway copy of the root at `target` with the
    root's own compilers and -dev packages (installed in that copy alone) and installed into the
    root under PYTHON_PREFIX."""
    pool, sha = PYTHON_SOURCE
    # Not under /tmp, which a Root mounts a file system of its own over.
    source = os.path.join(target, "var", "tmp", "python.tar.gz")
    download(f"{DEBIAN_SECURITY}/{pool}", source)
    with open(source, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != sha:
            raise RuntimeError(f"{DEBIAN_SECURITY}/{pool} does not have the pinned SHA-256 {sha}")
    scratch = os.path.join(work, "build")
    os.mkdir(scratch)
    jobs = os.environ.get("VELQOR_JOBS", str(os.cpu_count() or 2))
    packages = " ".join(ROOTS[name]["build"])
    apt = f"""set -e
export DEBIAN_FRONTEND=noninteractive
apt-get -o Acquire::Retries=3 update -q
apt-get -o Acquire::Retries=3 install -y -q --no-install-recommends {packages}
"""
    script = f"""set -e
mkdir /tmp/python && tar -xzf /var/tmp/python.tar.gz -C /tmp/python --strip-components=1
cd /tmp/python
./configure -q --prefix={PYTHON_PREFIX} --with-ensurepip=install
make -s -j{jobs}
make -s install
"""
    with Root(target, scratch) as root:
        def install():
            done = root.run(["sh", "-c", apt], root.env(), capture_output=True, text=True)
            return None if done.returncode == 0 else done.stdout[-3000:] + done.stderr[-3000:]

        retried(f"installing {packages} in {name} from {ROOTS[name]['mirror']}", install)
        done = root.run(["sh", "-c", script], root.env(), capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"building CPython in {name} failed:\n{done.stdout[-3000:]}"
                               f"{done.stderr[-3000:]}")
        shutil.copytree(root.host_path(PYTHON_PREFIX), target + PYTHON_PREFIX, symlinks=True)
    shutil.rmtree(scratch)
    os.remove(source)


def make(name):
    """The root's path, made first when the cache lacks it (into a folder beside it, renamed
    into place once whole, so a run cut short leaves no half a root)."""
    path = path_of(name)
    recipe = ROOTS[name]
    if "arch" in recipe:
        binfmt_ready()
    if os.path.isdir(path):
        return path
    os.makedirs(cache_dir(), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache_dir(), prefix=f".{name}-") as work:
        target = os.path.join(work, "root")
        command = ["debootstrap", "--variant=minbase", "--include=" + ",".join(packages_of(name))]
        if "arch" in recipe:
            # The second stage runs the root's own programs, under emulation.
            command += ["--arch=" + recipe["arch"], "--foreign"]
        if "keyring" in recipe:
            command.append("--keyring=" + ubuntu_keyring(work))
        if "components" in recipe:
            command.append("--components=" + recipe["components"])
        command += [recipe["suite"], target, recipe["mirror"]]
        if "script" in recipe:
            command.append(os.path.join("/usr/share/debootstrap/scripts", recipe["script"]))

        def bootstrap():
            # Each try from an empty folder: what a failed one left is not resumed.
            shutil.rmtree(target, ignore_errors=True)
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode == 0 and "arch" in recipe:
                done = subprocess.run(["chroot", target, "/debootstrap/debootstrap",
                                       "--second-stage"],
                                      capture_output=True, text=True, env={"PATH": PATH})
            return None if done.returncode == 0 else debootstrap_failure(name, done, target)

        retried(f"debootstrap of {name} ({recipe['suite']} from {recipe['mirror']})", bootstrap)
        if "build" in recipe:
            build_python(name, target, work)
        # apt's lists and downloaded packages are of no use to the tests.
        for leftover in ("var/cache/apt/archives", "var/lib/apt/lists"):
            shutil.rmtree(os.path.join(target, leftover), ignore_errors=True)
        try:
            os.rename(target, path)
        except OSError:
            if not os.path.isdir(path):  # another run made it meanwhile otherwise
                raise
    return path


# The settings of pip that name files outside the root: a certificate bundle is carried in,
# the others stay out.
OUTSIDE_PIP = ("PIP_CERT", "PIP_FIND_LINKS", "PIP_CONFIG_FILE", "PIP_CONSTRAINT")


def pip_env(root):
    """pip's environment inside the root: this machine's PIP_* settings (a host that reaches the
    index through a proxy needs them), a bundle that PIP_CERT names carried in."""
    env = {k: v for k, v in os.environ.items() if k.startswith("PIP_") and k not in OUTSIDE_PIP}
    if os.environ.get("PIP_CERT"):
        os.makedirs(root.host_path("/opt/host"), exist_ok=True)
        shutil.copyfile(os.environ["PIP_CERT"], root.host_path("/opt/host/pip-cert.pem"))
        env["PIP_CERT"] = "/opt/host/pip-cert.pem"
    return root.env(**env)


def pip_install(root, argv, timeout):
    """A `pip install` inside the root (argv: the interpreter and pip's arguments), tried again
    while a download fails; the CompletedProcess of the last try."""
    last = []

    def attempt():
        done = root.run(argv, pip_env(root), capture_output=True, text=True, timeout=timeout)
        last[:] = [done]
        if done.returncode == 0 or "No matching distribution found" in done.stderr:
            return None  # done, or the index lacks it: trying again would find the same
        return done.stdout[-3000:] + done.stderr[-3000:]

    try:
        retried(f"{' '.join(argv[1:4])} ... inside {root.base}", attempt)
    except RuntimeError:
        pass
    return last[0]


class Root:
    """A throwaway copy of the root at `base`, its writable layer under `scratch` (an empty
    folder of the caller's, removed by the caller after the root is closed). `binds` maps folders
    of the root to folders outside that it shows instead (a cache that outlives the copy)."""

    def __init__(self, base, scratch, binds=None):
        self.base, self.scratch = base, scratch
        self.merged = os.path.join(scratch, "merged")
        for d in ("upper", "work", "merged"):
            os.mkdir(os.path.join(scratch, d))
        mounts = "".join(f"mkdir -p {self.merged}{inside}\n"
                         f"mount --bind {outside} {self.merged}{inside}\n"
                         for inside, outside in (binds or {}).items())
        script = f"""
mount -t overlay overlay -o lowerdir={base},upperdir={scratch}/upper,workdir={scratch}/work \\
  {self.merged}
mount -t proc proc {self.merged}/proc
mount --rbind /dev {self.merged}/dev
mount -t tmpfs tmpfs {self.merged}/tmp
cp /etc/resolv.conf {self.merged}/etc/resolv.conf
{mounts}echo ready
exec cat >/dev/null
"""
        # The namespace lives while this process does: it ends when its stdin closes.
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh",
                                      "-ec", script], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line != "ready\n":
            self.close()
            raise RuntimeError(f"the root {base} could not be mounted")

    def host_path(self, path):
        """Where a path of the root is seen from outside, for reading and writing."""
        return f"/proc/{self.proc.pid}/root{self.merged}{path}"

    def env(self, **settings):
        """A fresh environment for a program inside, with the given settings."""
        return {"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8", **settings}

    def command(self, argv):
        """The command line that runs argv inside the root (its environment as given to it)."""
        return ["nsenter", f"--target={self.proc.pid}", "--mount", "chroot", self.merged, *argv]

    def run(self, argv, env, **kw):
        return subprocess.run(self.command(argv), env=env, **kw)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(names):
    unknown = [n for n in names if n not in ROOTS]
    if unknown:
        print(f"unknown roots {unknown}; there are {sorted(ROOTS)}", file=sys.stderr)
        return 2
    with ThreadPoolExecutor(len(names) or 1) as pool:
        paths = list(pool.map(make, names))
    for name, path in zip(names, paths):
        print(f"{name}={path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
