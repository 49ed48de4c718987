"""What the documentation's strict build holds the site to (docs/_ext/velqor_docs.py, whose
checks fail it): the API reference documents every public name of the type information, the
settings' list gives every setting of Config with its default and range, and the developers'
diagrams draw every layer and thread of DESIGN.md. A name these checks leave out is one the site
may drop unnoticed."""

import ast
import inspect
import os
import re
import subprocess
import sys
import textwrap
import typing

import pytest

from conftest import ROOT_DIR

sys.path.insert(0, str(ROOT_DIR / "docs" / "_ext"))
import velqor_docs  # noqa: E402 - from the site's own folder; Sphinx is installed by scripts/setup

STUB_PACKAGE = {
    "__init__.pyi": '''
        class _Shared:
            def shared(self) -> None: ...
        class _Unrelated:
            def unrelated(self) -> None: ...
        class View(_Shared):
            size: int
            _hidden: int
            def __init__(self) -> None: ...
            def __len__(self) -> int: ...
            def get(self, key: str, *, timeout_ms: int | None = None) -> int: ...
            def _internal(self) -> None: ...
        class Failure(Exception):
            retry_after: float | None
        class NotExported:
            def method(self) -> None: ...
        def helper() -> None: ...
        __api__: dict[str, str]
        __all__ = ["View", "Failure", "helper", "__api__"]
        ''',
    "util.pyi": '''
        def code_name(code: int) -> str: ...
        def _private() -> None: ...
        __all__ = ["code_name"]
        ''',
    "dask.pyi": '''
        class Frames:
            def read(self) -> None: ...
        __all__ = ["Frames"]
        ''',
}


def test_the_surface_is_every_public_name_and_member(tmp_path):
    for name, text in STUB_PACKAGE.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    assert velqor_docs.public_surface(tmp_path) == {
        "velqor.View", "velqor.View.size", "velqor.View.__len__", "velqor.View.get",
        "velqor.View.shared",  # from the private base it shares
        "velqor.Failure", "velqor.Failure.retry_after",  # an exception's attribute
        "velqor.helper", "velqor.__api__",  # a dunder name of __all__ is a public name too
        "velqor.util.code_name", "velqor.dask.Frames", "velqor.dask.Frames.read",
    }


def test_the_surface_holds_the_tables_and_the_views():
    """The endpoints' and settings' tables, and the feed and flat-file views, are among the
    names the check holds the reference to, as the checked-in stubs have them."""
    surface = velqor_docs.public_surface()
    classes = velqor_docs.stub_classes()
    endpoints = velqor_docs.endpoints(classes)
    settings = velqor_docs.settings(classes)
    assert len(endpoints) == 60 and settings  # the historical service's 60 endpoints
    wanted = {f"velqor.MarketDataView.{e.name}{suffix}"
              for e in endpoints for suffix in ("", "_async", "_builder")}
    wanted |= {f"velqor.Config.{s.name}" for s in settings}
    for view in ("StreamView", "FlatFilesNamespace"):
        wanted |= {f"velqor.{view}.{m}" for m in velqor_docs.methods(classes[view])
                   if velqor_docs.is_public(m) and m != "__init__"}
    wanted.add("velqor.RateLimitError.retry_after")
    assert wanted - surface == set()


def hooks():
    """The names of the built module that the stubs leave out on purpose (its test and benchmark
    hooks), as mypy's stubtest is told of them."""
    lines = (ROOT_DIR / "tests" / "python" / "typing" / "stubtest_allowlist.txt").read_text()
    return [re.compile(line) for line in lines.splitlines() if line and not line.startswith("#")]


def runtime_names():
    """The public names of the built module, of velqor.util and of velqor.dask, by kind, as a
    program finds them (never from the stubs that the check reads): each name of `__all__` and
    the members without a leading underscore of each class, but those every object or exception
    has."""
    import velqor.dask
    import velqor.util

    kinds = {kind: set() for kind in ("function or value", "class", "method", "Config setting",
                                      "exception", "exception attribute", "tick row",
                                      "tick row field", "tick list", "feed event", "endpoint")}
    events = set(typing.get_args(velqor.StreamEvent))
    for module, prefix in ((velqor, "velqor"), (velqor.util, "velqor.util"),
                           (velqor.dask, "velqor.dask")):
        for name in module.__all__:
            dotted, value = f"{prefix}.{name}", getattr(module, name)
            if any(h.fullmatch(dotted) for h in hooks()) or inspect.ismodule(value):
                continue
            if not inspect.isclass(value):
                kinds["function or value"].add(dotted)
                continue
            members = {m for m in dir(value) if not m.startswith("_")
                       and not hasattr(Exception if issubclass(value, BaseException) else object, m)}
            if issubclass(value, BaseException):
                kinds["exception"].add(dotted)
                kinds["exception attribute"] |= {f"{dotted}.{m}" for m in members}
            elif value in events:
                kinds["feed event"].add(dotted)
                kinds["method"] |= {f"{dotted}.{m}" for m in members}
            elif name.endswith("Tick") and f"{name}List" in module.__all__:
                kinds["tick row"].add(dotted)
                kinds["tick row field"] |= {f"{dotted}.{m}" for m in members}
            elif name.endswith("TickList"):
                kinds["tick list"].add(dotted)
                kinds["method"] |= {f"{dotted}.{m}" for m in members}
            else:
                kinds["class"].add(dotted)
                for m in members:
                    setting = name == "Config" and inspect.isdatadescriptor(getattr(value, m))
                    kind = "endpoint" if name == "MarketDataView" else \
                        "Config setting" if setting else "method"
                    kinds[kind].add(f"{dotted}.{m}")
    return kinds


def test_the_surface_holds_every_public_name_of_the_built_module():
    """Each kind of public name that a program finds in the built module (its functions,
    classes and their methods, the settings of Config, the exceptions and their attributes, the
    tick rows with their fields and lists, the feed's events, the endpoints' methods) is among
    the names the build holds the reference to; a kind the check came to read none of, from a
    stub package of another form, would leave the site free to drop all of its names."""
    surface = velqor_docs.public_surface()
    kinds = runtime_names()
    assert len(kinds["endpoint"]) >= 3 * 60  # each endpoint, its _async twin and its builder
    assert {kind: sorted(names - surface) for kind, names in kinds.items() if names - surface} \
        == {}
    assert [kind for kind, names in kinds.items() if not names] == []


DESIGN = """\
# How it is put together

## Layers

| layer | owns |
|---|---|
| `util` | helpers |
| `proto`, `kovra` | the encoder; prices |

## Threads

Every thread is a `LibraryThread`.

| thread(s) | started by | joined by |
|---|---|---|
| `rt-N`, `done` | the runtime (`core/async`) | its shutdown |
| `strelq-dispatcher` / `py-strelq-dispatcher` | a start | its stop |

### Threads of the program

| `not-a-thread` | of another table | |
"""

LAYERS = "digraph layers { a [label=\"util: helpers\"]; b [label=\"proto | kovra\"]; }"
THREADS = ("digraph threads { t [label=\"rt-N,\\ndone\"]; "
           "d [label=\"strelq-dispatcher, py-strelq-dispatcher\"]; }")


@pytest.mark.parametrize("layers, threads, missing", [
    (LAYERS, THREADS, []),  # `done` is drawn after a label's line break
    (LAYERS, THREADS.replace("rt-N,\\ndone", "rt-N,\\nend"), ["the thread `done`"]),
    # A name is drawn only whole, not inside a longer one.
    (LAYERS, THREADS.replace("strelq-dispatcher, ", ""), ["the thread `strelq-dispatcher`"]),
    (LAYERS.replace(" | kovra", ""), THREADS, ["the layer `kovra`"]),
])
def test_the_diagrams_draw_every_layer_and_thread_of_the_design(layers, threads, missing):
    page = "# Layers and threads\n\n" + "".join(
        f"```{{graphviz}}\n{source}\n```\n\n" for source in (layers, threads))
    assert velqor_docs.undrawn(DESIGN, page) == missing


class Warnings:
    """Stands for the extension's Sphinx logger: what the strict build would fail on."""

    def __init__(self):
        self.texts = []

    def warning(self, text):
        self.texts.append(text)


class Env:
    def note_dependency(self, path):
        pass


def test_the_build_fails_on_each_layer_and_thread_left_out_of_the_diagrams(tmp_path,
                                                                              monkeypatch):
    """DESIGN.md's own tables against a copy of the developers' page without one of their
    names (also one after a label's line break, `\\n`): the build's check warns of that name,
    and of nothing with the page as it is."""
    design = velqor_docs.DESIGN.read_text()
    page = velqor_docs.DIAGRAMS.read_text()
    names = [("layer", n) for n in velqor_docs.table_names(design, "## Layers")]
    names += [("thread", n) for n in velqor_docs.table_names(design, "## Threads")]
    assert {"layer", "thread"} == {kind for kind, _ in names}
    copy = tmp_path / "design.md"
    monkeypatch.setattr(velqor_docs, "DIAGRAMS", copy)
    for kind, name in [(None, None)] + names:
        copy.write_text(page if name is None else
                        re.sub(rf"(?:(?<=\\n)|(?<![\w-])){re.escape(name)}(?![\w-])", "gone", page))
        warnings = Warnings()
        monkeypatch.setattr(velqor_docs, "logger", warnings)
        velqor_docs.check_diagrams(None, Env())
        assert warnings.texts == ([] if name is None else [
            f"docs/developers/design.md does not draw the {kind} `{name}` of DESIGN.md"]), name


CONFIG_STUB = '''
    from typing import Callable, NoReturn
    class Config:
        @property
        def port(self) -> int:
            """Port of the service. Default: 443. Range: [1, 65535]."""
        @port.setter
        def port(self, value: int) -> None: ...
        @property
        def session(self) -> str:
            """The session's name."""
        @property
        def window_kb(self) -> int:
            """Window in KB. Default: 64. Range: 1 to 1024."""
        @property
        def on_drop(self) -> NoReturn:
            """Write-only. A callable run at each drop."""
        @on_drop.setter
        def on_drop(self, value: Callable[[], None]) -> None: ...
        def production(self) -> "Config": ...
    '''


def test_the_settings_list_gives_each_setting_with_its_default(tmp_path):
    """A readable setting whose documentation has no default, or a range the list cannot read,
    is named for the build to fail; a write-only one is not a setting with a value."""
    stub = tmp_path / "__init__.pyi"
    stub.write_text(textwrap.dedent(CONFIG_STUB))
    classes = velqor_docs.stub_classes(stub)
    assert [(s.name, s.default, s.range, s.writable) for s in velqor_docs.settings(classes)] == [
        ("port", "443", "[1, 65535]", True)]
    assert velqor_docs.unlisted_settings(classes) == ["session", "window_kb"]


def test_the_build_fails_on_a_setting_without_its_default(tmp_path, monkeypatch):
    """The check of the reference, on the checked-in stubs and on a copy whose one setting has
    lost its default."""
    class Py:
        objects = dict.fromkeys(velqor_docs.public_surface())

    class DocumentedEnv(Env):
        def get_domain(self, name):
            return Py()

    # The check also reads the reference's copy of the stubs, which a build of the site writes.
    velqor_docs.write_reference_stubs(velqor_docs.STUBS.parent, tmp_path / "ref")
    monkeypatch.setattr(velqor_docs, "REFERENCE_STUBS", tmp_path / "ref")
    text = velqor_docs.STUBS.read_text()
    setting = velqor_docs.settings(velqor_docs.stub_classes())[0]
    broken = tmp_path / "__init__.pyi"
    config = text.index("class Config:")
    broken.write_text(text[:config] + text[config:].replace(f"Default: {setting.default}.", "", 1))
    for stubs, wanted in ((velqor_docs.STUBS, []), (broken, [setting.name])):
        warnings = Warnings()
        monkeypatch.setattr(velqor_docs, "logger", warnings)
        monkeypatch.setattr(velqor_docs, "STUBS", stubs)
        velqor_docs.check_reference(None, DocumentedEnv())
        assert [t.split("`")[1] for t in warnings.texts] == \
            [f"velqor.Config.{n}" for n in wanted]


NAMES = velqor_docs.Names(
    surface={"velqor.Client", "velqor.Client.close", "velqor.Config", "velqor.Config.production",
             "velqor.Config.wait_mode", "velqor.dask.read_history", "velqor.replay"},
    methods={"close", "stream", "to_parquet", "subscribe_many", "subscribe", "list"},
    settings={"wait_mode"},
    members={m: {"velqor.Client"} for m in ("close", "stream", "subscribe", "subscribe_many")}
    | {"to_parquet": {"velqor.TradeTickList"}, "list": {"velqor.StockHistoryTradeBuilder"},
       "rows": {"velqor.Recording"}, "error": {"velqor.Recording"}, "env": {"velqor.Source"},
       "symbol": {"velqor.Contract"}, "wait_mode": {"velqor.Config"}},
    parameters={"symbol", "path"},
    callables={"velqor.Client", "velqor.Client.close", "velqor.Recording",
               "velqor.StockHistoryTradeBuilder.stream"})


@pytest.mark.parametrize("code, named", [
    ("Client", "Client"),
    ("velqor.Client", "velqor.Client"),
    ("Config.production()", "Config.production"),
    ("velqor.dask.read_history(...)", "velqor.dask.read_history"),
    ("replay(path, callback)", "replay"),
    ("read_history", "read_history"),  # velqor.dask's, written without its module
    # A method called on an object, or named with its leading dot; a setting anywhere.
    ("client.close()", "client.close"),
    (".stream(handler)", "stream"),
    ("to_parquet(path, progress=True)", "to_parquet"),
    ("wait_mode", "wait_mode"),
    ("subscribe_many", "subscribe_many"),  # a method's name that is no plain word
    ("config.wait_mode", "config.wait_mode"),
    # A method's name uncalled, a plain word or not.
    ("close", "close"),
    # Not a name of the module: another library's call, a value, a statement, a text.
    ("pyarrow.parquet.read_table(path).to_parquet()", None),
    ("pl.read_ipc_stream(path)", None),
    ('"spin"', None),
    ('config.wait_mode = "park"', None),
    ("QUORVIN_API_KEY", None),
    ("len(bars)", None),
    # A method named alone or through an object, and any member through an object.
    ("subscribe", "subscribe"),
    ("client.stream", "client.stream"),
    ("recording.error", "recording.error"),
    # Not the module's: a file's name, Python's own, an argument's name, a plain word alone.
    (".env", None),
    ("list", None),
    ("symbol", None),
    ("rows", None),
])
def test_a_name_of_the_module_is_told_from_other_code(code, named):
    assert NAMES.named(code) == named


@pytest.mark.parametrize("code, context, named", [
    # A member of a class the paragraph links is that class's.
    ("rows", {"velqor.Recording"}, "rows"),
    ("error", {"velqor.Recording"}, "error"),
    ("rows", {"velqor.Client"}, None),
    # An argument's name stays the argument's, whatever the paragraph links.
    ("symbol", {"velqor.Contract"}, None),
])
def test_a_member_beside_a_link_to_its_class_is_the_module_s(code, context, named):
    assert NAMES.named(code, context) == named


def paragraph_with(*parts):
    """A paragraph of inline code and links: ("code", text) or ("link", text, target)."""
    from docutils import nodes as dn
    from sphinx import addnodes

    paragraph = dn.paragraph()
    for part in parts:
        if part[0] == "code":
            paragraph += dn.literal(part[1], part[1])
        else:
            link = addnodes.pending_xref("", refdomain="py", reftype="obj", reftarget=part[2])
            link += dn.literal(part[1], part[1])
            paragraph += link
    doc = velqor_docs.nodes.document(None, None)
    doc += paragraph
    return doc


def test_a_member_is_unlinked_only_beside_its_class():
    linked = paragraph_with(("link", "Recording", "velqor.Recording"), ("code", "rows"))
    alone = paragraph_with(("code", "rows"))
    assert [c for _, c in velqor_docs.unlinked(linked, NAMES)] == ["rows"]
    assert velqor_docs.unlinked(alone, NAMES) == []


@pytest.mark.parametrize("text, target, wrong", [
    ("stream(handler)", "velqor.StockHistoryTradeBuilder.stream", False),
    ("stream(handler)", "velqor.Client.stream", True),  # a call linked to a property
    ("client.close()", "velqor.Client.close", False),
    ("stream()", "velqor.Client.close", True),  # another name than the entry's
    ("Client", "velqor.Client", False),
])
def test_a_link_goes_to_the_entry_it_names(text, target, wrong):
    doctree = paragraph_with(("link", text, target))
    assert bool(velqor_docs.misdirected(doctree, NAMES)) is wrong


class App:
    """Stands for Sphinx's application where check_links reads the page's name."""

    def __init__(self, docname):
        self.env = type("Env", (), {"docname": docname})()


def page_warnings(monkeypatch):
    """What the page checks warn of, as the build's logger would be told it."""
    warnings = Warnings()
    monkeypatch.setattr(velqor_docs, "logger", type("Logger", (), {
        "warning": lambda self, text, location=None: warnings.texts.append(text)})())
    return warnings


USER_PAGES = sorted(p.relative_to(ROOT_DIR / "docs").with_suffix("").as_posix()
                    for p in (ROOT_DIR / "docs").rglob("*.md")
                    if p.relative_to(ROOT_DIR / "docs").parts[0] not in ("developers",
                                                                         "_generated"))


@pytest.mark.parametrize("docname", USER_PAGES)
def test_every_page_for_users_is_held_to_linked_names(docname, monkeypatch):
    """Each page for users (the getting-started pages among them) is checked, and only the
    generated reference's and the developers' pages are not."""
    warnings = page_warnings(monkeypatch)
    velqor_docs.check_links(App(docname), paragraph_with(("code", "Client.from_env()")))
    assert warnings.texts and "names the module's API" in warnings.texts[0]


@pytest.mark.parametrize("docname", ["developers/design", "reference/api/velqor/Client"])
def test_the_developers_and_the_generated_pages_are_not(docname, monkeypatch):
    warnings = page_warnings(monkeypatch)
    velqor_docs.check_links(App(docname), paragraph_with(("code", "Client.from_env()")))
    assert warnings.texts == []


def test_only_a_name_outside_a_link_is_unlinked():
    from docutils.core import publish_doctree
    from sphinx import addnodes

    doctree = publish_doctree("``Client`` and ``len(x)`` and ``client.close()``\n")
    paragraph = doctree.children[0]
    link = addnodes.pending_xref("", refdomain="py", reftype="class", reftarget="velqor.Config")
    link += velqor_docs.nodes.literal("Config", "Config")
    paragraph += link
    assert [code for _, code in velqor_docs.unlinked(doctree, NAMES)] == \
        ["Client", "client.close()"]


def test_the_real_names_are_read():
    """The names the build holds the pages to, off the checked-in stubs."""
    names = velqor_docs.Names.read()
    assert {"velqor.Client", "velqor.dask.read_history", "velqor.Config.wait_mode"} \
        <= names.surface
    assert {"to_parquet", "stream", "subscribe", "close"} <= names.methods
    assert names.named("read_history(...)") == "read_history"  # of velqor.dask
    assert {"wait_mode", "bulk_fetch", "request_timeout_secs"} <= names.settings
    assert "wait_mode" not in names.methods  # a property is not called


# Each fault planted in a copy of the site's sources, and what the build says of it: the command
# must fail with every one named, and say nothing else.
PLANTED = [
    ("a broken link", "docs/guide/limits.md", "\n[gone](no-such-page.md)\n",
     "cross-reference target not found: 'no-such-page.md'"),
    ("a reference to a name the reference lacks", "docs/guide/limits.md",
     "\n{py:class}`velqor.NoSuchClass`\n", "reference target not found: velqor.NoSuchClass"),
    ("a name of the module left unlinked", "docs/guide/limits.md", "\n`Client.from_env()`\n",
     "`Client.from_env()` names the module's API"),
    ("a method named alone on a getting-started page", "docs/getting-started/tour.md",
     "\n`subscribe`\n", "`subscribe` names the module's API"),
    ("a call linked to a property", "docs/guide/limits.md",
     "\n{py:meth}`stream(handler) <velqor.Client.stream>`\n",
     "`stream(handler)` links `velqor.Client.stream`, which is another entry than it names"),
]


def without_docstring(text, name):
    """A stub text whose class `name` has lost its docstring."""
    start = text.index(f"class {name}:")
    doc_end = text.index('"""', text.index('"""', start) + 3) + 3
    return text[:start] + f"class {name}:" + text[doc_end:]


def plant_stub_faults(stubs):
    """A setting whose documentation lost its default, a name of `__all__` that nothing
    defines (so the reference cannot document it, nor its navigation place it), a class
    without its opening, an example that is no Python and a default the reference would show
    as `...`: what the checks of the reference find."""
    text = stubs.read_text()
    setting = velqor_docs.settings(velqor_docs.stub_classes())[0]
    config = text.index("class Config:")
    text = text[:config] + text[config:].replace(f"Default: {setting.default}.", "", 1)
    text = text.replace("__all__ = [", '__all__ = ["NoSuchName", ', 1)
    text = without_docstring(text, "Client")  # its page would say not what it is
    contract = text.index("class Contract:")
    text = text[:contract] + text[contract:].replace('Contract.stock("AAPL")',
                                                     'Contract.stock("AAPL"', 1)
    text = text.replace("settle_margin: datetime.timedelta=datetime.timedelta(seconds=28800)",
                        "settle_margin: datetime.timedelta=...", 1)
    stubs.write_text(text)
    return [f"the settings' list leaves out `velqor.Config.{setting.name}`",
            "the API reference does not document `velqor.NoSuchName`",
            "no group of the API reference's navigation takes `velqor.NoSuchName`",
            "`velqor.Client` has no documentation of what it is",
            "an example of the API reference must be Python: `velqor.Contract`",
            "the API reference shows `...` as the default of `velqor.Cache.__init__`'s "
            "`settle_margin`"]


def test_the_command_fails_on_each_fault_the_build_refuses(tmp_path):
    """scripts/docs itself, as typed, on a copy of what the site is built from with a fault of
    each kind planted: it fails, and names each (a build without -W, without -n, or with a check
    left unconnected lets one through)."""
    import shutil

    copy = tmp_path / "checkout"
    # The commands' reference is written from the command's parser (python/velqor-modules).
    for part in ("docs", "python/velqor-stubs", "python/velqor-modules", "bench/results"):
        shutil.copytree(ROOT_DIR / part, copy / part,
                        ignore=shutil.ignore_patterns("_generated", "api", "__pycache__"))
    for part in ("DESIGN.md", "CHANGELOG.md", "CMakeLists.txt", "bench/plot.py", "scripts/docs",
                 "scripts/apt-install"):
        (copy / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT_DIR / part, copy / part)
    wanted = [said for _, _, _, said in PLANTED]
    for _, page, text, _ in PLANTED:
        with open(copy / page, "a") as f:
            f.write(text)
    wanted += plant_stub_faults(copy / "python" / "velqor-stubs" / "__init__.pyi")
    design = copy / "docs" / "developers" / "design.md"
    design.write_text(design.read_text().replace("velqor-recorder", "velqor-gone"))
    wanted.append("does not draw the thread `velqor-recorder`")

    # The checkout's own venv of the docs' requirements (made here if it is not yet).
    env = dict(os.environ, VELQOR_DOCS_VENV=str(ROOT_DIR / "build" / "docs-venv"))
    done = subprocess.run([str(copy / "scripts" / "docs")], env=env, capture_output=True,
                          text=True, timeout=1200)
    said = [line for line in done.stderr.splitlines() if "WARNING" in line or "ERROR" in line]
    assert done.returncode != 0, done.stdout + done.stderr
    assert [w for w in wanted if not any(w in line for line in said)] == [], done.stderr
    assert [line for line in said if not any(w in line for w in wanted)] == []
    # Every page it wrote shows the release, CMakeLists.txt's project version.
    version = re.search(r"project\(velqor VERSION ([0-9.]+)",
                        (ROOT_DIR / "CMakeLists.txt").read_text())[1]
    pages = [p for p in (copy / "build" / "docs").rglob("*.html") if "_static" not in p.parts]
    assert len(pages) > 100
    assert [p.name for p in pages if f'velqor-version">{version}<' not in p.read_text()] == []


# --- the docstrings as the reference renders them -----------------------------------------------

@pytest.mark.parametrize("doc, rest", [
    # An example under a blank line: a literal block of Python, its code as written.
    ("Makes one.\n\n    c = Contract.stock(\"AAPL\")\n    `x`\n\nThen `quote()`.",
     "Makes one.\n\n.. code-block:: python\n\n    c = Contract.stock(\"AAPL\")\n    `x`\n\n"
     "Then ``quote()``."),
    # Its blank lines inside kept, and the one after it.
    ("A:\n\n    a = 1\n\n    b = 2\n\nB.", "A:\n\n.. code-block:: python\n\n    a = 1\n\n    b = 2\n\nB."),
    # At the end, and two of them.
    ("A.\n\n    a = 1\n\nB.\n\n    b = 2",
     "A.\n\n.. code-block:: python\n\n    a = 1\n\nB.\n\n.. code-block:: python\n\n    b = 2\n"),
    # A list, its items' lines indented by two, is no example; it stands apart.
    ("Kinds:\n- `a`, then\n  more\n- b\nAfter.", "Kinds:\n\n- ``a``, then\n  more\n- b\n\nAfter."),
    # A line indented under a line of text, not under a blank one, is the paragraph's.
    ("A long\n    line.", "A long\n    line."),
])
def test_a_docstring_s_examples_are_literal_python(doc, rest):
    lines = doc.split("\n")
    velqor_docs.markdown_lines(lines)
    assert "\n".join(lines) == rest


def test_every_example_of_the_reference_parses_and_a_broken_one_is_named(tmp_path):
    velqor_docs.write_reference_stubs(velqor_docs.STUBS.parent, tmp_path / "ref")
    assert velqor_docs.unparsable_examples(tmp_path / "ref") == []
    # The examples the reference shows as code, among them each of these classes'.
    examples = {owner for owner, doc in velqor_docs.docstrings(
        ast.parse((tmp_path / "ref" / "__init__.pyi").read_text()), "velqor")
        if velqor_docs.code_blocks(inspect.cleandoc(doc).split("\n"))}
    assert {"velqor.Contract", "velqor.MarketDataClient", "velqor.StreamingClient",
            "velqor.AsyncClient.connect"} <= examples
    stub_package(tmp_path / "bad", '''
        class Made:
            """A made thing.

                made = Made(
                print(made)

            Made as shown.
            """
        def go() -> None:
            """Awaited.

                await go()

            In a coroutine.
            """
        __all__ = ["Made", "go"]
        ''')
    assert velqor_docs.unparsable_examples(tmp_path / "bad") == [
        "`velqor.Made`: the example at line 3 of its documentation is no Python ('(' was never "
        "closed)"]


@pytest.mark.parametrize("name, inherited_from, hidden", [
    ("velqor.TradeTickList.__slots__", "collections.abc.Sequence", True),
    ("velqor.TradeTickList.__subclasshook__", "collections.abc.Sized", True),
    ("velqor.TradeTickListIter.__class_getitem__", "collections.abc.Iterator", True),
    ("velqor.TradeTickList.__len__", None, False),
    ("velqor.InvalidCredentialsError.retry_after", "velqor.AuthenticationError", False),
    ("velqor.Cache.__reduce__", None, True),
    ("velqor.Cache._index", None, True),
    ("velqor.Cache.__init__", None, False),
])
def test_the_reference_leaves_out_what_is_not_the_module_s(name, inherited_from, hidden):
    assert velqor_docs.hidden_member(name, inherited_from) is hidden


# --- what the reference's pages open with, and its navigation -----------------------------------

REFERENCE_STUB = '''
from typing import Callable, ClassVar, Literal, Protocol, TypeAlias
_Mode: TypeAlias = Literal["a", "b"]
Event: TypeAlias = Tick | Note
class _Readable(Protocol):
    def read(self) -> bytes: ...
class _Shared:
    def shared(self, mode: _Mode) -> None: ...
class Made(_Shared):
    """A made thing. Made as `Made(size, mode)`: `size` rows."""
    def __new__(cls, size: int, mode: _Mode = "a") -> Self: ...
    def feed(self, data: _Readable) -> None: ...
class Tick:
    """A tick, given to the callback of `watch(callback)`."""
class Note:
    """A note."""
class Got:
    """Got from `Made.got`."""
class Orphan:
    """Nothing makes it."""
class Bare:
    ...
class Kind:
    """A kind."""
    A: ClassVar[Kind]
class Failure(Exception):
    """A failure."""
def watch(callback: Callable[[Event], object]) -> None: ...
def got() -> Got: ...
__all__ = ["Made", "Tick", "Note", "Got", "Orphan", "Bare", "Kind", "Failure", "watch", "got"]
'''


def stub_package(where, text, util="__all__ = []\n", dask="__all__ = []\n"):
    where.mkdir(parents=True, exist_ok=True)
    (where / "__init__.pyi").write_text(textwrap.dedent(text))
    (where / "util.pyi").write_text(util)
    (where / "dask.pyi").write_text(dask)
    return where


def test_the_reference_reads_no_private_type_and_each_constructor_as_init(tmp_path):
    """What the reference reads names no private alias, protocol or base, and draws a class's
    signature from its constructor; the original stubs' private names are found."""
    original = stub_package(tmp_path / "stubs", REFERENCE_STUB)
    assert set(velqor_docs.private_annotations(original)) >= {
        "`Made.__new__` names `_Mode`", "`Made.feed` names `_Readable`"}
    velqor_docs.write_reference_stubs(original, tmp_path / "ref")
    tree = ast.parse((tmp_path / "ref" / "__init__.pyi").read_text())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    assert not [n for n in classes if n.startswith("_")]
    made = classes["Made"]
    assert [ast.unparse(b) for b in made.bases] == []
    members = {f.name: f for f in made.body if isinstance(f, ast.FunctionDef)}
    assert set(members) == {"__init__", "feed", "shared"}  # the private base's folded in
    assert ast.unparse(members["__init__"].args) == "self, size: int, mode: Literal['a', 'b']='a'"
    assert ast.unparse(members["__init__"].returns) == "None"
    assert ast.unparse(members["feed"].args.args[1].annotation) == "object"
    assert velqor_docs.private_annotations(tmp_path / "ref") == []


ELIDED_STUB = '''
    from typing import Self
    class ThingList:
        """A thing list, made as `ThingList(ticks)`: `ticks` its rows."""
        def __new__(cls, ticks: list[int] = ..., size: int = ...) -> Self: ...
    class OptionContract:
        """A contract, made as `OptionContract(symbol=..., right=..., note=...)`."""
        def __new__(cls, *, symbol: str = ..., strike: float = 0.0, right: str = ...,
                    note: str = ...) -> Self: ...
    class Other:
        """Another, made as `Other(ticks)`."""
        def __new__(cls, ticks: list[int] = ...) -> Self: ...
        def get(self, default: int = ...) -> int: ...
    class OptionContractRef:
        """A reference, made as `OptionContractRef(symbol=...)`."""
        def __new__(cls, *, symbol: str = ...) -> Self: ...
    def helper(limit: int = ..., *, step: int = 1) -> None: ...
    __all__ = ["ThingList", "OptionContract", "Other", "OptionContractRef", "helper"]
    '''


def test_the_reference_writes_an_elided_default_as_its_value_and_names_the_others(tmp_path):
    """A constructor's ellipsis default that the table knows reads as its value; any other
    ellipsis default is named, the parameter after a written one and a class whose name only
    begins with a known one's included."""
    velqor_docs.write_reference_stubs(stub_package(tmp_path / "stubs", ELIDED_STUB),
                                      tmp_path / "ref")
    tree = ast.parse((tmp_path / "ref" / "__init__.pyi").read_text())
    inits = {n.name: next(f for f in n.body if isinstance(f, ast.FunctionDef))
             for n in tree.body if isinstance(n, ast.ClassDef)}
    assert {n: ast.unparse(f.args) for n, f in inits.items()} == {
        "ThingList": "self, ticks: list[int]=(), size: int=...",
        "OptionContract": "self, *, symbol: str='', strike: float=0.0, right: str='', "
                          "note: str=...",
        "Other": "self, ticks: list[int]=...",
        "OptionContractRef": "self, *, symbol: str=...",
    }
    assert velqor_docs.unwritten_defaults(tmp_path / "ref") == [
        "`velqor.helper`'s `limit`", "`velqor.ThingList.__init__`'s `size`",
        "`velqor.OptionContract.__init__`'s `note`", "`velqor.Other.__init__`'s `ticks`",
        "`velqor.Other.get`'s `default`", "`velqor.OptionContractRef.__init__`'s `symbol`"]


def test_each_elided_default_of_the_module_is_written_as_what_it_stands_for(tmp_path):
    """Every default the built module's signatures give as the ellipsis has its value in the
    table, and that value is what the constructor makes without the argument; the reference of
    the checked-in stubs shows no `...`."""
    import velqor

    elided = {}
    for name in velqor.__all__:
        cls = getattr(velqor, name)
        if not isinstance(cls, type) or cls.__text_signature__ is None:
            continue
        for p in inspect.signature(cls).parameters.values():
            if p.default is ...:
                elided[name, p.name] = velqor_docs.elided_default(name, p.name)
    lists = {n for n in velqor.__all__ if n.endswith("TickList")}
    assert len(lists) > 20 and set(elided) == {(n, "ticks") for n in lists} | {
        ("OptionContract", "symbol"), ("OptionContract", "right"), ("OptionContractList", "ticks"),
        ("CalendarDayList", "ticks")}
    for (name, parameter), value in elided.items():
        cls = getattr(velqor, name)
        assert value is not None, (name, parameter)
        assert repr(cls(**{parameter: ast.literal_eval(value)})) == repr(cls()), (name, parameter)
    velqor_docs.write_reference_stubs(velqor_docs.STUBS.parent, tmp_path / "ref")
    assert velqor_docs.unwritten_defaults(tmp_path / "ref") == []


def test_a_class_must_say_what_it_is_and_how_to_get_one(tmp_path):
    """The class without documentation, the one whose parameter its documentation does not
    name, and those a program gets from something it does not name are refused; a class given
    to a callback, returned by a function it names, an enumeration and an exception are not."""
    text = REFERENCE_STUB.replace("`Made(size, mode)`: `size` rows", "`Made(...)`, in `mode`")
    velqor_docs.write_reference_stubs(stub_package(tmp_path / "stubs", text), tmp_path / "ref")
    assert velqor_docs.undescribed(tmp_path / "ref") == [
        "`velqor.Made` does not say what its parameters `size` are",
        "`velqor.Note` does not say how a program gets one: its documentation names none of "
        "what gives it (velqor.watch, ...)",
        "`velqor.Orphan` is made by nothing of the reference: no constructor, and nothing "
        "returns it or gives it to a callback",
        "`velqor.Bare` has no documentation of what it is",
    ]


def test_the_reference_s_classes_say_what_they_are_and_how_to_get_one(tmp_path):
    """The checked-in stubs pass the check, and they would not without the openings that
    surface.pyi gives (the module's own documentation alone: Client's is empty)."""
    velqor_docs.write_reference_stubs(velqor_docs.STUBS.parent, tmp_path / "ref")
    assert velqor_docs.undescribed(tmp_path / "ref") == []
    stub_package(tmp_path / "bare", without_docstring(velqor_docs.STUBS.read_text(), "Client"))
    velqor_docs.write_reference_stubs(tmp_path / "bare", tmp_path / "bare-ref")
    assert velqor_docs.undescribed(tmp_path / "bare-ref") == [
        "`velqor.Client` has no documentation of what it is"]


def class_signature(name, parameters):
    from docutils import nodes as dn
    from sphinx import addnodes

    desc = addnodes.desc(objtype="class")
    sig = addnodes.desc_signature(ids=[name])
    params = addnodes.desc_parameterlist()
    for p in parameters:
        param = addnodes.desc_parameter()
        param += addnodes.desc_sig_name(p, p)
        params += param
    sig += params
    desc += sig
    doc = dn.document(None, None)
    doc += desc
    return doc


@pytest.mark.parametrize("shown, missing", [
    (["credentials", "config"], []),
    ([], ["`velqor.Client` shows (), not its constructor's (credentials, config)"]),
    (["config"], ["`velqor.Client` shows (config), not its constructor's (credentials, config)"]),
])
def test_a_class_page_shows_its_constructor(shown, missing):
    wanted = {"velqor.Client": ["credentials", "config"]}
    assert velqor_docs.unshown_constructors(class_signature("velqor.Client", shown),
                                            wanted) == missing


def test_the_constructors_are_read_off_the_stubs():
    constructors = velqor_docs.constructors()
    assert constructors["velqor.Client"][:2] == ["credentials", "config"]
    assert constructors["velqor.TradeTickList"] == ["ticks"]
    assert "velqor.Config" not in constructors  # made by its presets only


class TocEnv:
    def __init__(self, includes):
        self.toctree_includes = includes
        self.found_docs = set(includes) | {d for ds in includes.values() for d in ds}


def test_the_navigation_reaches_every_reference_page_within_the_sidebar_s_depth():
    env = TocEnv({"reference/index": ["reference/dask"],
                  "reference/dask": ["reference/api/velqor/dask/index"],
                  "reference/api/velqor/dask/index": ["reference/api/velqor/dask/Source"]})
    assert velqor_docs.unreachable(env, 2) == ["reference/api/velqor/dask/Source"]
    assert velqor_docs.unreachable(env, 3) == []
    env.found_docs.add("reference/api/velqor/Lost")
    assert velqor_docs.unreachable(env, 3) == ["reference/api/velqor/Lost"]


def test_every_name_has_a_group_and_a_guide(tmp_path):
    groups, left = velqor_docs.reference_groups()
    assert left == []
    assert set(groups) == {g.page for g in velqor_docs.GROUPS}
    names = [n for ns in groups.values() for n in ns]
    assert len(names) == len(set(names))
    assert "velqor.dask.CredentialsSource" in groups["dask"]
    assert {velqor_docs.guide_of(n) for n in ("velqor.Client", "CredentialsSource",
                                             "velqor.TradeTick", "velqor.RecordingBehind")} \
        == {"guide/historical", "guide/dask", "guide/recording"}
    pages = {p.relative_to(ROOT_DIR / "docs").with_suffix("").as_posix()
             for p in (ROOT_DIR / "docs").rglob("*.md")}
    guides = {g for group in velqor_docs.GROUPS for g in group.guides} \
        | set(velqor_docs.GUIDE_OF.values())
    assert guides - pages == set()
    text = velqor_docs.STUBS.read_text().replace('__all__ = [', '__all__ = ["Stray", ', 1)
    stub_package(tmp_path / "stubs", text + "\nclass Stray:\n    ...\n",
                 (velqor_docs.STUBS.parent / "util.pyi").read_text(),
                 (velqor_docs.STUBS.parent / "dask.pyi").read_text())
    assert velqor_docs.reference_groups(tmp_path / "stubs")[1] == ["velqor.Stray"]


def test_the_limits_page_says_what_the_recorded_runs_show(tmp_path):
    """The targets the page lists as missed are those of whatever runs are recorded: a run
    recorded anew with another figure changes what it says."""
    import shutil

    results = tmp_path / "results"
    shutil.copytree(velqor_docs.BENCH_RESULTS, results)
    record = json_load(results / "cache.json")
    record["result"]["network_over_warm"] = 3.25
    record["taken"] = "2030-01-01 00:00 UTC"
    (results / "cache.json").write_text(json_dumps(record))
    said = velqor_docs.targets_markdown(results)
    assert "network_over_warm" not in said  # the bar's label, not its path
    assert "the fake sending pre-encoded chunks 3.25, against at least 10." in said
    assert "`cache`, taken 2030-01-01 00:00 UTC" in said
    record["result"]["network_over_warm"] = 12.5
    (results / "cache.json").write_text(json_dumps(record))
    assert "the fake sending pre-encoded chunks" not in velqor_docs.targets_markdown(results)


def json_load(path):
    import json
    return json.loads(path.read_text())


def json_dumps(value):
    import json
    return json.dumps(value)
