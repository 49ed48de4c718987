"""What the command line knows of the endpoints and the closed sets of texts: read from the type
information installed beside the module (velqor-stubs), which the build writes from the endpoint
table, so that the commands, their parameters, their types and their help are the methods' own and
nothing is listed twice (DESIGN.md, "The command line and notebooks"). It imports nothing of the
extension: the documentation's reference of the commands is built from the same facts without a
build of the module."""

from __future__ import annotations

import ast
import os
import re
from dataclasses import dataclass
from functools import cache

# Where the stub package lies: beside the folder of this package (velqor-modules), in the wheel,
# the build tree and the checkout.
STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "velqor-stubs", "__init__.pyi")


@dataclass(frozen=True)
class Param:
    """A parameter of an endpoint's method, as the command line takes it."""

    name: str
    kind: str  # text, date, time, symbols, int, float, bool or choice
    choices: tuple[str, ...]  # the texts a `choice` takes (the parsers take other letter cases)
    required: bool
    annotation: str  # as the type information writes it

    @property
    def option(self) -> str:
        return "--" + self.name.replace("_", "-")


@dataclass(frozen=True)
class Endpoint:
    name: str
    returns: str  # the method's result, as the type information writes it
    builder: str  # the builder class of `<name>_builder`
    streams: bool  # whether the builder runs a chunk stream (its to_parquet)
    params: tuple[Param, ...]
    doc: str

    @property
    def required(self) -> tuple[Param, ...]:
        return tuple(p for p in self.params if p.required)

    @property
    def optional(self) -> tuple[Param, ...]:
        return tuple(p for p in self.params if not p.required)

    @property
    def summary(self) -> str:
        return self.doc.split("\n", 1)[0].strip()


class StubsMissing(RuntimeError):
    pass


@cache
def _text(path: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        raise StubsMissing(f"velqor's type information is not installed beside the module "
                           f"({path}: {e.strerror}); reinstall velqor") from e


def _block(text: str, name: str) -> ast.ClassDef:
    """The class `name` of the stub, parsed alone (the whole file takes several times longer)."""
    m = re.search(rf"^class {name}\b.*?(?=^\S)", text, re.M | re.S)
    if m is None:
        raise StubsMissing(f"velqor's type information has no class {name}; reinstall velqor")
    return ast.parse(m.group(0)).body[0]


def _literal(node: ast.expr) -> tuple[str, ...] | None:
    """The texts of the first Literal[...] of an annotation, else None."""
    for sub in ast.walk(node):
        if isinstance(sub, ast.Subscript) and ast.unparse(sub.value) == "Literal":
            elements = sub.slice.elts if isinstance(sub.slice, ast.Tuple) else [sub.slice]
            return tuple(e.value for e in elements if isinstance(e, ast.Constant))
    return None


def _kind(node: ast.expr, aliases: dict[str, tuple[str, ...]]) -> tuple[str, tuple[str, ...]]:
    """What a parameter's annotation says it takes, in the command line's words."""
    choices = _literal(node)
    if choices is None:
        named = [aliases[n.id] for n in ast.walk(node)
                 if isinstance(n, ast.Name) and n.id in aliases]
        choices = named[0] if named else None
    if choices is not None:
        return "choice", choices
    text = ast.unparse(node)
    for needle, kind in (("Sequence[str]", "symbols"), ("datetime.date", "date"),
                         ("datetime.time", "time"), ("bool", "bool"), ("float", "float"),
                         ("int", "int")):
        if re.search(rf"(?<![\w.]){re.escape(needle)}(?![\w\[])", text):
            return kind, ()
    return "text", ()


@cache
def closed_texts(path: str = STUB) -> dict[str, tuple[str, ...]]:
    """The module's closed sets of texts, by the alias that names each (`_FlatFileFormat`, ...)."""
    found = {}
    for m in re.finditer(r"^(_\w+): TypeAlias = (Literal\[.*\])$", _text(path), re.M):
        found[m.group(1)] = _literal(ast.parse(m.group(2), mode="eval").body)
    return found


@cache
def subscriptions(path: str = STUB) -> tuple[tuple[str, ...], tuple[str, ...], tuple[str, ...]]:
    """What the feed subscribes to: the contracts' makers (Contract's static methods), the
    subscriptions a contract makes (its methods that return a Subscription) and the full streams
    of a security type (SecType's)."""
    text = _text(path)

    def made(cls, static):
        return tuple(f.name for f in _block(text, cls).body if isinstance(f, ast.FunctionDef)
                     and not f.name.startswith("_")
                     and any(ast.unparse(d) == "staticmethod" for d in f.decorator_list) == static
                     and ast.unparse(f.returns) == ("Contract" if static else "Subscription"))

    return made("Contract", True), made("Contract", False), made("SecType", False)


@cache
def endpoints(path: str = STUB) -> dict[str, Endpoint]:
    """Every endpoint, by its method's name, in the order of the endpoint table."""
    text = _text(path)
    aliases = closed_texts(path)
    view = _block(text, "MarketDataView")
    methods = {f.name: f for f in view.body if isinstance(f, ast.FunctionDef)}
    builders = {m.group(1): "def to_parquet" in m.group(2) for m in re.finditer(
        r"^class (\w+Builder)\b.*?:\n(.*?)(?=^\S)", text, re.M | re.S)}
    found = {}
    for name, f in methods.items():
        builder = methods.get(name + "_builder")
        if builder is None:
            continue
        args = f.args
        defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
        params = []
        for a, default in list(zip(args.args, defaults))[1:] + list(
                zip(args.kwonlyargs, args.kw_defaults)):
            if a.arg == "progress":
                continue
            kind, choices = _kind(a.annotation, aliases)
            params.append(Param(a.arg, kind, choices, default is None and a in args.args,
                                ast.unparse(a.annotation)))
        doc = ast.get_docstring(f, clean=True) or ""
        builder_class = ast.unparse(builder.returns)
        found[name] = Endpoint(name, ast.unparse(f.returns), builder_class,
                               builders.get(builder_class, False), tuple(params), doc)
    return found


@cache
def row_history(path: str = STUB) -> tuple[str, ...]:
    """The row-history endpoints (those velqor.dask writes and velqor.Cache keeps): a builder with
    a chunk stream, a symbol first and a day or a range of days."""
    return tuple(name for name, e in endpoints(path).items() if e.streams and e.params
                 and e.params[0].name == "symbol"
                 and any(p.name in ("date", "start_date") for p in e.params))
