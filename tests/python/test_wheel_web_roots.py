"""The built-in roots of the historical service's channels (DESIGN.md, "Distribution"). The
portable wheel embeds exactly the Mozilla set of the ca-certificates that third_party/sources.txt
pins (its certdata.txt's roots trusted for web servers, less what its blacklist.txt distrusts),
none of the build machine's own; a build from source embeds the machine's store as before, a root
its administrator added among it, and the portable form refuses a bundle named to it.

scripts/test runs these with VELQOR_WHEEL, the portable wheel it built (against the prefix that
build/wheel-x86_64/velqor-deps-prefix names); without it they skip. The builds' check needs root too (a
mount namespace, to add a root to this machine's store for the builds alone), as CI has it."""

import base64
import hashlib
import os
import re
import subprocess
import sys
import tarfile
import zipfile

import pytest
from cryptography import x509

from conftest import ROOT_DIR
from testing.minimal_root import velqor_cache

WHEEL = os.environ.get("VELQOR_WHEEL", "")
pytestmark = pytest.mark.skipif(
    "manylinux" not in os.path.basename(WHEEL),
    reason="needs VELQOR_WHEEL, the portable wheel (scripts/test sets it)")

STORE = "/etc/ssl/certs/ca-certificates.crt"
LOCAL = "/usr/local/share/ca-certificates"
PEM = re.compile(rb"-----BEGIN CERTIFICATE-----([A-Za-z0-9+/=\r\n]+)-----END CERTIFICATE-----")


def ders(text):
    """The certificates of a text's PEM blocks (a bundle, or a module's bytes), as DER."""
    return [base64.b64decode(m.group(1)) for m in PEM.finditer(text)]


def names(certificates):
    """The certificates' subjects, for a message (a SHA-256 where one does not parse)."""
    def name(der):
        try:
            return x509.load_der_x509_certificate(der).subject.rfc4514_string()
        except ValueError:
            return hashlib.sha256(der).hexdigest()
    return sorted(name(c) for c in certificates)


def certdata_objects(text):
    """The objects of a certdata.txt, each {attribute: value}, a MULTILINE_OCTAL value as bytes."""
    objects, obj = [], {}
    lines = iter(text.split("BEGINDATA", 1)[1].splitlines())
    for line in lines:
        if line.startswith("#"):
            continue
        if not line.strip():
            if obj:
                objects.append(obj)
            obj = {}
            continue
        field, kind, *value = line.split(" ", 2)
        if kind == "MULTILINE_OCTAL":
            octal = "".join(iter(lines.__next__, "END"))
            obj[field] = bytes(int(o, 8) for o in re.findall(r"\\([0-7]{3})", octal))
        else:
            obj[field] = value[0] if value else ""
    if obj:
        objects.append(obj)
    return objects


def mozilla_roots():
    """The roots of the pinned ca-certificates, read from its archive as scripts/third-party
    keeps it in the cache (checked against its pin first)."""
    with open(ROOT_DIR / "third_party" / "sources.txt") as f:
        rows = [line.split() for line in f if line.startswith("roots ")]
    assert len(rows) == 1, rows
    _, _, file, sha, _ = rows[0]
    archive = os.path.join(velqor_cache(), "sources", f"{sha}-{file}")
    assert os.path.isfile(archive), f"{archive} is missing: scripts/third-party fetches it"
    with open(archive, "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == sha, archive
    with tarfile.open(archive) as tar:
        def read(name):
            return tar.extractfile(f"ca-certificates/mozilla/{name}").read().decode()
        objects = certdata_objects(read("certdata.txt"))
        distrusted = {line.split("#", 1)[0].strip() for line in read("blacklist.txt").splitlines()}
    trusted = {o["CKA_LABEL"] for o in objects if o["CKA_CLASS"] == "CKO_NSS_TRUST"
               and o["CKA_TRUST_SERVER_AUTH"] == "CKT_NSS_TRUSTED_DELEGATOR"} - distrusted
    return [o["CKA_VALUE"] for o in objects
            if o["CKA_CLASS"] == "CKO_CERTIFICATE" and o["CKA_LABEL"] in trusted]


def test_the_portable_wheel_embeds_the_pinned_mozilla_set_alone():
    with zipfile.ZipFile(WHEEL) as wheel:
        modules = [n for n in wheel.namelist() if n.endswith(".so")]
        assert modules, f"{WHEEL} holds no module"
        embedded = [c for n in modules for c in ders(wheel.read(n))]
    expected = mozilla_roots()
    assert len(expected) > 100, "the pinned certdata.txt reads as next to no roots"
    # What this machine's administrator added to its store, where there is any.
    leaked = []
    for folder, _, files in os.walk(LOCAL):
        for file in files:
            with open(os.path.join(folder, file), "rb") as f:
                if set(ders(f.read())) & set(embedded):
                    leaked.append(os.path.join(folder, file))
    assert leaked == [], "the wheel embeds roots that this machine's administrator added"
    same = sorted(embedded) == sorted(expected)
    assert same, (f"embedded beyond the pinned set: {names(set(embedded) - set(expected))}; "
                  f"of it missing: {names(set(expected) - set(embedded))}; "
                  f"{len(embedded)} embedded, {len(expected)} pinned")


# Inside a mount namespace of its own, the store replaced by $1 at $2: configures the build
# folder $3 with the rest of the arguments and makes the embedded roots alone.
IN_NAMESPACE = """mount --bind "$1" "$2"
build=$3
shift 3
cmake -B "$build" "$@"
cmake --build "$build" --target velqor_web_roots
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root (a mount namespace), as CI has it")
def test_a_root_added_to_the_build_machines_store_reaches_a_source_build_alone(tmp_path):
    stamp = ROOT_DIR / "build" / "wheel-x86_64" / "velqor-deps-prefix"
    assert stamp.is_file(), f"{stamp} is missing: scripts/wheel writes it"
    prefix = stamp.read_text().strip()
    with open(f"{prefix}/share/velqor/web-roots.pem", "rb") as f:
        pinned = f.read()
    subprocess.run([sys.executable, "-m", "testing.certs", str(tmp_path / "certs")],
                   cwd=ROOT_DIR, check=True)
    added = (tmp_path / "certs" / "ca.pem").read_bytes()
    store = tmp_path / "store.pem"
    with open(STORE, "rb") as f:
        store.write_bytes(f.read() + added)
    portable = ["-DVELQOR_PORTABLE=ON", f"-DVELQOR_DEPS_PREFIX={prefix}"]
    # The cmake of this interpreter's scripts folder first, as scripts/test runs it.
    path = f"{os.path.dirname(sys.executable)}:{os.environ['PATH']}"
    cases = [
        # The seam's proof: the source build reads the store as the namespace shows it.
        ("source", [], store.read_bytes()),
        ("portable", portable, pinned),
        ("portable given a bundle", portable + [f"-DVELQOR_WEB_ROOTS_BUNDLE={store}"], None),
    ]
    for n, (form, settings, embeds) in enumerate(cases):
        build = tmp_path / f"build-{n}"
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-ec", IN_NAMESPACE, "sh",
             str(store), STORE, str(build), "-S", str(ROOT_DIR), "-G", "Ninja",
             "-DVELQOR_BUILD_TESTS=OFF", "-DVELQOR_BUILD_PYTHON=OFF", *settings],
            env=dict(os.environ, PATH=path),
            capture_output=True, text=True, timeout=300)
        generated = build / "core" / "generated" / "web_roots.cpp"
        if embeds is None:
            assert done.returncode != 0 and not generated.exists(), form
            assert "VELQOR_PORTABLE embeds the pinned public roots" in done.stderr, done.stderr
            continue
        assert done.returncode == 0, f"{form}: {done.stdout}{done.stderr}"
        text = generated.read_text()
        embedded = bytes(int(h, 16) for h in re.findall(r"0x([0-9a-f]{2}),", text))
        assert embedded == embeds, (
            f"{form} embeds {len(ders(embedded))} roots "
            f"({'among them' if ders(added)[0] in ders(embedded) else 'without'} the added one), "
            f"not the {len(ders(embeds))} expected")
