#!/usr/bin/env python3
"""Checks the #include graph of the core and of the binding against their layer table.

Every header of the core is reachable from every target (all include "core/..." from the
repository root), so the compiler alone cannot refuse an include of a higher layer. This check
can: core/CMakeLists.txt writes the table of layers (the directories of each layer, the layers
it links, whether it may use asio) and the build runs this script before it compiles anything.
The folders of the binding (python/src) have rows of their own in the same table; their files
include each other from the folder the row names as its include root ("binding/ref.hpp").

A file may include the headers of its own layer and of the layers its layer links, directly or
through them. A layer's row may name folders of its own that lie below the rest of it, low to
high ("subfolders"): a file in one of them includes, of its own layer, only the files of its
folder and of the folders named before it. A file of a layer that does not use asio (and a
consumer declared asio-free) must not reach an asio header through any chain of our headers. Every file under core/ belongs
to exactly one layer; so does every file under the directories of a row outside core/, which
belongs to the row of its nearest directory.

Usage: check_layers.py TABLE.json [--stamp FILE]. Prints one line per violation and exits 1 when
there is any.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc", ".hxx", ".inc")


@dataclass
class Layer:
    name: str
    dirs: list[str]
    deps: list[str]
    asio: bool
    include_root: str | None = None  # where its own includes resolve besides the repository root
    subfolders: list[str] = field(default_factory=list)  # below the rest of the layer, low to high
    reach: set[str] = field(default_factory=set)  # itself and everything it links


@dataclass
class Consumer:
    name: str
    files: list[str]
    deps: list[str]
    asio: bool


class Graph:
    """Our headers and the includes of each file, read once."""

    def __init__(self, root: Path, include_roots=lambda rel: ()):
        self.root = root
        self.include_roots = include_roots  # of a file: the directories it includes from
        self._includes: dict[str, list[tuple[int, str, str]]] = {}
        self._reaches_asio: dict[str, list[str] | None] = {}

    def includes(self, rel: str) -> list[tuple[int, str, str]]:
        """(line, kind, resolved-or-raw) of each include: kind "ours" with a path relative to
        the root, "system" with the raw name."""
        if rel in self._includes:
            return self._includes[rel]
        out: list[tuple[int, str, str]] = []
        path = self.root / rel
        try:
            text = path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            text = ""
        for n, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            delim, name = m.groups()
            resolved = self.resolve(rel, name) if delim == '"' else None
            if resolved is None and delim == "<":
                # Angle includes of our own tree are resolved the same way as quoted ones.
                resolved = self.resolve(rel, name, beside=False)
            if resolved is not None:
                out.append((n, "ours", resolved))
            else:
                out.append((n, "system", name))
        self._includes[rel] = out
        return out

    def resolve(self, rel: str, name: str, beside: bool = True) -> str | None:
        candidates = []
        if beside:
            candidates.append(os.path.normpath(os.path.join(os.path.dirname(rel), name)))
        for d in self.include_roots(rel):
            candidates.append(os.path.normpath(os.path.join(d, name)))
        candidates.append(os.path.normpath(name))
        for c in candidates:
            if not c.startswith("..") and (self.root / c).is_file():
                return c.replace(os.sep, "/")
        return None

    def asio_chain(self, rel: str) -> list[str] | None:
        """The chain of our headers through which `rel` reaches an asio header, or None."""
        if rel in self._reaches_asio:
            return self._reaches_asio[rel]
        self._reaches_asio[rel] = None  # cycles are guarded by #pragma once; treat as clean
        chain = None
        for _, kind, name in self.includes(rel):
            if kind == "system" and (name.startswith("asio/") or name == "asio.hpp"):
                chain = [f"<{name}>"]
                break
            if kind == "ours":
                sub = self.asio_chain(name)
                if sub is not None:
                    chain = [name] + sub
                    break
        self._reaches_asio[rel] = chain
        return chain


def load(table_path: Path) -> tuple[Path, list[Layer], list[Consumer]]:
    table = json.loads(table_path.read_text(encoding="utf-8"))
    root = Path(table["root"])
    layers = [Layer(l["name"], l["dirs"], l["deps"], l["asio"], l.get("include_root"),
                    l.get("subfolders", []))
              for l in table["layers"]]
    consumers = [Consumer(c["name"], c["files"], c["deps"], c["asio"])
                 for c in table.get("consumers", [])]
    return root, layers, consumers


def check(root: Path, layers: list[Layer], consumers: list[Consumer]) -> list[str]:
    problems: list[str] = []
    by_name = {l.name: l for l in layers}

    # The links form the order: a layer links only layers declared before it.
    seen: set[str] = set()
    for l in layers:
        for d in l.deps:
            if d not in by_name:
                problems.append(f"layer {l.name} links {d}, which is no layer")
            elif d not in seen:
                problems.append(f"layer {l.name} links {d}, which is not below it")
        seen.add(l.name)
        l.reach = {l.name}
        for d in l.deps:
            if d in by_name:
                l.reach |= by_name[d].reach

    # Longest directory first, so core/dravoq/decode wins over core/dravoq.
    owners = sorted(((d.rstrip("/"), l) for l in layers for d in l.dirs),
                    key=lambda x: len(x[0]), reverse=True)

    def owner(rel: str) -> Layer | None:
        for d, l in owners:
            if rel == d or rel.startswith(d + "/"):
                return l
        return None

    for l in layers:
        for sub in l.subfolders:
            if owner(sub + "/") is not l or not (root / sub).is_dir():
                problems.append(f"layer {l.name} names {sub} among its sub-folders, which is no "
                                "folder of its own")

    def rank(l: Layer, rel: str) -> int:
        """The place of a file of `l` in its folder order: the sub-folder's, or after them."""
        for i, sub in enumerate(l.subfolders):
            if rel.startswith(sub.rstrip("/") + "/"):
                return i
        return len(l.subfolders)

    def include_roots(rel: str) -> tuple[str, ...]:
        l = owner(rel)
        return (l.include_root,) if l is not None and l.include_root else ()

    graph = Graph(root, include_roots)

    def check_file(rel: str, who: str, reach: set[str], asio: bool, is_core: bool,
                   layer: Layer | None = None) -> None:
        for n, kind, name in graph.includes(rel):
            if kind == "system":
                if not asio and (name.startswith("asio/") or name == "asio.hpp"):
                    problems.append(f"{rel}:{n}: {who} does not use asio but includes <{name}>")
                continue
            target = owner(name)
            if target is None:
                if is_core and not name.startswith("core/"):
                    problems.append(f"{rel}:{n}: {who} includes {name}, which is outside core/")
                continue
            if target.name not in reach:
                links = ", ".join(sorted(reach - {who})) or "nothing"
                problems.append(
                    f"{rel}:{n}: {who} includes {name} of layer {target.name}, which it does "
                    f"not link (it links: {links})")
            elif target is layer and rank(layer, name) > rank(layer, rel):
                order = ", ".join(layer.subfolders)
                problems.append(
                    f"{rel}:{n}: {who} includes {name}, which is above "
                    f"{layer.subfolders[rank(layer, rel)]} in the layer's folder order ({order}, "
                    "then the rest of the layer)")
            elif not asio:
                chain = graph.asio_chain(name)
                if chain is not None:
                    problems.append(f"{rel}:{n}: {who} does not use asio but reaches it through "
                                    + " -> ".join([name] + chain))

    # Every file of core/ and of the directories of the rows outside it.
    tops = {"core"} | {d.rstrip("/") for l in layers for d in l.dirs
                       if not (d + "/").startswith("core/")}
    sources: set[str] = set()
    for top in tops:
        for dirpath, _, files in os.walk(root / top):
            for f in files:
                if f.endswith(SOURCE_SUFFIXES):
                    rel = os.path.relpath(os.path.join(dirpath, f), root)
                    sources.add(rel.replace(os.sep, "/"))
    for rel in sorted(sources):
        l = owner(rel)
        if l is None:
            problems.append(f"{rel}: belongs to no layer of the table in core/CMakeLists.txt")
            continue
        check_file(rel, l.name, l.reach, l.asio, rel.startswith("core/"), l)

    for c in consumers:
        reach: set[str] = set()
        for d in c.deps:
            if d in by_name:
                reach |= by_name[d].reach
            else:
                problems.append(f"{c.name} links {d}, which is no layer")
        for f in c.files:
            rel = os.path.relpath(f, root).replace(os.sep, "/") if os.path.isabs(f) else f
            check_file(rel, c.name, reach, c.asio, False)
    return problems


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("table", type=Path)
    p.add_argument("--stamp", type=Path)
    args = p.parse_args(argv)
    root, layers, consumers = load(args.table)
    problems = check(root, layers, consumers)
    for line in problems:
        print(line, file=sys.stderr)
    if problems:
        print(f"layer check: {len(problems)} include(s) break the layer order "
              "(core/CMakeLists.txt and python/CMakeLists.txt list the layers, what each links "
              "and the order of their folders)", file=sys.stderr)
        return 1
    if args.stamp:
        args.stamp.parent.mkdir(parents=True, exist_ok=True)
        args.stamp.write_text("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
