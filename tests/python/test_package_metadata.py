"""What a package index shows of the distributions: the built wheel's METADATA and the sdist's
PKG-INFO carry the project's license as an SPDX expression with its files (the license and the
notices of the code the distributions carry, each file inside), the classifiers, and the README
as the description; and the notices name each library the portable wheel links in, at its
pinned version."""

import email.parser
import re
import subprocess
import sys
import tarfile
import zipfile

import pytest

from conftest import ROOT_DIR

LICENSE_FILES = ["LICENSE", "THIRD_PARTY_NOTICES"]


def requires_python_minor():
    text = (ROOT_DIR / "pyproject.toml").read_text()
    return int(re.search(r'requires-python = ">=3\.(\d+)"', text)[1])


def check_metadata(text, member):
    """A distribution's metadata as the index reads it; `member(name)` is the text of one of
    its license files in the archive."""
    meta = email.parser.Parser().parsestr(text)
    assert tuple(map(int, meta["Metadata-Version"].split("."))) >= (2, 4), meta["Metadata-Version"]
    assert meta["Name"] == "velqor-py"
    assert meta["License-Expression"] == "Apache-2.0"
    assert meta.get_all("License-File") == LICENSE_FILES
    for name in LICENSE_FILES:
        assert member(name) == (ROOT_DIR / name).read_text(), name
    assert "Apache License" in member("LICENSE") and "Version 2.0" in member("LICENSE")
    classifiers = meta.get_all("Classifier")
    # A license expression replaces the license classifiers, which an index refuses beside it.
    assert not [c for c in classifiers if c.startswith("License ::")]
    assert {"Programming Language :: Python :: 3 :: Only", "Operating System :: POSIX :: Linux",
            "Programming Language :: Python :: Implementation :: CPython",
            "Typing :: Typed"} <= set(classifiers)
    minors = [int(c.rsplit(".", 1)[1]) for c in classifiers
              if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]
    assert minors and min(minors) == requires_python_minor()
    assert meta["Requires-Python"] == f">=3.{requires_python_minor()}"
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().strip() == (ROOT_DIR / "python" / "DESCRIPTION.md").read_text(
    ).strip()


def test_the_wheel_s_metadata_is_what_an_index_shows(venvs):
    with zipfile.ZipFile(venvs.wheel) as wheel:
        (info,) = {n.split("/")[0] for n in wheel.namelist() if ".dist-info/" in n}
        check_metadata(wheel.read(f"{info}/METADATA").decode(),
                       lambda name: wheel.read(f"{info}/licenses/{name}").decode())


def test_the_sdist_s_metadata_is_what_an_index_shows(tmp_path):
    subprocess.run([sys.executable, "-c", "import sys\n"
                    "from scikit_build_core.build import build_sdist\n"
                    "build_sdist(sys.argv[1])", str(tmp_path)], cwd=ROOT_DIR, check=True,
                   capture_output=True)
    (sdist,) = tmp_path.glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        top = archive.getnames()[0].split("/")[0]
        check_metadata(archive.extractfile(f"{top}/PKG-INFO").read().decode(),
                       lambda name: archive.extractfile(f"{top}/{name}").read().decode())


# How the notices name each library of third_party/sources.txt.
NOTICE_NAMES = {"zstd": "zstd", "nghttp2": "nghttp2", "openssl": "OpenSSL", "fmt": "{fmt}",
                "curl": "libcurl", "roots": "Debian's ca-certificates", "asio": "asio",
                "json": "nlohmann/json", "libstdcxx": "libstdc++", "zig": "zig",
                "pyheaders": "CPython"}


@pytest.mark.parametrize("row", sorted({line.split()[0] for line in
                                        (ROOT_DIR / "third_party" / "sources.txt").read_text()
                                        .splitlines() if line.strip() and line[0] != "#"}))
def test_the_notices_name_each_pinned_library_at_its_version(row):
    pins = [line.split() for line in (ROOT_DIR / "third_party" / "sources.txt").read_text()
            .splitlines() if line.strip() and line[0] != "#"]
    (version,) = {p[1] for p in pins if p[0] == row}
    # The release's version, as the project numbers it (Debian's revision after it), for a
    # library (past an epoch, `1:`); the whole of Debian's for the roots, a package of Debian's
    # own.
    named = version if row == "roots" else re.match(r"(?:\d+:)?(\d[\d.]*\d)", version)[1]
    notices = " ".join((ROOT_DIR / "THIRD_PARTY_NOTICES").read_text().split())
    # A row pinned per architecture (name@arch) is one library.
    library = row.split("@")[0]
    assert library in NOTICE_NAMES, f"THIRD_PARTY_NOTICES does not name {row} of sources.txt"
    assert f"{NOTICE_NAMES[library]} {named}" in notices, (row, named)
