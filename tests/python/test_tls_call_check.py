"""The check that keeps the library's calls into the TLS library fenced (cmake/check_tls_calls.py),
on small objects compiled for it and laid out as CMake lays out the library's: a call through a
fenced form passes, each way around the forms is refused with the symbol, the calling function
and the object named, and the tables must say what the code does."""

import itertools
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "cmake" / "check_tls_calls.py"
CXX = os.environ.get("CXX") or shutil.which("c++") or "c++"
SOURCE = "core/strelq/stop.cpp"  # the name the check gives every object below

# The macros the build makes from the library's table, for the two functions these sources call.
MACROS = "".join(f"#define {f}(...) ::velqor::FencedTls<&::{f}>::call(__VA_ARGS__)\n"
                 for f in ("ERR_clear_error", "ERR_get_error"))
FENCED = '#include <openssl/err.h>\n\n#include "core/util/fenced_tls.hpp"\n'
UNFENCED = "#include <openssl/err.h>\n"
SOURCES = {
    "fenced": FENCED + "namespace velqor { void stop() { ERR_clear_error(); } }\n",
    # A file that does not include the forms: the call after a stop's last step, unfenced.
    "unfenced": UNFENCED + "namespace velqor { void stop() { ERR_clear_error(); } }\n",
    # A name in parentheses is no macro call.
    "parenthesized": FENCED + "namespace velqor { void stop() { (ERR_clear_error)(); } }\n",
    # The function's address handed on (a deleter, a callback) is called outside the fence.
    "address": UNFENCED
    + "namespace velqor { unsigned long (*source())() { return &ERR_get_error; } }\n",
    # And one kept in data.
    "data": UNFENCED + "extern void (*const velqor_clear)();\n"
    "void (*const velqor_clear)() = &ERR_clear_error;\n",
    "no TLS call": "namespace velqor { int answer() { return 42; } }\n",
    # More sections than an object's header counts (an unoptimised build of a large file): the
    # calling function's lies past them (compiled in the order written).
    "many sections": UNFENCED
    + "".join(f'[[gnu::section(".d{i}")]] int v{i} = 1;\n' for i in range(66000))
    + '[[gnu::section(".text.stop")]] void velqor_stop() { ERR_clear_error(); }\n',
}


def library(name):
    path = subprocess.run([CXX, f"-print-file-name={name}"], capture_output=True, text=True,
                          check=True, timeout=60).stdout.strip()
    assert os.path.isabs(path), f"{CXX} does not find {name}"
    return path


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    """Compiles each source at -O0 and -O2, once; returns the run of the check on a selection."""
    base = tmp_path_factory.mktemp("tls_call_check")
    (base / "inc").mkdir()
    (base / "inc" / "tls_calls.inc").write_text(MACROS)
    objects = {}
    for case, text in SOURCES.items():
        for level in ("-O2",) if case == "many sections" else ("-O0", "-O2"):
            dir_ = base / f"{case.replace(' ', '_')}{level}"
            src = dir_ / "stop.cpp"
            obj = dir_ / "core/CMakeFiles/velqor_strelq.dir/strelq/stop.cpp.o"
            obj.parent.mkdir(parents=True)
            src.write_text(text)
            order = ["-fno-toplevel-reorder"] if case == "many sections" else []
            subprocess.run([CXX, "-std=c++23", level, "-fPIC", *order, "-I", str(ROOT), "-I",
                            str(base / "inc"), "-c", str(src), "-o", str(obj)], check=True,
                           timeout=240)
            objects[case, level] = obj
    libraries = [library("libssl.so"), library("libcrypto.so")]
    runs = itertools.count()

    def run(cases, level="-O2", rows=("ERR_clear_error",), asio_rows=None, exceptions=()):
        tables = base / f"tables-{next(runs)}"
        tables.mkdir()
        (tables / "tls_calls.txt").write_text("# rows\n" + "".join(r + "\n" for r in rows))
        forms = [f"velqor::FencedTls={tables / 'tls_calls.txt'}"]
        if asio_rows is not None:
            (tables / "asio_ssl_calls.txt").write_text("".join(r + "\n" for r in asio_rows))
            forms.append(f"velqor_fenced_tls={tables / 'asio_ssl_calls.txt'}")
        (tables / "tls_unfenced_calls.txt").write_text(
            "# the fence's own\n" + "".join(e + "\n" for e in exceptions))
        result = subprocess.run(
            [sys.executable, str(SCRIPT), "--objects", *(str(objects[c, level]) for c in cases),
             "--forms", *forms, "--exceptions", str(tables / "tls_unfenced_calls.txt"),
             "--tls-libraries", *libraries], capture_output=True, text=True, timeout=60)
        problems = result.stderr.splitlines()
        assert result.returncode == (1 if problems else 0), result
        return problems

    return run


UNREACHED = (f"{SOURCE}: velqor::stop() calls ERR_clear_error outside the fenced forms: its "
             "row's macro did not reach it")


@pytest.mark.parametrize("level", ["-O0", "-O2"])
def test_a_call_through_its_fenced_form_passes_and_one_around_it_is_refused(build, level):
    # The row is kept only because the form calls it: the check saw the call inside the form.
    assert build(["fenced", "no TLS call"], level) == []
    problems = build(["fenced", "unfenced"], level)
    assert len(problems) == 1 and problems[0].startswith(UNREACHED), problems


@pytest.mark.parametrize("cases, rows, expected", [
    (["fenced", "parenthesized"], ["ERR_clear_error"], [UNREACHED]),
    # A function without a row: the file names the table it uses.
    (["fenced", "address"], ["ERR_clear_error"],
     [f"{SOURCE}: velqor::source() calls ERR_get_error outside the fenced forms: add a row "
      "for it to tls_calls.txt"]),
    (["fenced", "data"], ["ERR_clear_error"],
     [re.compile(rf"{SOURCE}: \.data\.rel\.ro[.a-z]*\+0x0 calls ERR_clear_error outside")]),
    (["fenced", "many sections"], ["ERR_clear_error"],
     [f"{SOURCE}: velqor_stop() calls ERR_clear_error outside the fenced forms: its row's"]),
    # The tables say what the code does.
    (["fenced"], ["ERR_clear_error", "ERR_get_error"],
     ["tls_calls.txt: row ERR_get_error: no velqor::FencedTls form calls it; drop it"]),
    (["fenced"], ["ERR_clear_error", "velqor_no_such_call"],
     ["tls_calls.txt: row velqor_no_such_call is no function of the TLS library"]),
], ids=["name in parentheses", "address handed on", "address in data", "many sections",
        "row never called", "row of no TLS function"])
def test_each_way_around_the_forms_is_refused(build, cases, rows, expected):
    problems = build(cases, rows=rows)
    assert len(problems) == len(expected), problems
    for got, want in zip(problems, expected):
        if isinstance(want, str):
            assert got.startswith(want), problems
        else:
            assert want.match(got), problems


def test_a_call_through_one_family_of_forms_keeps_no_row_of_the_other(build):
    # asio's TLS code and the library's own have a table each.
    assert build(["fenced"], asio_rows=["ERR_clear_error"]) == [
        "asio_ssl_calls.txt: row ERR_clear_error: no velqor_fenced_tls form calls it; drop it"]


MADE = f"{SOURCE}  ERR_clear_error  made  a step of its own"


@pytest.mark.parametrize("cases, exceptions, expected", [
    # The call the row allows, from that file only.
    (["unfenced"], [MADE], []),
    (["unfenced"], ["core/util/tls_threads.cpp  ERR_clear_error  made  a step of its own"],
     [f"{SOURCE}: velqor::stop() calls ERR_clear_error outside the fenced forms: add a row for "
      "it to tls_calls.txt",
      "tls_unfenced_calls.txt: row core/util/tls_threads.cpp ERR_clear_error: that object no "
      "longer calls it outside the fenced forms; drop the row"]),
    # A row whose call is no longer made outside the forms is dropped.
    (["fenced"], [MADE], [f"tls_unfenced_calls.txt: row {SOURCE} ERR_clear_error: that object "
                          "no longer calls it outside the fenced forms; drop the row"]),
    # A call to come is allowed before it is made and after.
    (["fenced"], [f"{SOURCE}  ERR_get_error  coming  set-up at load"], []),
    (["unfenced", "fenced"], [f"{SOURCE}  ERR_clear_error  coming  set-up at load"], []),
    (["fenced"], [f"{SOURCE}  ERR_clear_error  always"],
     [f"tls_unfenced_calls.txt: row '{SOURCE}  ERR_clear_error  always': want SOURCE FUNCTION "
      "made|coming WHY"]),
], ids=["allowed", "another file's row", "row no longer made", "coming, not made",
        "coming, made", "row without its state and reason"])
def test_the_fences_own_calls_are_allowed_by_their_rows_only(build, cases, exceptions, expected):
    rows = ["ERR_clear_error"] if "fenced" in cases else []
    problems = build(cases, rows=rows, exceptions=exceptions)
    assert len(problems) == len(expected), problems
    for got, want in zip(problems, expected):
        assert got.startswith(want), problems
