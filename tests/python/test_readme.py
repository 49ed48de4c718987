"""The README's user half as a new user meets it: every Python snippet, pasted into `python3`
started in an empty directory with the settings that `python -m testing.demo --serve` prints,
runs to its end without an exception against those fakes, pasted in order into one interpreter
and each alone; and what it tells to install works from a checkout."""

import json
import os
import re
import signal
import subprocess
import sys

import pytest

from conftest import ROOT_DIR
from serve_support import Serve

USER_HALF = (ROOT_DIR / "README.md").read_text().split("\n# Developing velqor\n", 1)[0]


def snippets(text):
    """The Python snippets of a Markdown text, each named after the heading above it: {name:
    code}, the code as it is pasted (a fence indented in a list item loses that indentation)."""
    found, heading, lines = {}, None, iter(text.splitlines())
    for line in lines:
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        fence = re.fullmatch(r"( *)```python", line)
        if not fence:
            continue
        indent, body = len(fence.group(1)), []
        for inner in lines:
            if re.fullmatch(r" *```", inner):
                break
            body.append(inner[indent:])
        name, n = heading, 1
        while name in found:
            n += 1
            name = f"{heading} ({n})"
        found[name] = "\n".join(body) + "\n"
    return found


SNIPPETS = snippets(USER_HALF)

# What a snippet shows, by a text of its code: a live loop ends once it has shown data.
SHOWS = {
    "stream.batches(": r"\d+ quotes, bids \[475\.1",
}

# Pastes the snippets (a JSON list on stdin) into the interactive interpreter, with its rules (a
# blank line ends a block), as a user pastes them one after the other, and says how each ended.
PASTE = r"""
import code, json, sys

class Console(code.InteractiveConsole):
    failed = False

    def showtraceback(self):
        self.failed = True
        super().showtraceback()

    def showsyntaxerror(self, *args, **kwargs):
        self.failed = True
        super().showsyntaxerror(*args, **kwargs)

console = Console()
for snippet in json.load(sys.stdin):
    console.failed = False
    more = False
    for line in snippet.splitlines():
        more = console.push(line)
    if more:
        console.push("")  # the Enter that runs a block pasted last
    print("\n@@ snippet " + ("failed" if console.failed else "ran"), flush=True)
"""


@pytest.fixture(scope="module")
def serve(tmp_path_factory):
    with Serve(tmp_path_factory.mktemp("serve")) as s:
        yield s
        os.kill(s.pid, signal.SIGTERM)
        s.wait(timeout=15)


def paste(serve, directory, codes, timeout):
    """Pastes the snippets into one `python3` started in `directory` (empty) with the settings
    that --serve printed; returns how each ended, and what it all printed."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVIN_")}
    env.update(serve.settings)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)  # velqor and its libraries, as installed
    # What the programs leave in the temporary directory (a Dask cluster's scratch space) goes
    # with the test's own directory.
    env["TMPDIR"] = str(directory)
    assert list(directory.iterdir()) == []
    done = subprocess.run([sys.executable, "-c", PASTE], input=json.dumps(codes), cwd=directory,
                          env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    ended = re.findall(r"^@@ snippet (\w+)$", done.stdout, re.M)
    return ended, done.stdout, done.stderr


def check_shows(names, stdout):
    for text, pattern in SHOWS.items():
        if any(text in SNIPPETS[n] for n in names):
            assert re.search(pattern, stdout), f"{pattern!r} not in:\n{stdout}"


def test_every_snippet_is_found_and_every_check_names_one():
    assert len(SNIPPETS) == USER_HALF.count("```python")
    for text in SHOWS:
        assert any(text in code for code in SNIPPETS.values()), text


def test_the_snippets_pasted_in_order_into_one_interpreter(serve, tmp_path):
    ended, stdout, stderr = paste(serve, tmp_path, list(SNIPPETS.values()), timeout=300)
    assert (dict(zip(SNIPPETS, ended)), stderr) == ({name: "ran" for name in SNIPPETS}, "")
    check_shows(SNIPPETS, stdout)


@pytest.mark.parametrize("name", SNIPPETS)
def test_a_snippet_pasted_alone(serve, tmp_path, name):
    ended, stdout, stderr = paste(serve, tmp_path, [SNIPPETS[name]], timeout=120)
    assert (ended, stderr) == (["ran"], "")
    check_shows([name], stdout)


def test_what_the_readme_and_the_examples_tell_to_install_works_from_a_checkout():
    """The distribution's name with extras installs from a package index, not from the
    checkout (Install): the user half and the examples name only pip lines that work."""
    texts = {"README.md": USER_HALF}
    texts.update({p.name: p.read_text() for p in (ROOT_DIR / "examples").glob("*.py")})
    hints = {(where, line) for where, text in texts.items()
             for line in re.findall(r"pip install [^\n`#]*", text)}
    assert hints
    assert {(where, line) for where, line in hints if "velqor-py" in line} == set()
