"""The page a package index shows of the distributions (python/DESCRIPTION.md, pyproject's
readme), read as an index renders it: Markdown in CommonMark, outside the repository, where a
relative link leads nowhere; its install is the one a user types, and its tour runs from the
wheel alone (here against the local fakes, there against the service)."""

import os
import re
import shutil
import subprocess

import markdown_it
import pytest

from conftest import ROOT_DIR
from testing.demo import DemoServices

PAGE = ROOT_DIR / "python" / "DESCRIPTION.md"


def rendered():
    md = markdown_it.MarkdownIt("commonmark")
    return md, md.parse(PAGE.read_text())


def test_pyproject_gives_the_page_as_the_description():
    text = (ROOT_DIR / "pyproject.toml").read_text()
    assert re.search(r'^readme = "python/DESCRIPTION.md"$', text, re.M)


def test_the_page_holds_no_link_an_index_would_break_and_no_checkout():
    md, tokens = rendered()
    html = md.renderer.render(tokens, md.options, {})
    targets = re.findall(r'(?:href|src)="([^"]*)"', html)
    assert all(re.match(r"https://", t) for t in targets), targets
    text = PAGE.read_text()
    for checkout in (".whl", "scripts/", "testing", 'install "."', '".[', "docs/", "LICENSE)",
                     "Developing", "checkout"):
        assert checkout not in text, checkout
    blocks = [t for t in tokens if t.type in ("code_block", "fence")]
    installs = [line.strip() for b in blocks for line in b.content.splitlines()
                if line.strip().startswith("pip install")]
    assert installs[0] == "pip install velqor-py", installs
    assert all(re.fullmatch(r'pip install (velqor-py|"velqor-py\[[\w,]+\]")( +#.*)?', line)
               for line in installs), installs


def blocks():
    _, tokens = rendered()
    return [t for t in tokens if t.type in ("code_block", "fence")]


@pytest.fixture(scope="module")
def demo():
    with DemoServices() as s:
        yield s


def test_every_block_of_the_tour_runs_from_the_wheel_alone(venvs, demo, tmp_path):
    python = venvs.python(frozenset(), frozenset())
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QUORVIN_", "PYTHON", "VIRTUAL_ENV"))}
    env.update({k: v for k, v in demo.env.items() if k.startswith("QUORVIN_")})
    env["PATH"] = os.path.dirname(python) + os.pathsep + env.get("PATH", "")
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env["TMPDIR"] = str(scratch)
    ran = 0
    for i, block in enumerate(blocks()):
        if block.type == "fence" and block.info.strip() == "python":
            cmd = [python, f"block{i}.py"]
            (tmp_path / f"block{i}.py").write_text(block.content)
        elif block.content.lstrip().startswith("velqor "):
            cmd = ["bash", "-e", "-c", block.content]
        else:
            continue
        done = subprocess.run(cmd, cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=120)
        assert (done.returncode, done.stderr) == (0, ""), (block.content, done.stderr)
        assert done.stdout, block.content
        ran += 1
    assert ran == 5
    assert os.listdir(scratch) == []
    for name in os.listdir(tmp_path):
        path = tmp_path / name
        shutil.rmtree(path) if path.is_dir() else path.unlink()


def test_the_changelog_names_as_installed_only_what_a_distribution_installs():
    """What a user gets (every section before the measurements) names no program that no
    distribution installs: each `velqor-...` command there is a script of pyproject's."""
    text = (ROOT_DIR / "CHANGELOG.md").read_text()
    user = text.split("### Documentation and measurements", 1)[0]
    scripts = set(re.findall(r"^(\S+) = ", (ROOT_DIR / "pyproject.toml").read_text().split(
        "[project.scripts]", 1)[1].split("\n[", 1)[0], re.M))
    named = set(re.findall(r"`(velqor(?:-[\w-]+)?)`", user))
    assert named and named <= scripts | {"velqor"}, named - scripts
