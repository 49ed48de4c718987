"""The check that keeps the library's calls into the TLS library fenced (cmake/check_tls_calls.py),
on small objects compiled for it with the macros that the build's own calls of
cmake/VelqorTlsCalls.cmake make, and laid out as CMake lays out the library's: a call through a
fenced form passes, each way around the forms is refused with the symbol, the calling function,
the object and what to do about it, and the tables must say what the code does."""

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
CMAKE = shutil.which("cmake", path=os.pathsep.join([str(Path(sys.executable).parent),
                                                    os.environ.get("PATH", "")]))
SOURCE = "core/strelq/stop.cpp"  # the name the check gives each object of the library's code

# The build's calls that make the macros, run here as they are written there.
MACRO_CALLS = re.findall(r"^velqor_tls_call_forms\([^)]*\)",
                         (ROOT / "core" / "CMakeLists.txt").read_text(), re.M)
# The rows the objects below are compiled with, by table: the library's own, asio's.
COMPILED_ROWS = {"tls_calls.txt": ["ERR_clear_error"], "asio_ssl_calls.txt": ["ERR_get_error"]}



def form_address(function, tag="LibraryTlsCalls"):
    """What the check tells to hand on instead of the function's own address."""
    return f"&velqor::FencedTls<velqor::{tag}, &::{function}>::call"


FENCED = '#include "core/util/fenced_tls.hpp"\n'
UNFENCED = "#include <openssl/err.h>\n"
ASIO = ('#include <openssl/err.h>\n\n#include "core/util/fenced_tls_form.hpp"\n\n'
        '#include "asio_ssl_calls.inc"\n')
SOURCES = {
    "fenced": FENCED + "namespace velqor { void stop() { ERR_clear_error(); } }\n",
    # A file that does not include the forms: the call after a stop's last step, unfenced.
    "unfenced": UNFENCED + "namespace velqor { void stop() { ERR_clear_error(); } }\n",
    # A name in parentheses is no macro call.
    "parenthesized": FENCED + "namespace velqor { void stop() { (ERR_clear_error)(); } }\n",
    # A function without a row, beside one with.
    "no row": FENCED + "namespace velqor { void stop() { ERR_clear_error(); ERR_get_error(); } }\n",
    # The function's address handed on (a deleter, a callback) is called outside the fence.
    "address": UNFENCED
    + "namespace velqor { unsigned long (*source())() { return &ERR_get_error; } }\n",
    # What the check tells to hand on instead.
    "form's address": FENCED + "namespace velqor { unsigned long (*source())() { return "
    + form_address("ERR_get_error") + "; } }\n",
    # And one kept in data.
    "data": UNFENCED + "extern void (*const velqor_clear)();\n"
    "void (*const velqor_clear)() = &ERR_clear_error;\n",
    "no TLS call": "namespace velqor { int answer() { return 42; } }\n",
    # asio's TLS code: a call of its table's, and one of the library's table only.
    "asio": ASIO + "namespace asio { void engine() { ERR_get_error(); ERR_clear_error(); } }\n",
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


def make_forms(base):
    """Runs the build's calls of velqor_tls_call_forms in a project of their own, over tables of
    COMPILED_ROWS: writes their macros into base/inc; returns the check's arguments for the forms
    and the path of each table in them."""
    assert CMAKE and len(MACRO_CALLS) == len(COMPILED_ROWS), (CMAKE, MACRO_CALLS)
    project = base / "project"
    tables = {}
    for call in MACRO_CALLS:
        table = project / "core" / call.split("(", 1)[1].split()[0]
        table.parent.mkdir(parents=True, exist_ok=True)
        table.write_text("# rows\n" + "".join(r + "\n" for r in COMPILED_ROWS[table.name]))
        tables[table.name] = str(table)
    (project / "core" / "CMakeLists.txt").write_text(
        f"set(_generated {base / 'inc'})\n" + "\n".join(MACRO_CALLS) + "\n")
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.26)\nproject(fenced_forms LANGUAGES NONE)\n"
        f"include({ROOT / 'cmake' / 'VelqorTlsCalls.cmake'})\nadd_subdirectory(core)\n"
        "get_property(forms GLOBAL PROPERTY VELQOR_TLS_CALL_FORMS)\n"
        f'file(WRITE {base / "forms.txt"} "${{forms}}")\n')
    subprocess.run([CMAKE, "-S", str(project), "-B", str(base / "cmake")], check=True,
                   capture_output=True, timeout=120)
    return (base / "forms.txt").read_text().split(";"), tables


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    """Compiles each source at -O0 and -O2, once; returns the run of the check on a selection."""
    base = tmp_path_factory.mktemp("tls_call_check")
    forms, tables = make_forms(base)
    # asio's TLS code is compiled in the one source its form names.
    asio_source = forms[forms.index(tables["asio_ssl_calls.txt"]) + 2]
    objects = {}
    for case, text in SOURCES.items():
        source = asio_source if case == "asio" else SOURCE
        for level in ("-O0", "-O2"):
            dir_ = base / f"{case.replace(' ', '_')}{level}"
            src = dir_ / "stop.cpp"
            top, rest = source.split("/", 1)
            obj = dir_ / top / "CMakeFiles/velqor_layer.dir" / f"{rest}.o"
            obj.parent.mkdir(parents=True)
            src.write_text(text)
            order = ["-fno-toplevel-reorder"] if case == "many sections" else []
            subprocess.run([CXX, "-std=c++23", level, "-fPIC", *order, "-I", str(ROOT), "-I",
                            str(base / "inc"), "-c", str(src), "-o", str(obj)], check=True,
                           timeout=240)
            objects[case, level] = obj
    libraries = [library("libssl.so"), library("libcrypto.so")]
    runs = itertools.count()

    def run(cases, level="-O2", rows=("ERR_clear_error",), asio_rows=(), exceptions=()):
        here = base / f"tables-{next(runs)}"
        here.mkdir()
        args = list(forms)
        for name, table_rows in (("tls_calls.txt", rows), ("asio_ssl_calls.txt", asio_rows)):
            (here / name).write_text("# rows\n" + "".join(r + "\n" for r in table_rows))
            args[args.index(tables[name])] = str(here / name)
        (here / "tls_unfenced_calls.txt").write_text(
            "# the fence's own\n" + "".join(e + "\n" for e in exceptions))
        result = subprocess.run(
            [sys.executable, str(SCRIPT), "--objects", *(str(objects[c, level]) for c in cases),
             *args, "--exceptions", str(here / "tls_unfenced_calls.txt"),
             "--tls-libraries", *libraries], capture_output=True, text=True, timeout=60)
        problems = result.stderr.splitlines()
        assert result.returncode == (1 if problems else 0), result
        return problems

    return run


REFUSED = f"{SOURCE}: velqor::stop() calls ERR_clear_error outside the fenced forms: "
INCLUDE = "core/util/fenced_tls.hpp"


def or_pointer(function, tag="LibraryTlsCalls"):
    """The other way a call may have come about: a pointer handed on, which the compiler turned
    into a call (a deleter, inlined)."""
    return ("; where its address is handed on (a deleter, a callback), hand on its form's "
            f"instead, {form_address(function, tag)}")


NOT_REACHED = ("its row's macro (tls_calls.txt) did not reach it: call it by its name alone, not "
               f"in parentheses, after the include of {INCLUDE}" + or_pointer("ERR_clear_error"))
NO_ROW_NOT_INCLUDED = (f"add a row for it to tls_calls.txt, and call it after the include of "
                       f"{INCLUDE}" + or_pointer("ERR_clear_error"))


@pytest.mark.parametrize("level", ["-O0", "-O2"])
def test_a_call_through_its_fenced_form_passes_and_one_around_it_is_refused(build, level):
    # The row is kept only because the form calls it: the check saw the call inside the form.
    assert build(["fenced", "no TLS call"], level) == []
    assert build(["fenced", "unfenced"], level) == [REFUSED + NOT_REACHED]


ADVICE_CASES = {
    # A file that does not include the forms: its call is what to fix, its row is still needed.
    "forms not included": (["unfenced"], ["ERR_clear_error"], [], [REFUSED + NOT_REACHED]),
    "name in parentheses": (["parenthesized"], ["ERR_clear_error"], [],
                            [REFUSED + NOT_REACHED]),
    "many sections": (["fenced", "many sections"], ["ERR_clear_error"], [],
                      [f"{SOURCE}: velqor_stop() calls ERR_clear_error outside the fenced forms: "
                       + NOT_REACHED]),
    # A function without a row: the table its file is for, also when the other table has it.
    "no row": (["no row"], ["ERR_clear_error"], [],
               [f"{SOURCE}: velqor::stop() calls ERR_get_error outside the fenced forms: add a "
                "row for it to tls_calls.txt" + or_pointer("ERR_get_error")]),
    "a row of the other table's": (
        ["no row", "asio"], ["ERR_clear_error"], ["ERR_get_error"],
        ["core/grpc/asio_ssl_impl.cpp: asio::engine() calls ERR_clear_error outside the fenced "
         "forms: add a row for it to asio_ssl_calls.txt"
         + or_pointer("ERR_clear_error", "AsioTlsCalls"),
         f"{SOURCE}: velqor::stop() calls ERR_get_error outside the fenced forms: add a row for it "
         "to tls_calls.txt" + or_pointer("ERR_get_error")]),
    "no row, forms not included": (["unfenced"], [], [], [REFUSED + NO_ROW_NOT_INCLUDED]),
    # The function's own address handed on; the form's, which the check names, passes.
    "address handed on": (
        ["address"], [], [],
        [f"{SOURCE}: velqor::source() calls ERR_get_error outside the fenced forms: its address "
         f"is taken: hand on its form's instead, {form_address('ERR_get_error')}"]),
    "address in data": (["fenced", "data"], ["ERR_clear_error"], [],
                        [re.compile(rf"{SOURCE}: \.data\.rel\.ro[.a-z]*\+0x0 calls ERR_clear_error "
                                    "outside the fenced forms: its address is taken: hand on its "
                                    "form's instead, "
                                    + re.escape(form_address("ERR_clear_error")) + "$")]),
    "form's address": (["form's address"], [], [], []),
    # The tables say what the code does.
    "row never called": (["fenced"], ["ERR_clear_error", "ERR_get_error"], [],
                         ["tls_calls.txt: row ERR_get_error: no "
                          "velqor::FencedTls<velqor::LibraryTlsCalls> form calls it; drop it"]),
    "row of the other table": (["fenced"], ["ERR_clear_error"], ["ERR_clear_error"],
                               ["asio_ssl_calls.txt: row ERR_clear_error: no "
                                "velqor::FencedTls<velqor::AsioTlsCalls> form calls it; drop it"]),
    "row of no TLS function": (["fenced"], ["ERR_clear_error", "velqor_no_such_call"], [],
                               ["tls_calls.txt: row velqor_no_such_call is no function of the TLS "
                                "library: correct its name, or drop it"]),
}


@pytest.mark.parametrize("level", ["-O0", "-O2"])
@pytest.mark.parametrize("case", ADVICE_CASES)
def test_each_way_around_the_forms_is_refused_with_what_to_do(build, case, level):
    cases, rows, asio_rows, expected = ADVICE_CASES[case]
    problems = build(cases, level, rows=rows, asio_rows=asio_rows)
    assert len(problems) == len(expected), problems
    for got, want in zip(problems, expected):
        assert want.match(got) if isinstance(want, re.Pattern) else got == want, problems


MADE = f"{SOURCE}  ERR_clear_error  made  a step of its own"
NO_LONGER_MADE = (f"tls_unfenced_calls.txt: row {SOURCE} ERR_clear_error: that object no longer "
                  "calls it outside the fenced forms; drop the row")


@pytest.mark.parametrize("cases, exceptions, expected", [
    # The call the row allows, from that file only.
    (["unfenced"], [MADE], []),
    (["unfenced"], ["core/util/tls_threads.cpp  ERR_clear_error  made  a step of its own"],
     [REFUSED + NO_ROW_NOT_INCLUDED,
      "tls_unfenced_calls.txt: row core/util/tls_threads.cpp ERR_clear_error: that object no "
      "longer calls it outside the fenced forms; drop the row"]),
    # A row whose call is no longer made outside the forms is dropped.
    (["fenced"], [MADE], [NO_LONGER_MADE]),
    # A call to come is allowed before it is made and after.
    (["fenced"], [f"{SOURCE}  ERR_get_error  coming  set-up at load"], []),
    (["unfenced", "fenced"], [f"{SOURCE}  ERR_clear_error  coming  set-up at load"], []),
    (["fenced"], [f"{SOURCE}  ERR_clear_error  always"],
     [f"tls_unfenced_calls.txt: row '{SOURCE}  ERR_clear_error  always': want SOURCE FUNCTION "
      "made|coming WHY"]),
    (["fenced"], [f"{SOURCE}  velqor_no_such_call  made  a step of its own"],
     [f"tls_unfenced_calls.txt: row {SOURCE} velqor_no_such_call: no function of the TLS "
      "library: correct its name, or drop the row"]),
], ids=["allowed", "another file's row", "row no longer made", "coming, not made",
        "coming, made", "row without its state and reason", "row of no TLS function"])
def test_the_fences_own_calls_are_allowed_by_their_rows_only(build, cases, exceptions, expected):
    rows = ["ERR_clear_error"] if "fenced" in cases else []
    assert build(cases, rows=rows, exceptions=exceptions) == expected
