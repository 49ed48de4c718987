"""The key of a pull (its endpoint, its other arguments as the request's key() gives them, its
symbol) and its place in the folder, an injective function of the key."""

from __future__ import annotations

import hashlib
from dataclasses import dataclass
from typing import Any
from urllib.parse import quote

from .days import _DATE_PARAMS

# The longest name a file system takes (NAME_MAX of Linux's, macOS's and Windows' file systems,
# in bytes): a value whose place fits in it is kept whole, so that the readers of the trees read
# it back as it is (its letters of the rare case and its other characters take three bytes each
# escaped: a 24-character Japanese symbol's place is 216 bytes).
_NAME_MAX = 255
# A place longer than a name holds is cut to this many bytes and ended with "~" and a digest of
# the whole value ("~" is escaped in every value, so a cut name is no value's).
_LONGEST_COMPONENT = 200
# The rule of the places (`_place`, `_Key.folder`): the index's layout carries it, so that an
# index of files placed by another rule is another release's.
PLACES = ("places: letters of one case, the other's escaped; whole where the name takes them, "
          "else cut at a character, digest of all; a null's name begun escaped")
# The partition values a reader takes for a null before it decodes them (DuckDB before 2.0 reads
# NULL in any case so, and every hive reader its default partition's name): such a place has its
# first character escaped, which the readers decode back to the value. (pyarrow and polars take
# the default partition's name for a null after decoding too, which no place can help.)
_NULL_NAMES = ("null", "__hive_default_partition__")


def _quoted(text: str, also: str) -> str:
    """`text` with "%" and the characters of `also` percent-encoded (their UTF-8 bytes), as a
    reader of the key undoes it."""
    if "%" not in text and not any(c in text for c in also):
        return text
    return "".join(c if c != "%" and c not in also else quote(c, safe="") for c in text)


def _piece(c: str, rare: str) -> str:
    """One character of a place: letters, digits and "_.-" as they are, but the letters of the
    `rare` case ("upper" or "lower"), which are percent-encoded, as is every other character (its
    UTF-8 bytes, in capitals): no text reaches another folder, and "~" marks only a cut."""
    if c.isascii() and (c.isalnum() or c in "_.-"):
        if not (c.isupper() if rare == "upper" else c.islower()):
            return c
    return "".join(f"%{b:02X}" for b in c.encode("utf-8", "surrogatepass"))


def _place(value: str, rare: str, prefix: str) -> str:
    """A value as one path component (after `prefix`, "symbol=" or "args="), a partition value
    that the dataset readers decode back to it: escaped (`_piece`), so that its letters are all
    of one case and a file system that folds case keeps two values apart; where longer than a
    file system's name takes, cut at a character's boundary and ended with "~" and a digest of
    the whole value; one a reader would take for a null (_NULL_NAMES) begun escaped."""
    pieces = [_piece(c, rare) for c in value]
    if "".join(pieces).lower() in _NULL_NAMES:
        pieces[0] = f"%{ord(value[0]):02X}"
    text = "".join(pieces)
    if len(prefix) + len(text) <= _NAME_MAX:
        return text
    digest = hashlib.sha256(value.encode("utf-8", "surrogatepass")).hexdigest()[:16]
    head, size = [], 0
    for piece in pieces:
        if size + len(piece) > _LONGEST_COMPONENT - 1 - len(digest):
            break
        head.append(piece)
        size += len(piece)
    return "".join(head) + "~" + digest


def _key_text(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, list):  # its items joined by ",", each one's "%&=," escaped
        return ",".join(_quoted(str(v), "&=,") for v in value)
    return str(value)


def _args_text(params: dict[str, Any]) -> str:
    """The other arguments of a request as its key() gives them, in the endpoint's order:
    name=value pairs joined by "&" ("none" when there are none), a "%", "&" or "=" of a value
    percent-encoded, so that the pairs read back as they were given."""
    pairs = [f"{k}={_key_text(v) if isinstance(v, list) else _quoted(_key_text(v), '&=')}"
             for k, v in params.items() if k not in ("symbol", *_DATE_PARAMS)]
    return "&".join(pairs) if pairs else "none"


@dataclass(frozen=True)
class _Key:
    """What the days of one request are kept under: its endpoint, its other arguments, its
    symbol."""

    endpoint: str
    args: str
    symbol: str

    @property
    def folder(self) -> str:
        """The key's folder, relative to the cache's: an injective function of the key, also
        under case folding. The arguments are mostly lower case and symbols upper case: each
        value's letters of the other case are the ones escaped."""
        return (f"{self.endpoint}/args={_place(self.args, 'upper', 'args=')}/"
                f"symbol={_place(self.symbol, 'lower', 'symbol=')}")

    @property
    def lock_name(self) -> str:
        whole = "\0".join((self.endpoint, self.args, self.symbol)).encode("utf-8",
                                                                          "surrogatepass")
        return hashlib.sha256(whole).hexdigest()[:32]

