"""The reference of the `velqor` command, written from its own parser: every command's and every
endpoint's `--help`, as the command prints it. The parser is built from the checked-in type
information (python/velqor-modules/_cli/facts.py reads the stub package), so the build needs no
build of the module; its modules are loaded as a package of their own, since `velqor` is the
extension."""

import importlib.util
import os
import pathlib
import re
import sys
import types

from docutils import nodes
from sphinx.util.docutils import SphinxDirective

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULES = ROOT / "python" / "velqor-modules"
PACKAGE = "velqor_cli_reference"


def cli_module():
    """The package velqor._cli, loaded from the checkout as PACKAGE._cli (beside its sibling
    modules)."""
    if PACKAGE not in sys.modules:
        package = types.ModuleType(PACKAGE)
        package.__path__ = [str(MODULES)]
        sys.modules[PACKAGE] = package
    name = f"{PACKAGE}._cli"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(
            name, MODULES / "_cli" / "__init__.py",
            submodule_search_locations=[str(MODULES / "_cli")])
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


def helps():
    """(title, help text) of every command, in the order `velqor --help` lists them, each
    endpoint's after `pull`'s."""
    cli_module()
    parsing, top = (importlib.import_module(f"{PACKAGE}._cli.{m}") for m in ("parsing", "top"))
    os.environ["COLUMNS"] = "80"  # the width the help is wrapped to
    # The version the build gives the module: the project version of CMakeLists.txt.
    project = re.search(r"project\(velqor VERSION ([0-9.]+)",
                        (ROOT / "CMakeLists.txt").read_text())[1]
    parsing.version = lambda: project
    whole = top.parser()
    out = [("velqor", whole.format_help())]

    def walk(parser, words):
        for action in parser._actions:
            if not hasattr(action, "choices") or not isinstance(action.choices, dict):
                continue
            for name, sub in action.choices.items():
                out.append((" ".join([*words, name]), sub.format_help()))
                walk(sub, [*words, name])

    walk(whole, ["velqor"])
    return out


class Commands(SphinxDirective):
    def run(self):
        for module in sorted((MODULES / "_cli").glob("*.py")):
            self.env.note_dependency(str(module))
        self.env.note_dependency(str(ROOT / "python" / "velqor-stubs" / "__init__.pyi"))
        out = []
        for title, text in helps():
            section = nodes.section(ids=[nodes.make_id(title)])
            section += nodes.title(text=title)
            section += nodes.literal_block(text, text)
            out.append(section)
        return out


def setup(app):
    app.add_directive("velqor-commands", Commands)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
