#!/usr/bin/env python3
"""Checks that asio's TLS code calls the TLS library only through the fenced forms.

core/grpc/asio_ssl_impl.cpp compiles asio's TLS code with a macro for each row of its table
(core/grpc/asio_ssl_calls.txt) that routes that function of the TLS library through a fenced form
of it, `velqor_fenced_tls<&F>::call`, never inlined. A function missing from the table is still
called directly, and nothing in the compiler says so. This check reads the object itself: every
relocation against a function or object that the TLS library defines must lie inside one of the
fenced forms, and every row must be a function of the TLS library that some fenced form calls
(a row that nothing calls any more is dropped, so that the table says what the code does).

Usage: check_tls_calls.py OBJECT --table TABLE --tls-libraries LIBRARY... Prints one line per
problem, naming the symbol and the calling function, and exits 1 when there is any. A library
is a shared object (its dynamic symbols) or a static archive (its symbol index).
"""

from __future__ import annotations

import argparse
import shutil
import struct
import subprocess
import sys
from pathlib import Path

FENCED_FORM = "_ZN17velqor_fenced_tls"  # velqor_fenced_tls<...>::call and its clones

SHT_SYMTAB, SHT_RELA, SHT_DYNSYM = 2, 4, 11
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
STT_FUNC = 2
SHN_UNDEF = 0


class Elf:
    """The sections, symbols and relocations of a 64-bit little-endian ELF file."""

    def __init__(self, path: Path):
        self.path = path
        self.data = path.read_bytes()
        if self.data[:4] != b"\x7fELF" or self.data[4] != 2 or self.data[5] != 1:
            raise ValueError(f"{path}: not a 64-bit little-endian ELF file")
        shoff, = struct.unpack_from("<Q", self.data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", self.data, 0x3A)
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", self.data, shoff + i * shentsize)
                         for i in range(shnum)]
        self.names = [self.string(shstrndx, s[0]) for s in self.sections]

    def string(self, table: int, offset: int) -> str:
        start = self.sections[table][4] + offset
        return self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")

    def symbols(self, index: int) -> list[tuple[str, int, int, int, int]]:
        """(name, type, section, value, size) of each entry of a symbol table."""
        _, _, _, _, offset, size, link, _, _, _ = self.sections[index]
        out = []
        for at in range(offset, offset + size, 24):
            name, info, _, shndx, value, sym_size = struct.unpack_from("<IBBHQQ", self.data, at)
            out.append((self.string(link, name), info & 0xF, shndx, value, sym_size))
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
    elf = Elf(path)
    return {name for t in elf.tables(SHT_DYNSYM)
            for name, _, shndx, _, _ in elf.symbols(t) if shndx != SHN_UNDEF and name}


def demangled(names: list[str]) -> dict[str, str]:
    tool = shutil.which("c++filt")
    if not names or tool is None:
        return {n: n for n in names}
    out = subprocess.run([tool], input="\n".join(names) + "\n", capture_output=True, text=True)
    lines = out.stdout.splitlines()
    return dict(zip(names, lines)) if len(lines) == len(names) else {n: n for n in names}


def table_rows(path: Path) -> list[str]:
    rows = []
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            rows.append(line)
    return rows


def check(obj: Path, table: Path, libraries: list[Path]) -> list[str]:
    tls = set().union(*(defined_symbols(lib) for lib in libraries))
    rows = table_rows(table)
    elf = Elf(obj)
    symtab = elf.tables(SHT_SYMTAB)
    if len(symtab) != 1:
        return [f"{obj}: no symbol table"]
    symbols = elf.symbols(symtab[0])
    functions: dict[int, list[tuple[int, int, str]]] = {}
    for name, kind, shndx, value, size in symbols:
        if kind == STT_FUNC and shndx != SHN_UNDEF:
            functions.setdefault(shndx, []).append((value, size, name))

    def caller(section: int, offset: int) -> str:
        """The function whose code refers to the symbol there, or the place of a reference
        outside any function (a pointer to it kept in data, say)."""
        if elf.sections[section][2] & SHF_EXECINSTR:
            for value, size, name in functions.get(section, []):
                if value <= offset < value + size:
                    return name
        return f"{elf.names[section]}+{offset:#x}"

    outside: list[tuple[str, str]] = []  # (symbol, caller)
    fenced: set[str] = set()
    for rela in elf.tables(SHT_RELA):
        _, _, _, _, offset, size, _, target, _, _ = elf.sections[rela]
        if not elf.sections[target][2] & SHF_ALLOC:
            continue  # debugging information: never run
        for at in range(offset, offset + size, 24):
            where, info, _ = struct.unpack_from("<QQq", elf.data, at)
            name, _, shndx, _, _ = symbols[info >> 32]
            if shndx != SHN_UNDEF or name not in tls:
                continue
            by = caller(target, where)
            if by.startswith(FENCED_FORM):
                fenced.add(name)
            else:
                outside.append((name, by))

    problems = []
    names = demangled(sorted({by for _, by in outside}))
    listed = set(rows)
    for name, by in sorted(set(outside)):
        if name in listed:
            hint = "its row's macro did not reach the call (a header of the TLS library "
            hint += "included after the macros?)"
        else:
            hint = f"add a row for it to {table.name}"
        problems.append(f"{obj.name}: {names[by]} calls {name} outside the fenced forms: {hint}")
    for row in rows:
        if row not in tls:
            problems.append(f"{table.name}: row {row} is no function of the TLS library")
        elif row not in fenced:
            problems.append(f"{table.name}: row {row}: asio's TLS code never calls it; drop it")
    if not fenced and not outside:
        problems.append(f"{obj.name}: no call into the TLS library at all: not asio's TLS code?")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("object", type=Path)
    parser.add_argument("--table", type=Path, required=True)
    parser.add_argument("--tls-libraries", type=Path, nargs="+", required=True)
    args = parser.parse_args()
    try:
        problems = check(args.object, args.table, args.tls_libraries)
    except (OSError, ValueError, struct.error) as e:
        problems = [f"cannot read: {e}"]
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
