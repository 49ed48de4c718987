"""What the documentation's strict build holds the site to (docs/_ext/velqor_docs.py, whose
checks fail it): the API reference documents every public name of the type information, the
settings' list gives every setting of Config with its default and range, and the developers'
diagrams draw every layer and thread of DESIGN.md. A name these checks leave out is one the site
may drop unnoticed."""

import re
import sys
import textwrap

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
