"""Minimal roots of other distributions, for the portable wheel's tests: each made once by
debootstrap (--variant=minbase, with python3, python3-venv and ca-certificates alone: no
compiler, no development package, no libcurl) and kept in the cache outside the checkout, and
each run of a test in a throwaway copy of one (`Root`).

    python -m testing.minimal_root NAME...    makes those missing, prints NAME=PATH for each

Root-only (debootstrap and chroot need it), as CI and the developers' machines run. The cache is
VELQOR_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/velqor), under roots/, each root named by its
distribution and a digest of how it is made, so a change of the recipe makes it anew.

A `Root` runs programs inside a root through an overlay in a mount namespace of its own: the
cached root is its lower layer, untouched, and what a run writes (a venv, a certificate added to
its store) goes to a layer in the test's temporary directory, gone with the namespace. The
namespace shares the network, so a program inside reaches the fakes outside on the loopback.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

PACKAGES = ["python3", "python3-venv", "ca-certificates"]
DEBIAN = os.environ.get("VELQOR_DEBIAN_MIRROR", "http://deb.debian.org/debian")
UBUNTU = os.environ.get("VELQOR_UBUNTU_MIRROR", "http://archive.ubuntu.com/ubuntu")
# Debian 12's debootstrap predates Ubuntu 24.04 and has no keyring of Ubuntu's archive: the
# keyring comes from Ubuntu's own package, pinned, and the suite is made by the script Ubuntu's
# releases share.
UBUNTU_KEYRING = ("pool/main/u/ubuntu-keyring/ubuntu-keyring_2023.11.28.1_all.deb",
                  "36de43b15853ccae0028e9a767613770c704833f82586f28eb262f0311adb8a8")
ROOTS = {
    "debian-12": {"suite": "bookworm", "mirror": DEBIAN},
    "debian-13": {"suite": "trixie", "mirror": DEBIAN},
    # python3-venv is among the packages of the universe component there.
    "ubuntu-24.04": {"suite": "noble", "mirror": UBUNTU, "script": "gutsy",
                     "components": "main,universe", "keyring": UBUNTU_KEYRING},
}
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def velqor_cache():
    """The cache outside the checkout that scripts/third-party and the roots share."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.environ.get("VELQOR_CACHE") or os.path.join(base, "velqor")


def cache_dir():
    return os.path.join(velqor_cache(), "roots")


def path_of(name):
    recipe = dict(ROOTS[name], packages=PACKAGES)
    digest = hashlib.sha256(repr(sorted(recipe.items())).encode()).hexdigest()[:12]
    return os.path.join(cache_dir(), f"{name}-{digest}")


def ubuntu_keyring(where):
    """The archive keyring of Ubuntu, from its package as pinned, unpacked into `where`."""
    pool, sha = UBUNTU_KEYRING
    deb = os.path.join(where, "keyring.deb")
    subprocess.run(["curl", "-fsSL", "--retry", "3", "-o", deb, f"{UBUNTU}/{pool}"], check=True)
    with open(deb, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != sha:
            raise RuntimeError(f"{UBUNTU}/{pool} does not have the pinned SHA-256 {sha}")
    subprocess.run(["dpkg-deb", "-x", deb, os.path.join(where, "keyring")], check=True)
    return os.path.join(where, "keyring", "usr", "share", "keyrings",
                        "ubuntu-archive-keyring.gpg")


def make(name):
    """The root's path, made first when the cache lacks it (into a folder beside it, renamed
    into place once whole, so a run cut short leaves no half a root)."""
    path = path_of(name)
    if os.path.isdir(path):
        return path
    os.makedirs(cache_dir(), exist_ok=True)
    recipe = ROOTS[name]
    with tempfile.TemporaryDirectory(dir=cache_dir(), prefix=f".{name}-") as work:
        target = os.path.join(work, "root")
        command = ["debootstrap", "--variant=minbase", "--include=" + ",".join(PACKAGES)]
        if "keyring" in recipe:
            command.append("--keyring=" + ubuntu_keyring(work))
        if "components" in recipe:
            command.append("--components=" + recipe["components"])
        command += [recipe["suite"], target, recipe["mirror"]]
        if "script" in recipe:
            command.append(os.path.join("/usr/share/debootstrap/scripts", recipe["script"]))
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            log = os.path.join(target, "debootstrap", "debootstrap.log")
            tail = open(log).read()[-3000:] if os.path.exists(log) else ""
            raise RuntimeError(f"debootstrap of {name} failed:\n{done.stdout[-3000:]}"
                               f"{done.stderr[-3000:]}{tail}")
        # apt's lists and downloaded packages are of no use to the tests.
        for leftover in ("var/cache/apt/archives", "var/lib/apt/lists"):
            shutil.rmtree(os.path.join(target, leftover), ignore_errors=True)
        try:
            os.rename(target, path)
        except OSError:
            if not os.path.isdir(path):  # another run made it meanwhile otherwise
                raise
    return path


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
