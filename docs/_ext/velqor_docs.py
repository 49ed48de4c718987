"""The pages of the site that are read off the type information, and the benchmarks' figures.

The stub package the wheel installs (python/velqor-stubs, itself written from the endpoint,
tick-kind and Config key tables) is read here with `ast`, as the API reference reads it, so the
endpoints' table and the settings' table say what the stubs say:

    ```{velqor-endpoints}
    ```                         every method of MarketDataView: parameters, result, builder
    ```{velqor-settings}
    ```                         every Config setting: type, default, range, meaning
    ```{velqor-bench-plots}
    ```                         bench/results/*.json drawn by bench/plot.py
    ```{velqor-bench-targets}
    ```                         the targets those recorded runs do not meet, with their figures

    ```{velqor-needs}
    pip install duckdb
    ```                         what a page's examples need beyond the README's install

Each writes Markdown that MyST parses in place, with cross-references into the API reference, so
a name the reference lacks fails the strict build. Four checks fail it too: a public name of the
stubs that the reference does not document, a setting of Config whose default the settings' list
cannot read, a layer or thread of DESIGN.md's tables that the developers' diagrams
(docs/developers/design.md) do not draw, and a name of the module that a page writes as code
without linking it to its entry in the reference.
"""

from __future__ import annotations

import ast
import copy
import functools
import importlib.util
import inspect
import pathlib
import sys
import re
import shutil
import textwrap
from dataclasses import dataclass, field

from docutils import nodes
from docutils.statemachine import StringList
from sphinx import addnodes
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS = ROOT / "python" / "velqor-stubs" / "__init__.pyi"
BENCH_RESULTS = ROOT / "bench" / "results"
# The stub package as the API reference reads it (write_reference_stubs), made by docs/conf.py.
REFERENCE_STUBS = ROOT / "build" / "docs-stubs" / "velqor"
# Where the figures are drawn: inside the source folder, so that Sphinx copies them (git ignores
# it), anew at every build.
FIGURES = "_generated/bench"


def stub_classes(path: pathlib.Path = STUBS) -> dict[str, ast.ClassDef]:
    tree = ast.parse(path.read_text())
    return {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}


def methods(cls: ast.ClassDef) -> dict[str, ast.FunctionDef]:
    return {n.name: n for n in cls.body if isinstance(n, ast.FunctionDef)}


def first_sentence(node: ast.AST) -> str:
    doc = ast.get_docstring(node) or ""
    para = doc.split("\n\n", 1)[0].replace("\n", " ").strip()
    return para


def cell(text: str) -> str:
    """A table cell's text: pipes escaped, as MyST's tables need."""
    return text.replace("|", "\\|")


@dataclass
class Endpoint:
    name: str
    required: list[tuple[str, str]]
    optional: list[tuple[str, str]]
    returns: str
    builder: str
    streams: bool
    progress: bool
    summary: str


def endpoints(classes: dict[str, ast.ClassDef]) -> list[Endpoint]:
    """Every endpoint's method of the market-data view, as the stubs type it."""
    view = methods(classes["MarketDataView"])
    out = []
    for name, f in view.items():
        if name.startswith("_") or name.endswith(("_async", "_builder")):
            continue
        if name + "_async" not in view or name + "_builder" not in view:
            continue  # a method of the view that no endpoint makes
        args = f.args
        required = [(a.arg, ast.unparse(a.annotation)) for a in args.args[1:]]
        optional = [(a.arg, ast.unparse(a.annotation)) for a in args.kwonlyargs
                    if a.arg not in ("timeout_ms", "progress")]
        builder = ast.unparse(view[name + "_builder"].returns)
        out.append(Endpoint(
            name=name, required=required, optional=optional, returns=ast.unparse(f.returns),
            builder=builder, streams="stream" in methods(classes[builder]),
            progress=any(a.arg == "progress" for a in args.kwonlyargs),
            summary=first_sentence(f)))
    return out


def endpoints_markdown() -> str:
    """Each family's endpoints, one entry each: its method with its arguments, what it returns
    (the endpoint table's summary and the result's class) and its builder. (The page says what
    the entries' marks mean above them: a paragraph written here would come after the
    sections.)"""
    found = endpoints(stub_classes())
    families = {}
    for e in found:
        families.setdefault(e.name.split("_", 1)[0], []).append(e)
    lines = []
    for family, rows in families.items():
        lines += [f"## {family.capitalize()}", ""]
        for e in rows:
            args = [f"`{n}`" for n, _ in e.required] + [f"`{n}=`" for n, _ in e.optional]
            marks = [f"*{m}*" for m, on in (("stream", e.streams), ("progress", e.progress))
                     if on]
            lines += [f"{{py:meth}}`~velqor.MarketDataView.{e.name}` ({', '.join(args)})",
                      f": {e.summary} Returns {{py:class}}`~velqor.{e.returns}`"
                      if e.returns.isidentifier() else f": {e.summary} Returns `{e.returns}`",
                      f"  (builder {{py:class}}`~velqor.{e.builder}`"
                      + (f"; {', '.join(marks)}" if marks else "") + ").", ""]
    return "\n".join(lines)


@dataclass
class Setting:
    name: str
    type: str
    default: str
    range: str
    meaning: str
    writable: bool


# The default is a quoted text or a word (a number, True, None), so that a range the pattern
# cannot read is not taken into the default.
DEFAULT = re.compile(
    r'\s*Default: (?P<default>"[^"]*"|[^\s"]+?)\.(?: Range: (?P<range>\[[^\]]*\])\.)?$')


def settings(classes: dict[str, ast.ClassDef]) -> list[Setting]:
    """Every setting of Config: a property whose documentation ends with its default (and the
    range of an integer), as the key table writes it."""
    config = classes["Config"]
    setters = {f.name for f in methods(config).values()
               if any(isinstance(d, ast.Attribute) and d.attr == "setter"
                      for d in f.decorator_list)}
    out = []
    for f in readable_properties(config):
        doc = (ast.get_docstring(f) or "").replace("\n", " ")
        m = DEFAULT.search(doc)
        if m is None:
            continue  # one that unlisted_settings() names, which fails the build
        out.append(Setting(f.name, ast.unparse(f.returns), m["default"], m["range"] or "",
                           doc[:m.start()].strip(), f.name in setters))
    return out


def readable_properties(cls: ast.ClassDef) -> list[ast.FunctionDef]:
    """The getters of a class's public properties, but a write-only one's (typed `NoReturn`:
    the reconnect callback of Config, which is not read back)."""
    return [f for f in cls.body if isinstance(f, ast.FunctionDef) and is_public(f.name)
            and any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list)
            and not (isinstance(f.returns, ast.Name) and f.returns.id == "NoReturn")]


def unlisted_settings(classes: dict[str, ast.ClassDef]) -> list[str]:
    """The settings of Config that the settings' list leaves out: a property whose documentation
    does not end with its default and range as the list reads them, which the list would drop
    without a word."""
    listed = {s.name for s in settings(classes)}
    return [f.name for f in readable_properties(classes["Config"]) if f.name not in listed]


def settings_markdown() -> str:
    rows = settings(stub_classes())
    lines = [f"{len(rows)} settings, each an attribute of {{py:class}}`velqor.Config`, with its "
             "type, its default and, where a client checks one when it connects, its range (a "
             "value outside it raises {py:exc}`~velqor.InvalidParameterError`; an integer wider "
             "than its field "
             "is refused as it is set, [Settings](../guide/settings.md)). A setting that takes "
             "one of a few words takes those of its type.", ""]
    for s in rows:
        facts = [f"`{s.type}`", f"default `{s.default}`"]
        if s.range:
            facts.append(f"range {s.range}")
        if not s.writable:
            facts.append("read-only")
        lines.append(f"- {{py:attr}}`~velqor.Config.{s.name}` ({', '.join(facts)}): {s.meaning}")
    return "\n".join(lines) + "\n"


def load_plotter():
    """bench/plot.py, which is a script of the benchmarks' folder rather than a module."""
    name = "velqor_bench_plot"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, ROOT / "bench" / "plot.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module  # its dataclasses look their module up there
        spec.loader.exec_module(module)
    return sys.modules[name]


class MarkdownDirective(SphinxDirective):
    """A directive whose content is Markdown written by `markdown()`."""

    def markdown(self) -> str:
        raise NotImplementedError

    def run(self) -> list[nodes.Node]:
        self.env.note_dependency(str(STUBS))
        container = nodes.section()
        text = self.markdown()
        # match_titles: the sections that the text's headings open stay in the container, in
        # their place among its paragraphs (else MyST puts them straight into the page, ahead
        # of every paragraph returned here).
        self.state.nested_parse(StringList(text.splitlines(), source=f"<{self.name}>"),
                                self.content_offset, container, match_titles=True)
        return container.children


class Endpoints(MarkdownDirective):
    def markdown(self) -> str:
        return endpoints_markdown()


class Settings(MarkdownDirective):
    def markdown(self) -> str:
        return settings_markdown()


class BenchPlots(MarkdownDirective):
    def markdown(self) -> str:
        out = pathlib.Path(self.env.srcdir) / FIGURES
        lines = []
        for figure in load_plotter().draw_all(BENCH_RESULTS, out):
            self.env.note_dependency(str(figure.source))
            lines += [f"### {figure.title}", "", f"![{figure.title}](/{FIGURES}/{figure.path.name})",
                      "", figure.caption, ""]
        return "\n".join(lines)


def targets_markdown(results: pathlib.Path = BENCH_RESULTS) -> str:
    """The benchmarks' targets that the recorded runs the site draws do not meet, each with what
    its run measured and the machine's load as the run's record gives it, and the count of those
    they meet: read off bench/results at each build, as the figures are, so that the page says
    what the figures show whatever run was recorded last."""
    verdicts = load_plotter().verdicts(results)
    missed = [v for v in verdicts if not v.met]
    lines = [f"Of the {len(verdicts)} targets the figures draw, the recorded runs meet "
             f"{len(verdicts) - len(missed)}; these they do not:", ""]
    benches = list(dict.fromkeys(v.bench for v in missed))
    for bench in benches:
        mine = [v for v in missed if v.bench == bench]
        lines.append(f"- `{bench}`, taken {mine[0].taken} on {mine[0].machine}:")
        lines += [f"  - {v.figure}: {v.bar} {v.value:g}, against {v.direction} {v.level:g}."
                  for v in mine]
    if not missed:
        lines = [f"The recorded runs meet all {len(verdicts)} targets the figures draw."]
    return "\n".join(lines) + "\n"


class BenchTargets(MarkdownDirective):
    """```{velqor-bench-targets}```: the targets the recorded runs miss (targets_markdown)."""

    def markdown(self) -> str:
        for source in sorted(BENCH_RESULTS.glob("*.json")):
            self.env.note_dependency(str(source))
        return targets_markdown()


class Needs(MarkdownDirective):
    """What a page's examples need beyond the README's install: its lines are the `pip install`
    commands, which the docs' runner reads too (tests/python/test_doc_examples.py) and runs each
    page's blocks in a venv of the README's install and these."""
    has_content = True

    def markdown(self) -> str:
        commands = [line.strip() for line in self.content if line.strip()]
        for command in commands:
            if not command.startswith("pip install "):
                logger.warning(f"velqor-needs takes `pip install ...` lines, not {command!r}",
                               location=(self.env.docname, self.lineno))
            elif '".[' in command or " .[" in command:
                # A checkout's extra builds the extension again, and a wheel user has none.
                logger.warning("velqor-needs names an extra on the installed distribution "
                               f"(\"velqor-py[dask]\"), not the checkout's: {command!r}",
                               location=(self.env.docname, self.lineno))
        extra = any("velqor-py[" in c for c in commands)
        return "\n".join(
            [":::{admonition} What this page needs", ":class: velqor-needs", "",
             "Its examples need, beyond the README's install "
             "([Install](/getting-started/install.md)):", "", "```shell", *commands, "```"]
            + (["", "An extra named on `velqor-py` adds its libraries beside the module already "
                "installed, the wheel or a build from a checkout, and builds nothing."]
               if extra else [])
            + [":::"])


def is_public(name: str) -> bool:
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def module_all(tree: ast.Module) -> list[str]:
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(
                isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets):
            return list(ast.literal_eval(node.value))
    return []


def public_surface(stubs: pathlib.Path = STUBS.parent) -> set[str]:
    """The dotted names a reader must find in the reference: every name of `__all__` of the
    module, of velqor.util and of velqor.dask, and every public member of each of their classes
    (methods, properties, attributes; not the pickling protocol), as the stub package has
    them."""
    names = set()
    for path, module in ((stubs / "__init__.pyi", "velqor"), (stubs / "util.pyi", "velqor.util"),
                         (stubs / "dask.pyi", "velqor.dask")):
        tree = ast.parse(path.read_text())
        exported = module_all(tree)
        classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
        for name in exported:
            names.add(f"{module}.{name}")
            if name not in classes:
                continue
            # A class's own members and those of the private bases it shares with others.
            body, pending = [], [classes[name]]
            while pending:
                cls = pending.pop()
                body += cls.body
                pending += [classes[b.id] for b in cls.bases if isinstance(b, ast.Name)
                            and b.id.startswith("_") and b.id in classes]
            for item in body:
                if isinstance(item, ast.FunctionDef) and not hidden_member(item.name, None) \
                        and item.name not in ("__new__", "__init__"):
                    names.add(f"{module}.{name}.{item.name}")
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name) \
                        and is_public(item.target.id):
                    names.add(f"{module}.{name}.{item.target.id}")
    return names


# --- the stub package as the API reference reads it ----------------------------------------


def is_private(name: str) -> bool:
    return not is_public(name)


class _Substitute(ast.NodeTransformer):
    """Puts each private alias's meaning in place of its name."""

    def __init__(self, aliases: dict[str, ast.expr]):
        self.aliases = aliases

    def visit_Name(self, node: ast.Name) -> ast.AST:
        if node.id in self.aliases:
            return self.visit(copy.deepcopy(self.aliases[node.id]))
        return node


def annotations(tree: ast.AST):
    """Each annotation of a stub tree, with the dotted name of what it belongs to."""
    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                yield from walk(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, ast.FunctionDef):
                args = node.args
                for a in args.posonlyargs + args.args + args.kwonlyargs \
                        + [x for x in (args.vararg, args.kwarg) if x]:
                    if a.annotation is not None:
                        yield f"{prefix}{node.name}", a.annotation
                if node.returns is not None:
                    yield f"{prefix}{node.name}", node.returns
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) \
                    and not (isinstance(node.annotation, ast.Name)
                             and node.annotation.id == "TypeAlias"):
                yield f"{prefix}{node.target.id}", node.annotation
    yield from walk(tree.body, "")


# The defaults the module's text signatures write as the ellipsis, by the constructor's class
# (a pattern of its name) and the parameter, each with the value it stands for (what the
# constructor does without the argument), which the reference shows in its place.
ELIDED_DEFAULTS: list[tuple[str, str, str]] = [
    (r"\w+List", "ticks", "()"),  # a typed list made without rows is empty
    ("OptionContract", "symbol", "''"),  # a contract's texts are empty unless given
    ("OptionContract", "right", "''"),
]


def elided_default(owner: str, parameter: str) -> str | None:
    """The value the ellipsis default of `owner`'s constructor parameter stands for, or None."""
    for pattern, name, value in ELIDED_DEFAULTS:
        if name == parameter and re.fullmatch(pattern, owner):
            return value
    return None


def ellipsis_defaults(f: ast.FunctionDef) -> list[tuple[ast.arg, int | None]]:
    """Each parameter of `f` whose default is the ellipsis: the parameter, and the position of
    its default among the positional ones (None for a keyword-only one)."""
    args = f.args
    positional = args.posonlyargs + args.args
    first = len(positional) - len(args.defaults)
    found: list[tuple[ast.arg, int | None]] = [
        (positional[first + i], i) for i, d in enumerate(args.defaults)
        if isinstance(d, ast.Constant) and d.value is Ellipsis]
    found += [(a, None) for a, d in zip(args.kwonlyargs, args.kw_defaults)
              if isinstance(d, ast.Constant) and d.value is Ellipsis]
    return found


def write_elided_defaults(cls: ast.ClassDef, init: ast.FunctionDef) -> None:
    """The constructor's ellipsis defaults that ELIDED_DEFAULTS knows, as their values."""
    for arg, position in ellipsis_defaults(init):
        value = elided_default(cls.name, arg.arg)
        if value is None:
            continue
        node = ast.parse(value, mode="eval").body
        if position is None:
            init.args.kw_defaults[init.args.kwonlyargs.index(arg)] = node
        else:
            init.args.defaults[position] = node


def unwritten_defaults(stubs: pathlib.Path) -> list[str]:
    """Each parameter of the reference whose default it would show as `...`, not as a value."""
    found = []
    for path in sorted(stubs.glob("*.pyi")):
        module = "velqor" if path.stem == "__init__" else f"velqor.{path.stem}"
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ClassDef):
                functions = [(f"{node.name}.{f.name}", f) for f in node.body
                             if isinstance(f, ast.FunctionDef)]
            elif isinstance(node, ast.Module):
                functions = [(f.name, f) for f in node.body if isinstance(f, ast.FunctionDef)]
            else:
                continue
            for owner, f in functions:
                found += [f"`{module}.{owner}`'s `{arg.arg}`" for arg, _ in ellipsis_defaults(f)]
    return found


def reference_module(text: str) -> ast.Module:
    """A module of the stub package as the API reference shows it: each private alias (a fixed
    set of texts, `_Progress`, ...) and protocol (`_ArrowStreamExportable`, shown as the
    `object` its parameter's documentation describes) replaced by what it stands for; each
    private base (the shares of the tables, the forwards) folded into the public classes that
    name it, which show its members as their own; and each constructor `__new__(cls, ...)` as
    the `__init__(self, ...)` that the reference draws a class's signature from, its ellipsis
    defaults as the values they stand for (ELIDED_DEFAULTS). What a user reads then names no
    type that a program cannot name."""
    tree = ast.parse(text)
    aliases: dict[str, ast.expr] = {}
    classes: dict[str, ast.ClassDef] = {}
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) \
                and is_private(node.target.id) and node.value is not None:
            aliases[node.target.id] = node.value
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = node
            if is_private(node.name) and any(ast.unparse(b) == "Protocol" for b in node.bases):
                aliases[node.name] = ast.Name("object", ast.Load())

    def folded(cls: ast.ClassDef) -> list[ast.stmt]:
        """The class's body, then the members of its private bases that it does not define."""
        body = list(cls.body)
        own = {n.name for n in body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
        own |= {n.target.id for n in body
                if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}
        for base in cls.bases:
            if isinstance(base, ast.Name) and base.id in classes and is_private(base.id) \
                    and base.id not in aliases:
                inherited = [n for n in folded(classes[base.id])
                             if not (isinstance(n, ast.Expr) and isinstance(n.value, ast.Constant))]
                names = {n.name if isinstance(n, ast.FunctionDef) else
                         n.target.id if isinstance(n, ast.AnnAssign) else None for n in inherited}
                body += [copy.deepcopy(n) for n in inherited
                         if (n.name if isinstance(n, ast.FunctionDef) else
                             n.target.id if isinstance(n, ast.AnnAssign) else None) not in own]
                own |= names - {None}
        return body

    out = []
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) \
                and node.target.id in aliases:
            continue
        if isinstance(node, ast.ClassDef):
            if is_private(node.name):
                continue
            node.body = folded(node)
            node.bases = [b for b in node.bases
                          if not (isinstance(b, ast.Name) and b.id in classes
                                  and is_private(b.id))]
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == "__new__":
                    item.name = "__init__"
                    if item.args.args and item.args.args[0].arg == "cls":
                        item.args.args[0].arg = "self"
                    item.returns = ast.Constant(None)
                    write_elided_defaults(node, item)
        out.append(node)
    tree.body = out
    substitute = _Substitute(aliases)
    for _ in range(len(aliases) + 1):  # an alias may name another
        tree = substitute.visit(tree)
    return ast.fix_missing_locations(tree)


def write_reference_stubs(source: pathlib.Path, target: pathlib.Path) -> None:
    """The stub package as the API reference reads it (reference_module), in `target`."""
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    for path in sorted(source.glob("*.pyi")):
        (target / path.name).write_text(ast.unparse(reference_module(path.read_text())) + "\n")


def private_annotations(stubs: pathlib.Path) -> list[str]:
    """What a signature of the reference names that is private to the module: `Client.__init__
    names _MarketDataType`."""
    found = []
    for path in sorted(stubs.glob("*.pyi")):
        for owner, annotation in annotations(ast.parse(path.read_text())):
            if any(is_private(owner_part) for owner_part in owner.split(".")):
                continue
            for node in ast.walk(annotation):
                name = node.id if isinstance(node, ast.Name) else \
                    node.attr if isinstance(node, ast.Attribute) else None
                if name is not None and is_private(name) and not name.startswith("__"):
                    found.append(f"`{owner}` names `{name}`")
    return found


# --- the docstrings as the reference renders them -----------------------------------------------

# The module's docstrings are written as help() shows them, in Markdown's way: `code` in single
# backticks, "- " lists right under their line, and an example indented by four spaces under a
# blank line. The reference renders them as reST, where code takes double backticks, a list
# stands apart from the paragraphs around it, and an example is a literal block of Python (an
# indented block alone would be a quotation, its code run into a paragraph).
CODE = re.compile(r"(?<![`\w])`([^`\n]+)`(?![`\w])")
EXAMPLE_INDENT = "    "


def code_blocks(lines: list[str]) -> list[tuple[int, int]]:
    """The examples of a docstring, its lines with its indentation taken off: each run of lines
    indented by four spaces or more that starts after a blank line, its blank lines inside kept
    and those after it left out; (first, end) of each."""
    found, i = [], 0
    while i < len(lines):
        if lines[i].startswith(EXAMPLE_INDENT) and lines[i].strip() \
                and (i == 0 or not lines[i - 1].strip()):
            end = i
            while end < len(lines) and (lines[end].startswith(EXAMPLE_INDENT)
                                        or not lines[end].strip()):
                end += 1
            while not lines[end - 1].strip():
                end -= 1
            found.append((i, end))
            i = end
        else:
            i += 1
    return found


def markdown_lines(lines: list[str]) -> None:
    """A docstring's lines (its indentation taken off) rewritten in place as reST."""
    blocks = dict(code_blocks(lines))
    out, in_list, i = [], False, 0
    while i < len(lines):
        if i in blocks:
            end = blocks[i]
            out += [".. code-block:: python", ""] + lines[i:end]
            if end == len(lines) or lines[end].strip():
                out.append("")  # the block's end, which reST needs
            in_list, i = False, end
            continue
        line = lines[i]
        if not line.strip():
            in_list = False
        elif line.lstrip().startswith("- "):
            if not in_list and out and out[-1].strip():
                out.append("")
            in_list = True
        elif in_list and not line.startswith(" "):
            out.append("")  # the paragraph after a list
            in_list = False
        out.append(CODE.sub(r"``\1``", line))
        i += 1
    lines[:] = out


def docstrings(tree: ast.Module, module: str):
    """Each docstring of a stub module with the dotted name of what it documents."""
    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                doc = ast.get_docstring(node, clean=False)
                if doc:
                    yield f"{prefix}.{node.name}", doc
                if isinstance(node, ast.ClassDef):
                    yield from walk(node.body, f"{prefix}.{node.name}")
    doc = ast.get_docstring(tree, clean=False)
    if doc:
        yield module, doc
    yield from walk(tree.body, module)


def unparsable_examples(stubs: pathlib.Path) -> list[str]:
    """Each example of the reference's docstrings that does not parse as Python (an awaited
    call at its top level does, as a notebook or asyncio's REPL runs it)."""
    found = []
    for path in sorted(stubs.glob("*.pyi")):
        module = "velqor" if path.stem == "__init__" else f"velqor.{path.stem}"
        for owner, doc in docstrings(ast.parse(path.read_text()), module):
            lines = inspect.cleandoc(doc).split("\n")
            for first, end in code_blocks(lines):
                code = textwrap.dedent("\n".join(lines[first:end]))
                try:
                    compile(code, owner, "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT,
                            dont_inherit=True)
                except SyntaxError as e:
                    found.append(f"`{owner}`: the example at line {first + (e.lineno or 1)} of "
                                 f"its documentation is no Python ({e.msg})")
    return found


# How an object pickles (what a dask task carries of a velqor.Cache) is no call of a program's.
PICKLING = {"__reduce__", "__reduce_ex__", "__getstate__", "__setstate__", "__getnewargs__",
            "__getnewargs_ex__"}


def hidden_member(name: str, inherited_from: str | None) -> bool:
    """Whether the reference leaves a member out: what is private to the module, what a class
    inherits from a base outside the module (collections.abc.Sequence's `__slots__`,
    `__abc_tpflags__`, `__subclasshook__`, ...: the module's classes state their own members),
    and the pickling protocol."""
    short = name.rsplit(".", 1)[-1]
    if not is_public(short):
        return True
    if inherited_from is not None and not inherited_from.startswith("velqor."):
        return True
    return short in PICKLING


# --- what each class's page opens with ------------------------------------------------------


def code_words(doc: str) -> set[str]:
    """The names a documentation text writes as code (`Client(api_key=...)`: Client, api_key)."""
    return {w for span in re.findall(r"`([^`]+)`", doc) for w in re.findall(r"[A-Za-z_]\w*", span)}


def surface_trees(stubs: pathlib.Path) -> dict[str, ast.Module]:
    return {module: ast.parse((stubs / path).read_text())
            for module, path in (("velqor", "__init__.pyi"), ("velqor.util", "util.pyi"),
                                 ("velqor.dask", "dask.pyi"))}


def makers(trees: dict[str, ast.Module]) -> dict[str, set[tuple[str, str]]]:
    """For each class name, what gives a program one, as (owner, member): the functions,
    methods and properties that return it (a class's own methods but its static and class
    methods aside), and those that give it to a callable they take (the feed's events, which a
    callback is given; a `progress` callable's Progress)."""
    public_aliases = {}
    for tree in trees.values():
        for node in tree.body:
            if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) \
                    and isinstance(node.annotation, ast.Name) and node.annotation.id == "TypeAlias":
                public_aliases[node.target.id] = ast.unparse(node.value)

    def text(annotation: ast.expr) -> str:
        out = ast.unparse(annotation)
        for alias, value in public_aliases.items():
            out = re.sub(rf"\b{alias}\b", value, out)
        return out

    found: dict[str, set[tuple[str, str]]] = {}

    def note(annotation_text: str, owner: str, member: str, itself: str | None) -> None:
        for name in set(re.findall(r"[A-Za-z_]\w*", annotation_text)):
            if name != itself:
                found.setdefault(name, set()).add((owner, member))

    def callback_arguments(f: ast.FunctionDef) -> str:
        args = f.args.posonlyargs + f.args.args + f.args.kwonlyargs
        given = []
        for a in args:
            for node in ast.walk(a.annotation) if a.annotation is not None else ():
                if isinstance(node, ast.Subscript) and ast.unparse(node.value).endswith(
                        "Callable") and isinstance(node.slice, ast.Tuple) \
                        and isinstance(node.slice.elts[0], ast.List):
                    given += [text(e) for e in node.slice.elts[0].elts]
        return " ".join(given)

    for module, tree in trees.items():
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                if node.returns is not None:
                    note(text(node.returns), module, node.name, None)
                note(callback_arguments(node), module, node.name, None)
            elif isinstance(node, ast.ClassDef):
                for f in node.body:
                    if not isinstance(f, ast.FunctionDef) or not is_public(f.name):
                        continue
                    static = any(isinstance(d, ast.Name) and d.id in ("staticmethod",
                                                                        "classmethod")
                                 for d in f.decorator_list)
                    if f.returns is not None:
                        note(text(f.returns), node.name, f.name, None if static else node.name)
                    note(callback_arguments(f), node.name, f.name, node.name)
    return found


def undescribed(stubs: pathlib.Path) -> list[str]:
    """Each public class whose documentation, as the reference shows it (the stubs of
    reference_module, each constructor as `__init__`), does not open with what the class is and
    how a program gets one: a class without documentation; one made with parameters that it
    does not name (as code, or as its own attributes of the same names: a row's fields); and one
    a program does not make whose documentation names nothing that returns it or gives it to a
    callback (its method, or the class that has it). An exception is raised by the library, and
    an enumeration's members are its class attributes: what makes them is no question."""
    trees = surface_trees(stubs)
    made_by = makers(trees)
    problems = []
    for module, tree in trees.items():
        classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
        for name in module_all(tree):
            cls = classes.get(name)
            if cls is None:
                continue
            doc = ast.get_docstring(cls) or ""
            where = f"`{module}.{name}`"
            if not doc.strip():
                problems.append(f"{where} has no documentation of what it is")
                continue
            if is_exception(cls, classes) or own_members(cls):
                continue
            words = code_words(doc)
            members = {n.name for n in cls.body if isinstance(n, ast.FunctionDef)}
            members |= {n.target.id for n in cls.body
                        if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}
            init = next((f for f in cls.body if isinstance(f, ast.FunctionDef)
                         and f.name == "__init__"), None)
            dataclass = any("dataclass" in ast.unparse(d) for d in cls.decorator_list)
            if init is not None:
                args = init.args
                params = [a.arg for a in args.posonlyargs + args.args[1:] + args.kwonlyargs]
                unnamed = [p for p in params if p not in words and p not in members]
                if unnamed:
                    problems.append(f"{where} does not say what its parameters "
                                    f"{', '.join(f'`{p}`' for p in unnamed)} are")
                continue
            if dataclass:
                continue  # made with its fields, each an attribute of its own
            ways = made_by.get(name, set())
            if not ways:
                problems.append(f"{where} is made by nothing of the reference: no constructor, "
                                "and nothing returns it or gives it to a callback")
            elif not any(member in words or owner in words for owner, member in ways):
                named = sorted(f"{o}.{m}" for o, m in ways)[:4]
                problems.append(f"{where} does not say how a program gets one: its "
                                f"documentation names none of what gives it ({', '.join(named)}, "
                                "...)")
    return problems


@functools.cache
def constructors(stubs: pathlib.Path = STUBS.parent) -> dict[str, list[str]]:
    """The parameters of each public class's constructor (`__new__` or `__init__`), as the stub
    package types them, by the class's dotted name."""
    out = {}
    for module, tree in surface_trees(stubs).items():
        exported = set(module_all(tree))
        for cls in tree.body:
            if not isinstance(cls, ast.ClassDef) or cls.name not in exported:
                continue
            for f in cls.body:
                if isinstance(f, ast.FunctionDef) and f.name in ("__new__", "__init__"):
                    args = f.args
                    out[f"{module}.{cls.name}"] = [
                        a.arg for a in args.posonlyargs + args.args[1:] + args.kwonlyargs]
    return out


def unshown_constructors(doctree: nodes.Node, wanted: dict[str, list[str]]) -> list[str]:
    """The classes of a reference page whose signature does not show their constructor's
    parameters (`velqor.Client` shown as `class velqor.Client` alone)."""
    missing = []
    for desc in doctree.findall(addnodes.desc):
        if desc.get("objtype") not in ("class", "exception"):
            continue
        for sig in desc.findall(addnodes.desc_signature):
            name = sig["ids"][0] if sig["ids"] else sig.get("fullname")
            if name not in wanted:
                continue
            shown = [n.astext() for n in sig.findall(addnodes.desc_sig_name)
                     if isinstance(n.parent, addnodes.desc_parameter)
                     and n is next(iter(n.parent.findall(addnodes.desc_sig_name)))]
            if shown != wanted[name]:
                missing.append(f"`{name}` shows ({', '.join(shown)}), not its constructor's "
                               f"({', '.join(wanted[name])})")
            break
    return missing


# --- the reference's navigation --------------------------------------------------------------


@dataclass
class Group:
    """A page of the reference's navigation: the pages of what a user looks for together."""
    page: str  # its docname under reference/
    title: str
    guides: list[str]  # the guide pages its names are used in, first the main one
    intro: str


GROUPS = [
    Group("clients", "Clients and views", ["guide/historical", "getting-started/credentials"],
          "The clients, the credentials they log in with, the views of the three services, and "
          "the values the endpoints' parameters take."),
    Group("builders", "Request builders", ["guide/builders"],
          "One builder per endpoint, made by its method with the `_builder` suffix: a setter per "
          "optional parameter, then {py:meth}`list() <velqor.StockHistoryTradeBuilder.list>`, "
          "{py:meth}`stream(handler) <velqor.StockHistoryTradeBuilder.stream>` or "
          "{py:meth}`to_parquet(path) <velqor.StockHistoryTradeBuilder.to_parquet>`."),
    Group("rows", "Rows and lists", ["guide/historical", "guide/types"],
          "The rows an endpoint returns, one class per kind, each with its typed list and the "
          "list's iterator; the texts of the list endpoints and the rows of a flat file."),
    Group("feed", "The feed", ["guide/feed"],
          "The real-time feed: its view, its session, the contracts and subscriptions it is "
          "asked for, its Arrow batches and the events it gives a callback."),
    Group("recording", "Recording", ["guide/recording"],
          "A recording of the feed, what it reports, and the ways to read it back."),
    Group("cache", "The cache", ["guide/cache"],
          "The folder of held days that a cached view pulls through."),
    Group("errors", "Errors", ["guide/errors", "guide/troubleshooting"],
          "The library's exceptions: each failure arrives as one of them, with a text saying what "
          "to do."),
    Group("settings", "Settings", ["guide/settings"],
          "The settings a client is made with."),
    Group("dask", "velqor.dask", ["guide/dask"],
          "Historical pulls as Dask computations."),
    Group("util", "velqor.util", ["guide/historical"],
          "The helpers for the rows' codes and timestamps."),
]
# The names the reference's groups hold by name; the rest are placed by their kind.
GROUP_NAMES = {
    "clients": {"Client", "AsyncClient", "MarketDataClient", "StreamingClient", "Credentials",
                "MarketDataView", "FlatFilesNamespace", "Progress", "split_date_range",
                "decode_response_bytes"},
    "feed": {"StreamView", "StreamingSession", "RecordBatchStream", "Contract", "Subscription",
             "SecType", "ContractRef", "StreamEvent", "__fluent_api__", "__fluent_classes__"},
    "recording": {"Recording", "ReplayBatches", "RecordingBehind", "RecordingError", "replay",
                  "replay_batches", "recording", "recording_to_parquet"},
    "cache": {"Cache"},
    "settings": {"Config"},
    "rows": {"StringList", "StringListIter", "FlatFileRowList"},
}
# A page whose guide is another than its group's.
GUIDE_OF = {"AsyncClient": "guide/asyncio", "FlatFilesNamespace": "guide/flat-files",
            "FlatFileRowList": "guide/flat-files", "Progress": "guide/progress",
            "StreamingClient": "guide/feed", "Credentials": "getting-started/credentials",
            "decode_response_bytes": "guide/historical", "HistoryFailed": "guide/history-to-live"}


def module_names(stubs: pathlib.Path = STUBS.parent) -> dict[str, list[str]]:
    """Each module's exported names, as its stub has them: velqor, velqor.util, velqor.dask."""
    return {module: module_all(ast.parse((stubs / path).read_text()))
            for module, path in (("velqor", "__init__.pyi"), ("velqor.util", "util.pyi"),
                                 ("velqor.dask", "dask.pyi"))}


@functools.cache
def reference_groups(stubs: pathlib.Path = STUBS.parent) -> tuple[dict[str, list[str]], list[str]]:
    """The dotted names of each group of the reference, in the stubs' order, and those that no
    group takes (which the build refuses)."""
    classes = stub_classes(stubs / "__init__.pyi")
    view = methods(classes["MarketDataView"])
    builders = {ast.unparse(f.returns) for name, f in view.items() if name.endswith("_builder")}
    events = set()
    for node in ast.parse((stubs / "__init__.pyi").read_text()).body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) \
                and node.target.id == "StreamEvent":
            events = {n.id for n in ast.walk(node.value) if isinstance(n, ast.Name)}
    groups: dict[str, list[str]] = {g.page: [] for g in GROUPS}
    left = []
    tree = ast.parse((stubs / "__init__.pyi").read_text())
    aliases = {n.targets[0].id: n.value.id for n in tree.body if isinstance(n, ast.Assign)
               and isinstance(n.targets[0], ast.Name) and isinstance(n.value, ast.Name)}
    modules = module_names(stubs)
    for module, exported in modules.items():
        for name in exported:
            if f"{module}.{name}" in modules:
                continue  # a submodule, a group of its own
            cls = classes.get(aliases.get(name, name)) if module == "velqor" else None
            if module == "velqor.dask":
                group = "dask"
            elif module == "velqor.util":
                group = "util"
            elif any(name in names for names in GROUP_NAMES.values()):
                group = next(g for g, names in GROUP_NAMES.items() if name in names)
            elif cls is not None and is_exception(cls, classes):
                group = "errors"
            elif name in builders:
                group = "builders"
            elif name in events:
                group = "feed"
            elif cls is not None and (f"{name}List" in classes  # a row, its list, its iterator
                                      or name.endswith("List") and f"{name}Iter" in classes
                                      or name.endswith("Iter")
                                      and name.removesuffix("Iter") in classes):
                group = "rows"
            elif cls is not None and own_members(cls):
                group = "clients"  # an enumeration of parameter values
            else:
                left.append(f"{module}.{name}")
                continue
            groups[group].append(f"{module}.{name}")
    return groups, left


def is_exception(cls: ast.ClassDef, classes: dict[str, ast.ClassDef]) -> bool:
    for base in cls.bases:
        name = ast.unparse(base)
        if name.endswith(("Exception", "Error")) or name in classes \
                and is_exception(classes[name], classes):
            return True
    return False


def own_members(cls: ast.ClassDef) -> list[str]:
    """The class attributes that hold members of the class itself (an enumeration's)."""
    return [n.target.id for n in cls.body if isinstance(n, ast.AnnAssign)
            and isinstance(n.target, ast.Name) and cls.name in ast.unparse(n.annotation)
            and "ClassVar" in ast.unparse(n.annotation)]


@functools.cache
def group_of_name() -> dict[str, str]:
    groups, _ = reference_groups()
    return {name: group for group, names in groups.items() for name in names}


def guide_of(dotted: str) -> str | None:
    """The guide page of a name of the reference (a class's, or a module's), given whole or, as
    sphinx-autoapi names a class, by its own name."""
    if dotted == "velqor":
        return "guide/index"
    if dotted in ("velqor.dask", "velqor.util"):
        return next(g.guides[0] for g in GROUPS if g.title == dotted)
    if "." not in dotted:
        whole = [name for name in group_of_name() if name.rsplit(".", 1)[-1] == dotted]
        if len(whole) != 1:
            return None
        dotted = whole[0]
    short = dotted.removeprefix("velqor.")
    if short in GUIDE_OF:
        return GUIDE_OF[short]
    group = group_of_name().get(dotted)
    return next(g.guides[0] for g in GROUPS if g.page == group) if group else None


def api_page(dotted: str) -> str:
    """The docname, under reference/, of the page sphinx-autoapi writes for a class."""
    module, name = dotted.rsplit(".", 1)
    return "api/" + module.replace(".", "/") + "/" + name


def group_markdown(page: str, stubs: pathlib.Path = STUBS.parent) -> str:
    """A group's page: what it holds, its guides, each name with the first sentence of its
    documentation, and the toctree of its names' pages (the reference's only one: the module's
    index lists the names without taking them into the navigation)."""
    group = next(g for g in GROUPS if g.page == page)
    names = reference_groups(stubs)[0][page]
    docs = documentation(stubs)
    guides = ", ".join(f"[](/{g}.md)" for g in group.guides)
    lines = [group.intro, "", f"Guide: {guides}.", ""]
    pages = []
    if page in ("dask", "util"):
        lines += [f"{{py:mod}}`{group.title}`: {first_line(docs.get(group.title, ''))}", ""]
        pages.append("api/" + group.title.replace(".", "/") + "/index")
    for dotted in names:
        kind, doc = docs[dotted]
        if kind == "alias":
            target = f"{dotted.rsplit('.', 1)[0]}.{doc}"
            lines.append(f"- {{py:obj}}`~{dotted}`: another name of {{py:obj}}`~{target}`.")
            continue
        role = {"class": "py:class", "exception": "py:exc", "function": "py:func",
                "data": "py:data"}[kind]
        lines.append(f"- {{{role}}}`~{dotted}`: {first_line(doc)}")
        if kind in ("class", "exception"):
            pages.append(api_page(dotted))
    lines += ["", "```{toctree}", ":hidden:", "", *pages, "```", ""]
    return "\n".join(lines)


def first_line(doc: str | tuple) -> str:
    """The first sentence of a documentation text, as the reference's summaries show it: its
    first paragraph's first sentence, code in the stubs' backticks kept."""
    if isinstance(doc, tuple):
        doc = doc[1]
    # Its code as plain text: a summary names the module's API without linking it.
    para = " ".join(doc.split("\n\n", 1)[0].replace("`", "").split())
    m = re.match(r"(.+?[.:;])(?:\s|$)", para)
    text = (m[1] if m else para).rstrip(":;") + ("" if (m and m[1].endswith(".")) else ".")
    return text if para else "(no documentation)"


@functools.cache
def documentation(stubs: pathlib.Path = STUBS.parent) -> dict[str, tuple[str, str]]:
    """Each exported name's kind and documentation, by its dotted name; each module's by its."""
    out: dict[str, tuple[str, str]] = {}
    for module, path in (("velqor", "__init__.pyi"), ("velqor.util", "util.pyi"),
                         ("velqor.dask", "dask.pyi")):
        tree = ast.parse((stubs / path).read_text())
        out[module] = ("module", ast.get_docstring(tree) or "")
        comments = {}
        lines = (stubs / path).read_text().splitlines()
        classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
        for node in tree.body:
            if isinstance(node, ast.ClassDef):
                kind = "exception" if is_exception(node, classes) else "class"
                out[f"{module}.{node.name}"] = (kind, ast.get_docstring(node) or "")
            elif isinstance(node, ast.FunctionDef):
                out.setdefault(f"{module}.{node.name}", ("function", ast.get_docstring(node) or ""))
            elif isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name) \
                    and isinstance(node.value, ast.Name):
                out[f"{module}.{node.targets[0].id}"] = ("alias", node.value.id)
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                # A value's documentation is the comment above it, as the stubs write it.
                above = lines[node.lineno - 2] if node.lineno >= 2 else ""
                comments[node.target.id] = above.lstrip("# ").strip() if above.startswith("#") \
                    else ""
                out[f"{module}.{node.target.id}"] = ("data", comments[node.target.id])
    return out


def class_pages(env) -> set[str]:
    return {d for d in env.found_docs if d.startswith("reference/api/")}


def unreachable(env, depth: int) -> list[str]:
    """The reference's pages that its navigation does not reach within `depth` steps of its
    root (the depth the theme's sidebar shows), and those it reaches twice."""
    seen: dict[str, int] = {}
    level = ["reference/index"]
    for n in range(depth + 1):
        following = []
        for doc in level:
            seen.setdefault(doc, n)
            following += [d for d in env.toctree_includes.get(doc, []) if d not in seen]
        level = following
    return sorted(d for d in env.found_docs if d.startswith("reference/") and d not in seen)


def check_navigation(app, env) -> None:
    """Fails the strict build for a name of the module that no group of the reference takes,
    and for a page of the reference that its navigation does not reach (a page deeper than the
    sidebar shows, as velqor.dask's classes were)."""
    _, left = reference_groups()
    for name in left:
        logger.warning(f"no group of the API reference's navigation takes `{name}`: add it to "
                       "velqor_docs.GROUPS (or GROUP_NAMES)")
    depth = app.config.html_theme_options.get("navigation_depth", 2) if app else 2
    for doc in unreachable(env, depth):
        logger.warning(f"the API reference's navigation does not reach the page `{doc}` within "
                       f"{depth} levels of its index")
    for what in private_annotations(REFERENCE_STUBS):
        logger.warning(f"a signature of the API reference names a private type: {what}")


class ReferenceGroup(MarkdownDirective):
    """```{velqor-reference-group} clients```: the page of one group of the reference."""
    required_arguments = 1

    def markdown(self) -> str:
        return group_markdown(self.arguments[0])


def check_reference(app, env) -> None:
    """Fails the strict build for each public name that the API reference does not document, and
    for each setting of Config that the settings' list cannot give with its default."""
    documented = set(env.get_domain("py").objects)
    missing = sorted(public_surface() - documented)
    for name in missing:
        logger.warning(f"the API reference does not document `{name}` of the type information")
    for what in undescribed(REFERENCE_STUBS):
        logger.warning(f"the API reference's page of a class must open with what it is and how "
                       f"to make it: {what}")
    for what in unparsable_examples(REFERENCE_STUBS):
        logger.warning(f"an example of the API reference must be Python: {what}")
    for what in unwritten_defaults(REFERENCE_STUBS):
        logger.warning(f"the API reference shows `...` as the default of {what}: the stub or "
                       "velqor_docs.ELIDED_DEFAULTS gives its value")
    for name in unlisted_settings(stub_classes(STUBS)):
        logger.warning(f"the settings' list leaves out `velqor.Config.{name}`: its documentation "
                       "in the type information does not end with \"Default: ...\" (and "
                       "\"Range: [lo, hi].\" where it has one)")


@dataclass
class Names:
    """What a page may write as code only as a link to the reference: the public names (with or
    without their module's name); the methods of the module's classes called on any object
    (`client.close()`, `stream(handler)`), named alone (`subscribe`) or through an object
    (`client.subscribe`); the other members of its classes through an object (`client.stream`,
    `recording.error`), by a name that is no plain word (`retry_after`), or in a paragraph that
    links their class (a Recording's `rows`); and the settings of Config. The parameters'
    names are the arguments' as much as any member's (a builder's setter `start_date`), and a
    name of Python's own (`list`) is Python's: neither is a name of the module alone."""
    surface: set[str]
    methods: set[str]
    settings: set[str]
    # Each public member name of the module's classes (methods, properties, attributes) and
    # the classes that have it, by their dotted names.
    members: dict[str, set[str]] = field(default_factory=dict)
    parameters: set[str] = field(default_factory=set)
    # What a program calls: the functions, the methods and the classes, by their dotted names.
    callables: set[str] = field(default_factory=set)

    @classmethod
    def read(cls, stubs: pathlib.Path = STUBS.parent) -> "Names":
        members: dict[str, set[str]] = {}
        methods_, parameters, callables = set(), set(), set()
        for module, tree in surface_trees(stubs).items():
            classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
            exported = set(module_all(tree))
            for node in tree.body:
                if isinstance(node, ast.FunctionDef):
                    callables.add(f"{module}.{node.name}")
                    parameters |= argument_names(node)
            for name in exported & set(classes):
                callables.add(f"{module}.{name}")
                body, pending = [], [classes[name]]
                while pending:  # its own members and those of the private bases it shares
                    c = pending.pop()
                    body += c.body
                    pending += [classes[b.id] for b in c.bases if isinstance(b, ast.Name)
                                and is_private(b.id) and b.id in classes]
                properties = {f.name for f in body if isinstance(f, ast.FunctionDef)
                              and any(isinstance(d, ast.Name) and d.id == "property"
                                      for d in f.decorator_list)}
                for item in body:
                    if isinstance(item, ast.FunctionDef) and is_public(item.name):
                        members.setdefault(item.name, set()).add(f"{module}.{name}")
                        # A constructor's keyword that its class reads back as an attribute (a
                        # row's field, a Progress's count) is that attribute's name.
                        parameters |= argument_names(item) - (
                            properties if item.name in ("__new__", "__init__") else set())
                        if not any(isinstance(d, ast.Name) and d.id == "property"
                                   or isinstance(d, ast.Attribute) and d.attr == "setter"
                                   for d in item.decorator_list):
                            methods_.add(item.name)
                            callables.add(f"{module}.{name}.{item.name}")
                    elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name) \
                            and is_public(item.target.id):
                        members.setdefault(item.target.id, set()).add(f"{module}.{name}")
        classes = stub_classes(stubs / "__init__.pyi")
        # A builder's setter is named after its endpoint's parameter (`start_date`): that name
        # is the argument's as much as the setter's.
        endpoint_parameters = {a.arg for f in methods(classes["MarketDataView"]).values()
                               for a in f.args.args + f.args.kwonlyargs}
        return cls(public_surface(stubs), {m for m in methods_ if not m.startswith("_")}
                   - endpoint_parameters, {s.name for s in settings(classes)}, members,
                   parameters | endpoint_parameters, callables)

    def __post_init__(self):
        # A write-only setting (`reconnect_callback`) is a setting's name as much as the others.
        self.settings = set(self.settings) | {
            m for m, owners in self.members.items() if "velqor.Config" in owners
            and m not in self.methods}

    def named(self, code: str, context: set[str] = frozenset()) -> str | None:
        """The name of the module that inline code `code` writes, or None: a dotted name,
        perhaps called (`Contract.stock(symbol)`), that is a public name of the reference; a
        method of its classes called, alone or through an object; another member of them
        through an object, by a name that is no plain word, or one of a class of `context`
        (the classes a paragraph links); or a setting of Config."""
        m = re.fullmatch(r"(\.?)((?:[A-Za-z_]\w*\.)*[A-Za-z_]\w*)(\(.*\))?", code.strip())
        if m is None:
            return None
        dot, dotted, called = m[1], m[2], m[3] is not None
        last = dotted.rsplit(".", 1)[-1]
        if any(f"{module}{dotted}" in self.surface
               for module in ("", "velqor.", "velqor.util.", "velqor.dask.")):
            return dotted
        first = dotted.split(".")[0]
        if first in OTHER_LIBRARIES:
            return None
        if last in self.settings:
            return dotted
        if last not in self.members:
            return None
        if "." in dotted:  # through an object: `client.stream`, `event.kind`
            return dotted
        if called and last in self.methods:
            return dotted
        if dot or last in PYTHON_NAMES:
            return None  # `.env`, a file; `list`, Python's
        if last in self.parameters:
            return None  # `symbol`, an argument
        if last in self.methods:
            return dotted  # `subscribe`, `stream`
        if any(owner in context for owner in self.members[last]):
            return dotted  # a Recording's `rows` beside a link to Recording
        return None

    def kind_of(self, target: str) -> str | None:
        """"callable" for a function, method or class of the reference, "value" for another
        member (a property, an attribute), None for what the stubs do not name."""
        if target in self.callables:
            return "callable"
        owner, _, member = target.rpartition(".")
        if owner in self.members.get(member, ()):
            return "value"
        return None


def argument_names(f: ast.FunctionDef) -> set[str]:
    args = f.args
    return {a.arg for a in args.posonlyargs + args.args + args.kwonlyargs} - {"self", "cls"}


# The names of Python's own (builtins), which a page writes as code for Python's meaning.
PYTHON_NAMES = set(dir(__import__("builtins")))


# The modules of the examples' other libraries, whose names are not the module's own: a call of
# theirs (`pyarrow.ipc.open_stream(path)`) is written as code.
OTHER_LIBRARIES = {"pyarrow", "pa", "pq", "polars", "pl", "pandas", "pd", "duckdb", "dask",
                   "distributed", "asyncio", "logging", "sys", "os", "time", "threading",
                   "typing", "datetime", "tempfile", "pathlib", "importlib", "json", "numpy",
                   "np", "atexit", "signal", "faulthandler", "multiprocessing", "tqdm",
                   "collections", "inspect", "ssl", "hashlib", "fsspec"}


def linked_classes(paragraph: nodes.Node, names: Names) -> set[str]:
    """The classes of the module that a paragraph links, or whose members it links."""
    out = set()
    for ref in paragraph.findall(addnodes.pending_xref):
        target = ref.get("reftarget", "")
        if target in names.callables and target.rsplit(".", 1)[-1][:1].isupper():
            out.add(target)
        owner = target.rpartition(".")[0]
        if owner in names.callables:
            out.add(owner)
    return out


def unlinked(doctree: nodes.Node, names: Names) -> list[tuple[int | None, str]]:
    """Each inline code of a page that writes a name of the module outside a link: (line,
    code)."""
    found = []
    for node in doctree.findall(nodes.literal):
        parent, linked, paragraph = node.parent, False, None
        while parent is not None and not linked:
            linked = isinstance(parent, (addnodes.pending_xref, nodes.reference,
                                         addnodes.desc_signature))
            if paragraph is None and isinstance(parent, (nodes.paragraph, nodes.list_item,
                                                         nodes.definition, nodes.entry)):
                paragraph = parent
            parent = parent.parent
        if linked:
            continue
        context = linked_classes(paragraph, names) if paragraph is not None else set()
        if names.named(node.astext(), context):
            found.append((node.line or (paragraph.line if paragraph is not None else None),
                          node.astext()))
    return found


def misdirected(doctree: nodes.Node, names: Names) -> list[tuple[int | None, str, str]]:
    """Each link of a page whose code names another entry than the one it links: a call
    (`stream(handler)`) linked to a value (the property `Client.stream`), or a name linked to an
    entry of another name. (line, code, target)"""
    found = []
    for ref in doctree.findall(addnodes.pending_xref):
        if ref.get("refdomain") != "py":
            continue
        target = ref.get("reftarget", "")
        code = ref.astext().strip()
        m = re.fullmatch(r"\.?((?:[A-Za-z_]\w*\.)*([A-Za-z_]\w*))(\(.*\))?", code)
        if m is None or not target.startswith("velqor."):
            continue
        kind = names.kind_of(target)
        called = m[3] is not None
        if called and kind == "value" or m[2] != target.rsplit(".", 1)[-1] and kind is not None:
            found.append((ref.line, code, target))
    return found


@functools.cache
def page_names() -> Names:
    return Names.read()


def check_links(app, doctree) -> None:
    """Fails the strict build for each name of the module that a page for its users writes as
    code without a link to its entry in the reference (the reference's own pages, written by
    sphinx-autoapi, aside; and the developers' pages, whose `util` or `config` is a layer)."""
    docname = app.env.docname
    if docname.startswith("reference/api/"):
        for what in unshown_constructors(doctree, constructors()):
            logger.warning(f"the API reference's page of a class must show how to make it: {what}",
                           location=(docname, None))
    if docname.startswith(("reference/api/", "developers/")):
        return
    for line, code in unlinked(doctree, page_names()):
        logger.warning(f"`{code}` names the module's API: link it to the reference "
                       "({py:class}`~velqor.Client`, {py:meth}`client.close() "
                       "<velqor.Client.close>`, ...)", location=(docname, line))
    for line, code, target in misdirected(doctree, page_names()):
        logger.warning(f"`{code}` links `{target}`, which is another entry than it names",
                       location=(docname, line))


DESIGN = ROOT / "DESIGN.md"
DIAGRAMS = ROOT / "docs" / "developers" / "design.md"


def table_names(text: str, heading: str) -> list[str]:
    """The code names (`name`) of the first column of the first table under `heading` (a line
    of the Markdown text), in order."""
    lines = text.splitlines()
    start = lines.index(heading) + 1
    rows = []
    for line in lines[start:]:
        if line.startswith("|"):
            rows.append(line)
        elif rows or line.startswith("#"):
            break
    names = []
    for row in rows[2:]:  # under the header and its rule
        names += re.findall(r"`([^`]+)`", row.split("|")[1])
    return names


def graphviz_sources(text: str) -> list[str]:
    return re.findall(r"^```\{graphviz\}\n(.*?)^```", text, re.S | re.M)


def undrawn(design: str, diagrams: str) -> list[str]:
    """What DESIGN.md's tables of the layers and the threads name that the developers' diagrams
    do not draw: a layer of `core/` or a thread (`velqor-rt-N`) missing from their sources."""
    def drawn(name: str, source: str) -> bool:
        # A whole name: `velqor-strelq-dispatcher` is not drawn by `velqor-py-strelq-dispatcher`.
        return re.search(rf"(?<![\w-]){re.escape(name)}(?![\w-])", source) is not None

    # A label's line breaks are graphviz's two-character escape, a backslash and an n.
    layers, threads = (s.replace("\\n", " ") for s in graphviz_sources(diagrams))
    missing = [f"the layer `{n}`" for n in table_names(design, "## Layers")
               if not drawn(n, layers)]
    missing += [f"the thread `{n}`" for n in table_names(design, "## Threads")
                if not drawn(n, threads)]
    return missing


def check_diagrams(app, env) -> None:
    """Fails the strict build where the pictures of the layers and the threads have fallen
    behind DESIGN.md, which each helper changing them keeps true of the code."""
    env.note_dependency(str(DESIGN))
    for what in undrawn(DESIGN.read_text(), DIAGRAMS.read_text()):
        logger.warning(f"docs/developers/design.md does not draw {what} of DESIGN.md")


def setup(app):
    app.connect("env-check-consistency", check_reference)
    app.connect("env-check-consistency", check_diagrams)
    app.add_directive("velqor-endpoints", Endpoints)
    app.add_directive("velqor-settings", Settings)
    app.add_directive("velqor-bench-plots", BenchPlots)
    app.add_directive("velqor-bench-targets", BenchTargets)
    app.add_directive("velqor-needs", Needs)
    app.add_directive("velqor-reference-group", ReferenceGroup)
    app.connect("env-check-consistency", check_navigation)
    app.connect("doctree-read", check_links)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
