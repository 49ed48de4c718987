"""The documentation's examples as a reader runs them. Every Python block of README.md and of each
page of docs/ is saved to a file and run as `python FILE` in an empty directory, with the settings
that `python -m testing.demo --serve` prints, in a virtual environment that holds only the
README's install (the wheel with the extras its Install section names) and what the page itself
says to install (its `{velqor-needs}` block, such as `pip install duckdb`, run as written); it
runs to its end without an exception and without a word on stderr, and prints what the
```output block right under it shows. Then the page's blocks run in order in one process and
one folder, as in one notebook, and each prints the same. The pip lines the pages tell a user to
run serve a user of the wheel.

An output block is compared with what its example printed, line by line and exactly, the spaces
inside a line included (a frame's columns line up by them), but for the spaces at the ends of
lines and blank lines at the end. What truly varies from run to run is marked in the
block itself, and only there: `…` in a line stands for any text within that line (a temporary
folder, a time, a session's id), and a line of `…` alone for any number of lines (the heartbeat
the feed sends once a second). An output block shows at least one line whole.

A block that is deliberately not a program of its own is fenced as "```python fragment": it is
compiled, not run, and shows no output. Any other fence that MyST would highlight as Python (in
any letter case) is refused, so no block escapes the run; so is a line of code longer than the
site's column shows without a sideways scroll (an output block's lines wrap there)."""

import json
import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
from dataclasses import dataclass

import pytest
from pygments.lexers import get_lexer_by_name
from pygments.lexers.python import PythonConsoleLexer, PythonLexer
from pygments.util import ClassNotFound

from conftest import ROOT_DIR
from serve_support import Serve
from wheel_venvs import readme_extras

DOCS = ROOT_DIR / "docs"
PAGES = [ROOT_DIR / "README.md"] + sorted(
    p for p in DOCS.rglob("*.md") if "_generated" not in p.relative_to(DOCS).parts)

# The widest line the site's column shows whole (docs/_static/velqor.css).
LINE_LIMIT = 72
WILDCARD = "…"

FENCE = re.compile(r"^( *)(`{3,}|~{3,})\s*(?P<info>[^`]*)$")
DIRECTIVE = re.compile(r"\{(?:code|code-block|code-cell|sourcecode)\}\s*")


def is_python(info):
    """Whether MyST highlights a fence of this info text as Python: its language, the first
    word after an optional code directive, names one of Pygments' Python lexers, in any case."""
    words = DIRECTIVE.sub("", info).split()
    if not words:
        return False
    try:
        lexer = get_lexer_by_name(words[0].lower())
    except ClassNotFound:
        return False
    return isinstance(lexer, (PythonLexer, PythonConsoleLexer))


@dataclass
class Block:
    line: int  # the line of its first line of code
    code: str
    fragment: bool
    output: str | None = None  # the ```output block under it, as written


def fenced(lines, i):
    """The fenced block whose opening fence is lines[i]: (its info text, its lines without the
    fence's indentation, the index after its closing fence)."""
    m = FENCE.match(lines[i])
    indent, fence, body = len(m.group(1)), m.group(2), []
    i += 1
    while i < len(lines) and not (lines[i].strip().startswith(fence)
                                  and lines[i].strip().strip(fence[0]) == ""):
        body.append(lines[i][indent:])
        i += 1
    return m["info"].strip(), body, i + 1


def blocks(text):
    """The Python blocks of a Markdown page, in order, each with the output block under it.
    Raises ValueError for a Python fence of another form, a block that runs without an output
    block, and an output block that is not right under a block that runs."""
    found, above = [], None  # above: the Python block of the fence before, until its output
    # After the last fence, an end that no output block stands under.
    for start, info, body, under in [*fences(text), (None, "", [], False)]:
        if above is not None and not (info == "output" and under):
            if not above.fragment:
                raise ValueError(f"line {above.line - 1}: a block that runs shows what it "
                                 "prints: put an ```output block right under it")
            above = None
        if info == "output":
            if above is None:
                raise ValueError(f"line {start}: an ```output block shows what the ```python "
                                 "block right above it prints, and there is none")
            if above.fragment:
                raise ValueError(f"line {above.line - 1}: a fragment is not run, so it shows "
                                 "no output")
            above.output, above = "\n".join(body) + "\n", None
            continue
        if not is_python(info):
            continue
        if info not in ("python", "python fragment"):
            raise ValueError(f"line {start}: a Python block fenced as {info!r}: use ```python "
                             "(run as a program) or ```python fragment (compiled only)")
        above = Block(start + 1, "\n".join(body) + "\n", info == "python fragment")
        found.append(above)
    return found


@dataclass
class Command:
    line: int  # the line of its `$ ` prompt
    command: str
    output: str  # what the page shows under it, up to the next prompt


def fences(text):
    """Each fenced block of a page, in order: (the line of its opening fence, its info text, its
    lines, whether it stands right under the fenced block before it, blank lines between)."""
    lines, i, end = text.splitlines(), 0, None
    while i < len(lines):
        if not FENCE.match(lines[i]):
            i += 1
            continue
        under = end is not None and not any(line.strip() for line in lines[end:i])
        start = i + 1
        info, body, i = fenced(lines, i)
        end = i
        yield start, info, body, under


def commands(text):
    """The shell commands of a page's ```console blocks, in order: each `$ ` line a command,
    the lines under it up to the next prompt what it prints (stdout and stderr as a terminal
    shows them). A console block without a prompt is refused."""
    found = []
    for start, info, body, _ in fences(text):
        if info != "console":
            continue
        if not body or not body[0].startswith("$ "):
            raise ValueError(f"line {start}: a ```console block starts with a `$ ` command")
        for n, line in enumerate(body):
            if line.startswith("$ "):
                found.append(Command(start + 1 + n, line[2:], ""))
            else:
                found[-1].output += line + "\n"
    return found


def output_pattern(output):
    """The regular expression of what an output block shows, its wildcards as they read."""
    if not any(line.replace(WILDCARD, "").strip() for line in output.splitlines()):
        raise ValueError(f"an output block shows at least one line whole:\n{output}")
    parts = []
    for line in normalised(output).splitlines():
        if line == WILDCARD:
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append("[^\n]*".join(map(re.escape, line.split(WILDCARD))) + "\n")
    return re.compile("".join(parts))


def normalised(text):
    lines = [line.rstrip() for line in text.splitlines()]
    while lines and not lines[-1]:
        lines.pop()
    return "".join(line + "\n" for line in lines)


def shows(output, printed):
    return output_pattern(output).fullmatch(normalised(printed)) is not None


NEEDS = re.compile(r"^```\{velqor-needs\}\n(.*?)^```", re.S | re.M)


def needs(text):
    """What a page says its examples need beyond the README's install, from its
    {velqor-needs} block: (the extras named on the installed distribution, `"velqor-py[dask]"`,
    the other packages), each a frozenset. A checkout's extra (`".[dask]"`), which builds the
    extension again and which a wheel user cannot install, is refused."""
    extras, packages = set(), set()
    for found in NEEDS.findall(text):
        for line in filter(str.strip, found.splitlines()):
            words = shlex.split(line)
            if words[:2] != ["pip", "install"] or len(words) < 3:
                raise ValueError(f"a velqor-needs line is a `pip install`: {line!r}")
            for word in words[2:]:
                if m := re.fullmatch(r"velqor-py\[([\w,-]+)\]", word):
                    extras |= set(m[1].split(","))
                elif word.startswith(("-", ".", "/")):
                    raise ValueError(f"a velqor-needs line names packages or the extras of the "
                                     f"installed distribution (\"velqor-py[dask]\"): {line!r}")
                else:
                    packages.add(word)
    return frozenset(extras), frozenset(packages)


def read_pages():
    """Each page's blocks, commands and needs, and the faults of those that cannot be read."""
    found, shell, needed, faults = {}, {}, {}, {}
    for path in PAGES:
        page = path.relative_to(ROOT_DIR).as_posix()
        try:
            text = path.read_text()
            found[page], shell[page], needed[page] = blocks(text), commands(text), needs(text)
        except ValueError as e:
            faults[page] = str(e)
    return found, shell, needed, faults


BLOCKS, COMMANDS, NEEDED, FAULTS = read_pages()
SANITIZE = os.environ.get("VELQOR_SANITIZE") == "1"


@pytest.fixture(scope="module")
def serve(tmp_path_factory):
    with Serve(tmp_path_factory.mktemp("serve")) as s:
        yield s
        os.kill(s.pid, signal.SIGTERM)
        s.wait(timeout=15)


def run_block(serve, python, directory, code, timeout=180, args=()):
    """Saves one block as a program in `directory` (empty) and runs it there with `python` and
    the settings that --serve printed, as `python FILE`; returns what it printed on stdout and
    stderr."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QUORVIN_", "PYTHON", "VIRTUAL_ENV"))}
    env.update(serve.settings)
    if python == sys.executable:  # the build's module, as the sanitizers' run has it
        env["PYTHONPATH"] = os.pathsep.join(sys.path)
    # What the programs leave in the temporary directory (a Dask cluster's scratch space) goes
    # with the test's own directory.
    scratch = directory / "tmp"
    scratch.mkdir(parents=True)
    env["TMPDIR"] = str(scratch)
    work = directory / "work"
    work.mkdir()
    program = directory / "example.py"
    program.write_text(code)
    return subprocess.run([python, str(program), *args], cwd=work, env=env, capture_output=True,
                          text=True, timeout=timeout)


# A page as a reader runs it in one notebook: each block in turn, in one interpreter and one
# folder, each in the namespace the blocks before it left (a program's own `__main__`, so that
# a block's `if __name__ == "__main__":` runs, and a worker process that imports this file again
# runs none), a line of MARK before what each prints.
MARK = "\x1evelqor-block "
PAGE_RUNNER = f"""
import json, sys
if __name__ == "__main__":
    for _velqor_n, _velqor_code in enumerate(json.load(open(sys.argv[1]))):
        print("{MARK}" + str(_velqor_n), flush=True)
        exec(compile(_velqor_code, "block " + str(_velqor_n), "exec"), globals())
        sys.stdout.flush()
"""


def run_page(serve, python, directory, codes):
    """The blocks `codes` of a page run in order in one process and one folder (PAGE_RUNNER);
    returns the run and what each block printed."""
    directory.mkdir()
    (directory / "blocks.json").write_text(json.dumps(codes))
    done = run_block(serve, python, directory, PAGE_RUNNER, timeout=180 * len(codes),
                     args=[str(directory / "blocks.json")])
    printed = done.stdout.split(MARK)[1:]
    return done, [p.split("\n", 1)[1] if "\n" in p else "" for p in printed]


@pytest.mark.parametrize("text, error", [
    ("```py\nx = 1\n```\n", "fenced as 'py'"),
    ("```Python\nx = 1\n```\n", "fenced as 'Python'"),
    ("```PYTHON fragment\nx = 1\n```\n", "fenced as 'PYTHON fragment'"),
    ("```{code-block} python\nx = 1\n```\n", "fenced as '{code-block} python'"),
    ("```{code-block} Py3\nx = 1\n```\n", "fenced as '{code-block} Py3'"),
    ("  ~~~python3\nx\n  ~~~\n", "fenced as 'python3'"),
    ("```pycon\n>>> x\n```\n", "fenced as 'pycon'"),
    ("```python run\nx\n```\n", "fenced as 'python run'"),
    # What runs shows its output, and an output block stands under what runs.
    ("```python\nprint(1)\n```\n\ntext\n", "put an ```output block right under it"),
    ("```python\nprint(1)\n```\ntext\n```output\n1\n```\n", "right under it"),
    ("```python fragment\nx\n```\n\n```output\n1\n```\n", "a fragment is not run"),
    ("```output\n1\n```\n", "there is none"),
])
def test_a_python_block_of_another_form_is_refused(text, error):
    with pytest.raises(ValueError, match=re.escape(error)):
        blocks(text)


def test_blocks_are_read_as_written():
    text = ("intro\n\n- item:\n\n  ```python\n  import velqor\n  if True:\n      print(1)\n  ```\n"
            "\n  ```output\n  1\n  ```\n\n```python fragment\nclient.close()\n```\n\n"
            "```text\nnot python\n```\n\n````python\nprint('```')\n````\n````output\n```\n````\n")
    assert blocks(text) == [Block(6, "import velqor\nif True:\n    print(1)\n", False, "1\n"),
                            Block(16, "client.close()\n", True),
                            Block(24, "print('```')\n", False, "```\n")]


@pytest.mark.parametrize("output, printed, match", [
    ("4 bars\n", "4 bars\n", True),
    ("4 bars\n", "4 bars  \n\n", True),  # spaces at the ends and blank lines at the end
    ("4 bars\n", "5 bars\n", False),
    ("4 bars\n", "4 bars\nmore\n", False),
    ("written to …/day.parquet\n", "written to /tmp/x1/day.parquet\n", True),
    ("written to …/day.parquet\n", "written to /tmp/x1/day.csv\n", False),
    # `…` stands for text within its line, never for lines.
    ("a … z\n", "a b\nc z\n", False),
    ("start\n…\nend\n", "start\nend\n", True),
    ("start\n…\nend\n", "start\nPing()\nPing()\nend\n", True),
    ("start\n…\nend\n", "start\nPing()\n", False),
    ("a.b (1+2)\n", "aXb (1+2)\n", False),  # the rest is text, not a pattern
    # The spaces inside a line are compared as they are: a frame's columns line up by them.
    ("0  20240102  185.0\n", "0 20240102 185.0\n", False),
    ("0 20240102\n", "0  20240102\n", False),
    ("  indented\n", "indented\n", False),
    ("a\tb\n", "a b\n", False),
])
def test_an_output_block_shows_what_was_printed(output, printed, match):
    assert shows(output, printed) is match


def test_an_output_block_shows_a_line_whole():
    with pytest.raises(ValueError, match="at least one line whole"):
        shows("…\n …\n", "4 bars\n")


@pytest.mark.parametrize("text, wanted", [
    ("no needs\n", (set(), set())),
    ("```{velqor-needs}\npip install duckdb\n```\n", (set(), {"duckdb"})),
    ("```{velqor-needs}\npip install \"velqor-py[dask]\"\npip install duckdb tqdm\n```\n",
     ({"dask"}, {"duckdb", "tqdm"})),
])
def test_a_page_names_what_it_needs(text, wanted):
    assert needs(text) == tuple(map(frozenset, wanted))


@pytest.mark.parametrize("line", ["pip3 install x", "pip install -r req.txt", "pip install .",
                                  "pip install", "pip install \".[dask]\""])
def test_a_need_that_the_runner_cannot_install_is_refused(line):
    with pytest.raises(ValueError, match="velqor-needs line"):
        needs(f"```{{velqor-needs}}\n{line}\n```\n")


def test_every_page_can_be_read():
    """Every page's blocks and needs are read (the tables above, at collection), and each line
    of a block fits the site's column (an output block's lines wrap there)."""
    assert FAULTS == {}
    assert readme_extras() == {"pandas", "polars"}
    assert sum(len(found) for found in BLOCKS.values()) > 20
    long = [(page, block.line, line) for page, found in BLOCKS.items() for block in found
            for line in block.code.splitlines()
            if len(line) > LINE_LIMIT]
    assert long == []


def test_the_readme_tour_is_the_sites():
    """The README's tour and the site's show the same programs with the same output."""
    tour = [(b.code, b.output) for b in BLOCKS["docs/getting-started/tour.md"]]
    assert [(b.code, b.output) for b in BLOCKS["README.md"]] == tour[:len(BLOCKS["README.md"])]


@pytest.mark.parametrize("page", [p for p, found in BLOCKS.items() if found])
def test_every_block_of_a_page_runs_as_a_program(serve, venvs, tmp_path, page):
    # Under the sanitizers the blocks run on that build's module, which no wheel holds.
    python = sys.executable if SANITIZE else venvs.python(*NEEDED[page])
    for n, block in enumerate(BLOCKS[page]):
        where = f"{page}:{block.line}"
        if block.fragment:
            compile(block.code, where, "exec")
            continue
        done = run_block(serve, python, tmp_path / str(n), block.code)
        assert (done.returncode, done.stderr) == (0, ""), f"{where}\n{done.stdout}"
        assert shows(block.output, done.stdout), \
            f"{where}: the page shows\n{block.output}\nand the block printed\n{done.stdout}"


@pytest.mark.parametrize("page", [p for p, found in BLOCKS.items()
                                  if sum(not b.fragment for b in found) > 1])
def test_a_page_runs_top_to_bottom_in_one_folder_and_one_process(serve, venvs, tmp_path, page):
    """As a reader runs a page's programs in order in one folder, or in one notebook: what a
    block leaves (its files, its imports, its settings) does not change what a later one does."""
    python = sys.executable if SANITIZE else venvs.python(*NEEDED[page])
    runnable = [b for b in BLOCKS[page] if not b.fragment]
    done, printed = run_page(serve, python, tmp_path / "page", [b.code for b in runnable])
    assert (done.returncode, done.stderr) == (0, ""), f"{page}\n{done.stdout}"
    assert len(printed) == len(runnable)
    for block, out in zip(runnable, printed):
        assert shows(block.output, out), \
            f"{page}:{block.line}: the page shows\n{block.output}\nand the block printed\n{out}"


def test_a_page_s_blocks_share_one_process_and_one_folder(serve, tmp_path):
    """The page runner's own check: a block sees the names and the files the blocks before it
    left, each block's output is its own, and a block's `__main__` guard runs."""
    done, printed = run_page(serve, sys.executable, tmp_path / "page", [
        "import os\nkept = 1\nopen('left.txt', 'w').write('x')\nprint('one')\n",
        "if __name__ == '__main__':\n    print(kept + 1, os.listdir('.'))\n",
    ])
    assert (done.returncode, done.stderr) == (0, "")
    assert printed == ["one\n", "2 ['left.txt']\n"]


def shell_env(serve, python, installed_by, where):
    """A shell's environment for a page's commands: the settings --serve printed, and first on
    the PATH the page's venv with its `velqor` command (the wheel's console script, run by that
    venv's interpreter, which holds what the page names)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QUORVIN_", "PYTHON", "VIRTUAL_ENV"))}
    env.update(serve.settings)
    bin_dir = where / "bin"
    bin_dir.mkdir()
    script = bin_dir / "velqor"
    if python == sys.executable:  # the build's module, as the sanitizers' run has it
        env["PYTHONPATH"] = os.pathsep.join(sys.path)
        script.write_text(f"#!/bin/sh\nexec {python} -m velqor.__main__ \"$@\"\n")
    else:
        # The README's venv installed the wheel, and its script; a page's other venv reads it.
        installed = (pathlib.Path(installed_by).parent / "velqor").read_text().split("\n", 1)[1]
        script.write_text(f"#!{python}\n{installed}")
    script.chmod(0o755)
    env["PATH"] = f"{bin_dir}{os.pathsep}{pathlib.Path(python).parent}{os.pathsep}{env['PATH']}"
    scratch = where / "tmp"
    scratch.mkdir()
    env["TMPDIR"] = str(scratch)
    return env


@pytest.mark.parametrize("page", [p for p, found in COMMANDS.items() if found])
def test_every_command_of_a_page_runs_in_a_shell(serve, venvs, tmp_path, page):
    """Each `$ ` line of a page's ```console blocks runs in bash, in order, in one folder (a
    command sees the files the ones before it wrote), ends with status 0 and prints what the page
    shows under it."""
    python = sys.executable if SANITIZE else venvs.python(*NEEDED[page])
    readme = sys.executable if SANITIZE else venvs.python(frozenset(), frozenset())
    env = shell_env(serve, python, readme, tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    for c in COMMANDS[page]:
        done = subprocess.run(["bash", "-c", c.command], cwd=work, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=300)
        where = f"{page}:{c.line}: {c.command}"
        assert done.returncode == 0, f"{where}\n{done.stdout}"
        if c.output.strip():
            assert shows(c.output, done.stdout), \
                f"{where}: the page shows\n{c.output}\nand the command printed\n{done.stdout}"
        else:
            assert done.stdout == "", f"{where} printed\n{done.stdout}"


def test_console_blocks_are_read_as_written():
    text = ("```console\n$ velqor pull x | head -1\n\"a\"\n$ true\n```\n\n```console\n"
            "$ echo 1\n1\n```\n")
    assert commands(text) == [Command(2, "velqor pull x | head -1", '"a"\n'),
                              Command(4, "true", ""), Command(8, "echo 1", "1\n")]
    with pytest.raises(ValueError, match="starts with a `\\$ ` command"):
        commands("```console\nno prompt\n```\n")


def test_a_page_runs_without_what_it_does_not_name(serve, venvs, tmp_path):
    """The venvs hold only what a page names: DuckDB, which the development venv has, is not
    importable in the README's."""
    done = run_block(serve, venvs.python(frozenset(), frozenset()), tmp_path,
                     "import importlib.util, velqor, pyarrow, pandas, polars\n"
                     "print(importlib.util.find_spec('duckdb'), velqor.__file__)\n")
    assert done.returncode == 0, done.stderr
    none, module = done.stdout.split()
    assert none == "None" and str(ROOT_DIR) not in module


def test_the_readme_links_pages_and_headings_that_exist():
    """The README is read on its own (outside the site, whose build checks its pages' links):
    each link to a page of the repository names a file there, and a heading of it where it
    names one."""
    readme = (ROOT_DIR / "README.md").read_text()
    links = re.findall(r"\]\(([^)#\s]+)(?:#([^)\s]+))?\)", readme)
    local = [(path, anchor) for path, anchor in links if "://" not in path]
    assert local
    for path, anchor in local:
        target = ROOT_DIR / path
        assert target.is_file(), path
        if anchor:
            slugs = {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
                     for h in re.findall(r"^#+ (.*)$", target.read_text(), re.M)}
            assert anchor in slugs, (path, anchor)


def test_what_the_pages_and_the_examples_tell_to_install_serves_a_wheel_user():
    """An extra is named on the installed distribution (`pip install "velqor-py[dask]"`), which
    adds its libraries beside the wheel or a checkout's build and builds nothing: only the
    install's pages build from a checkout (`pip install ".[pandas,polars]"`), where they say so."""
    user_half = (ROOT_DIR / "README.md").read_text().split("\n# Developing velqor\n", 1)[0]
    texts = {"README.md": user_half}
    texts.update({p.relative_to(ROOT_DIR).as_posix(): p.read_text() for p in PAGES[1:]})
    texts.update({p.name: p.read_text() for p in (ROOT_DIR / "examples").glob("*.py")})
    hints = {(where, line.strip()) for where, text in texts.items()
             for line in re.findall(r"pip install [^\n`#]*", text)}
    extras = {(where, line) for where, line in hints if "[" in line}
    assert ("docs/guide/dask.md", 'pip install "velqor-py[dask]"') in extras
    checkout = {(where, line) for where, line in extras if re.search(r"[\s\"']\.\[", line)}
    assert {where for where, _ in checkout} <= {"README.md", "docs/getting-started/install.md"}
    # The name is the distribution's, with its extras; never the distribution alone, which
    # would ask the package index for it.
    named = {line for _, line in hints if "velqor-py" in line}
    assert named and all(re.search(r'"velqor-py\[[\w,]+\]"', line) for line in named), named
