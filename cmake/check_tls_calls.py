#!/usr/bin/env python3
"""Checks that the library's code calls the TLS library only through the fenced forms
(core/util/fenced_tls.hpp tells how the forms, their tables and this check work together).

A function missing from its table, a file that does not include the macros, or a function's
address handed on, still reaches the TLS library directly, and nothing in the compiler says so.
This check reads the objects themselves: in every object of the library's code, every relocation
against a function or object that the TLS library defines must lie inside one of the fenced
forms, unless the table of allowed exceptions (the fence's own calls) names that object and that
function. And the tables say what the code does: every row of a table of forms must be a
function of the TLS library that one of its forms calls, and every row of the exceptions whose
call is said to be made must name a call that the object still makes outside the forms. Each
problem is told with what to do about it.

An object is named by the source it is made from, as CMake lays objects out
(DIR/CMakeFiles/TARGET.dir/SOURCE.o is DIR/SOURCE); the exceptions and the forms name sources
that way.

Usage: check_tls_calls.py (--objects OBJECT... | --objects-from FILE)
       --form NAME TABLE INCLUDE [SOURCE...]... --exceptions FILE --tls-libraries LIBRARY...
A form's NAME is its class template's qualified name with its first argument, the tag
(velqor::FencedTls<velqor::LibraryTlsCalls>); INCLUDE is what a source includes to have the
macros of its TABLE, and its SOURCEs the only sources that table is for. One form names no
source: its table is for every source that no other names. Prints one line per problem, naming
the symbol, the calling function and the object, and exits 1 when there is any. A library is a
shared object (its dynamic symbols) or a static archive (its symbol index).
"""

from __future__ import annotations

import argparse
import mmap
import shutil
import struct
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

SHT_SYMTAB, SHT_RELA, SHT_DYNSYM, SHT_SYMTAB_SHNDX = 2, 4, 11, 18
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
STT_FUNC = 2
SHN_UNDEF, SHN_XINDEX = 0, 0xFFFF
# An exception's call is made now, or one the fence is about to make (allowed either way).
MADE, COMING = "made", "coming"
# The relocations that make a call (a jump, at a tail call), by the machine (e_machine); any other
# reference takes the function's address. On a machine not listed, a reference from code is a
# call. x86-64: PLT32, GOTPCRELX (a call through the GOT); AArch64: JUMP26, CALL26.
CALL_RELOCATIONS = {62: {4, 41}, 183: {282, 283}}


class Elf:
    """The sections, symbols and relocations of a 64-bit little-endian ELF file."""

    def __init__(self, path: Path, data: bytes | mmap.mmap):
        self.path = path
        self.data = data
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError(f"{path}: not a 64-bit little-endian ELF file")
        self.machine, = struct.unpack_from("<H", data, 0x12)
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        first = struct.unpack_from("<IIQQQQIIQQ", data, shoff)
        # An object of more sections than the header's fields hold (an unoptimised build of a
        # large file) keeps their count and the names' section in the first section's entry.
        if shnum == 0:
            shnum = first[5]
        if shstrndx == SHN_XINDEX:
            shstrndx = first[6]
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                         for i in range(shnum)]
        self.names = [self.string(shstrndx, s[0]) for s in self.sections]

    def string(self, table: int, offset: int) -> str:
        start = self.sections[table][4] + offset
        return self.data[start:self.data.find(b"\0", start)].decode("ascii", "replace")

    def raw_symbols(self, index: int) -> list[tuple[int, int, int, int, int, int]]:
        """(name offset, info, other, section, value, size) of each entry of a symbol table."""
        _, _, _, _, offset, size, _, _, _, _ = self.sections[index]
        out = list(struct.iter_unpack("<IBBHQQ", self.data[offset:offset + size]))
        # The section of a symbol past the header's range is in the table's index of sections.
        extended = [s for s in self.sections if s[1] == SHT_SYMTAB_SHNDX and s[6] == index]
        if extended:
            at = extended[0][4]
            for i, (name, info, other, shndx, value, sym_size) in enumerate(out):
                if shndx == SHN_XINDEX:
                    real, = struct.unpack_from("<I", self.data, at + 4 * i)
                    out[i] = (name, info, other, real, value, sym_size)
        return out

    def tables(self, kind: int) -> list[int]:
        return [i for i, s in enumerate(self.sections) if s[1] == kind]


def defined_symbols(path: Path) -> set[str]:
    data = path.read_bytes()
    if data.startswith(b"!<arch>\n"):
        # The first member of a static archive is its index of the symbols it defines.
        size = int(data[56:66].decode().strip())
        index = data[68:68 + size]
        count, = struct.unpack_from(">I", index, 0)
        names = index[4 + 4 * count:].split(b"\0")[:count]
        return {n.decode("ascii", "replace") for n in names}
    elf = Elf(path, data)
    out = set()
    for t in elf.tables(SHT_DYNSYM):
        for name, _, _, shndx, _, _ in elf.raw_symbols(t):
            if shndx != SHN_UNDEF and name:
                out.add(elf.string(elf.sections[t][6], name))
    return out


def demangled(names: list[str]) -> dict[str, str]:
    tool = shutil.which("c++filt")
    if not names or tool is None:
        return {n: n for n in names}
    out = subprocess.run([tool], input="\n".join(names) + "\n", capture_output=True, text=True)
    lines = out.stdout.splitlines()
    return dict(zip(names, lines)) if len(lines) == len(names) else {n: n for n in names}


def source_of(obj: Path) -> str:
    """The source an object is made from, as CMake names its objects; else the object's path."""
    parts = obj.parts
    for i in range(1, len(parts) - 2):
        if parts[i] == "CMakeFiles" and parts[i + 1].endswith(".dir") and obj.suffix == ".o":
            return "/".join((parts[i - 1],) + parts[i + 2:])[:-len(".o")]
    return str(obj)


def mangled_prefix(name: str) -> str:
    """The start of the mangled name of every member of the specializations of a class template
    whose first argument is a tag: a::T<a::Tag> -> _ZN1a1TINS_3TagE (the tag's scope, where it
    shares the template's namespaces, is a substitution of theirs)."""
    template, _, tag = name.partition("<")
    scope = template.split("::")
    out = "_ZN" + "".join(f"{len(p)}{p}" for p in scope) + "I"
    if not tag:
        return out
    parts = tag.removesuffix(">").split("::")
    shared = 0
    while shared < min(len(parts), len(scope)) - 1 and parts[shared] == scope[shared]:
        shared += 1
    rest = "".join(f"{len(p)}{p}" for p in parts[shared:])
    if shared:
        return out + "N" + ("S_" if shared == 1 else f"S{shared - 2}_") + rest + "E"
    return out + (f"N{rest}E" if len(parts) > 1 else rest)


def table_rows(path: Path) -> list[str]:
    rows = []
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            rows.append(line)
    return rows


@dataclass
class Allowed:
    source: str
    symbol: str
    state: str
    reason: str
    seen: bool = False


def allowed_rows(path: Path) -> tuple[list[Allowed], list[str]]:
    rows, problems = [], []
    for row in table_rows(path):
        parts = row.split(None, 3)
        if len(parts) < 4 or parts[2] not in (MADE, COMING):
            problems.append(f"{path.name}: row '{row}': want SOURCE FUNCTION {MADE}|{COMING} WHY")
            continue
        rows.append(Allowed(*parts))
    return rows, problems


@dataclass
class Forms:
    name: str  # the template with its tag: velqor::FencedTls<velqor::LibraryTlsCalls>
    table: Path
    include: str  # what a source includes to have the table's macros
    sources: list[str]  # the only sources the table is for; none: every other
    rows: list[str]
    prefix: str = ""
    called: set[str] = field(default_factory=set)  # the functions its forms call

    def pointer(self, function: str) -> str:
        """What a source hands on instead of the function's own address."""
        return f"&{self.name.removesuffix('>')}, &::{function}>::call"


@dataclass
class Outside:
    source: str
    symbol: str
    caller: str  # mangled, or the place of a reference outside any function
    address: bool  # the function's address taken, rather than a call made
    forms_used: frozenset[str]  # the forms the object calls through, by name


def scan(obj: Path, tls: set[str], forms: list[Forms], outside: list[Outside]) -> None:
    """Adds the object's calls into the TLS library to the forms' and to `outside`."""
    with open(obj, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        elf = Elf(obj, data)
        symtab = elf.tables(SHT_SYMTAB)
        if len(symtab) != 1:
            raise ValueError(f"{obj}: no symbol table")
        strtab = elf.sections[symtab[0]][6]
        raw = elf.raw_symbols(symtab[0])
        # Most objects refer to nothing of the TLS library: only undefined names are read first.
        targets = {i: name for i, (at, _, _, shndx, _, _) in enumerate(raw)
                   if shndx == SHN_UNDEF and at and (name := elf.string(strtab, at)) in tls}
        if not targets:
            return
        functions: dict[int, list[tuple[int, int, int]]] = {}
        for i, (_, info, _, shndx, value, size) in enumerate(raw):
            if info & 0xF == STT_FUNC and shndx != SHN_UNDEF:
                functions.setdefault(shndx, []).append((value, size, i))

        def caller(section: int, offset: int) -> str | None:
            """The function whose code refers to the symbol there; None outside any function (a
            pointer to it kept in data, say)."""
            if elf.sections[section][2] & SHF_EXECINSTR:
                for value, size, i in functions.get(section, []):
                    if value <= offset < value + size:
                        return elf.string(strtab, raw[i][0])
            return None

        calls = CALL_RELOCATIONS.get(elf.machine)
        found: list[tuple[str, str, bool]] = []
        used: set[str] = set()
        for rela in elf.tables(SHT_RELA):
            _, _, _, _, offset, size, _, target, _, _ = elf.sections[rela]
            if not elf.sections[target][2] & SHF_ALLOC:
                continue  # debugging information: never run
            for where, info, _ in struct.iter_unpack("<QQq", data[offset:offset + size]):
                name = targets.get(info >> 32)
                if name is None:
                    continue
                by = caller(target, where)
                form = next((fm for fm in forms if by and by.startswith(fm.prefix)), None)
                if form is not None:
                    form.called.add(name)
                    used.add(form.name)
                elif by is None:
                    found.append((name, f"{elf.names[target]}+{where:#x}", True))
                else:
                    found.append((name, by, calls is not None and info & 0xFFFFFFFF not in calls))
        source = source_of(obj)
        outside.extend(Outside(source, name, by, address, frozenset(used))
                       for name, by, address in found)


def advice(o: Outside, fm: Forms) -> str:
    """What to do about a reference outside the forms of the table its source is for. A pointer
    handed on may have become a call where the compiler saw where it goes (a deleter, inlined)."""
    pointer = f"hand on its form's instead, {fm.pointer(o.symbol)}"
    if o.address:
        return f"its address is taken: {pointer}"
    if o.symbol in fm.rows:
        fix = (f"its row's macro ({fm.table.name}) did not reach it: call it by its name alone, "
               f"not in parentheses, after the include of {fm.include}")
    elif fm.name in o.forms_used:
        fix = f"add a row for it to {fm.table.name}"
    else:
        fix = f"add a row for it to {fm.table.name}, and call it after the include of {fm.include}"
    return f"{fix}; where its address is handed on (a deleter, a callback), {pointer}"


def check(objects: list[Path], forms: list[Forms], exceptions: Path,
          libraries: list[Path]) -> list[str]:
    tls = set().union(*(defined_symbols(lib) for lib in libraries))
    allowed, problems = allowed_rows(exceptions)
    if not objects:
        return problems + ["no objects to check"]
    for fm in forms:
        fm.prefix = mangled_prefix(fm.name)
    outside: list[Outside] = []
    for obj in objects:
        scan(obj, tls, forms, outside)

    refused: list[Outside] = []
    for o in outside:
        rows = [e for e in allowed if e.source == o.source and e.symbol == o.symbol]
        for e in rows:
            e.seen = True
        if not rows:
            refused.append(o)

    def table_for(source: str) -> Forms:
        return next((fm for fm in forms if source in fm.sources),
                    next(fm for fm in forms if not fm.sources))

    names = demangled(sorted({o.caller for o in refused}))
    shown = set()
    # A row whose calls are all made around its forms is still needed: fixing the calls is what to
    # do, not dropping the row.
    needed = set()
    for o in sorted(refused, key=lambda o: (o.source, o.symbol, o.caller)):
        fm = table_for(o.source)
        needed.add((fm.name, o.symbol))
        if (o.source, o.symbol, o.caller) in shown:
            continue  # the same call in another object made from that source
        shown.add((o.source, o.symbol, o.caller))
        problems.append(f"{o.source}: {names[o.caller]} calls {o.symbol} outside the fenced "
                        f"forms: {advice(o, fm)}")
    for fm in forms:
        for row in fm.rows:
            if row not in tls:
                problems.append(f"{fm.table.name}: row {row} is no function of the TLS library: "
                                "correct its name, or drop it")
            elif row not in fm.called and (fm.name, row) not in needed:
                problems.append(f"{fm.table.name}: row {row}: no {fm.name} form calls it; "
                                "drop it")
    for e in allowed:
        if e.symbol not in tls:
            problems.append(f"{exceptions.name}: row {e.source} {e.symbol}: no function of the "
                            "TLS library: correct its name, or drop the row")
        elif e.state == MADE and not e.seen:
            problems.append(f"{exceptions.name}: row {e.source} {e.symbol}: that object no "
                            "longer calls it outside the fenced forms; drop the row")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser()
    objects = parser.add_mutually_exclusive_group(required=True)
    objects.add_argument("--objects", type=Path, nargs="+")
    objects.add_argument("--objects-from", type=Path)
    parser.add_argument("--form", nargs="+", action="append", required=True,
                        metavar="NAME TABLE INCLUDE [SOURCE]")
    parser.add_argument("--exceptions", type=Path, required=True)
    parser.add_argument("--tls-libraries", type=Path, nargs="+", required=True)
    args = parser.parse_args()
    try:
        if args.objects_from is not None:
            args.objects = [Path(p) for p in
                            args.objects_from.read_text(encoding="utf-8").split("\n") if p]
        forms = []
        for name, table, include, *sources in (s for s in args.form if len(s) >= 3):
            forms.append(Forms(name, Path(table), include, sources, table_rows(Path(table))))
        if len(forms) != len(args.form) or sum(not fm.sources for fm in forms) != 1:
            parser.error("each --form wants NAME TABLE INCLUDE [SOURCE...], and one names none")
        problems = check(args.objects, forms, args.exceptions, args.tls_libraries)
    except (OSError, ValueError, struct.error) as e:
        problems = [f"cannot read: {e}"]
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
