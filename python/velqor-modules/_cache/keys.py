"""The key of a pull (its endpoint, its other arguments as the client normalises them, its
symbol) and its place in the folder, an injective function of the key."""

from __future__ import annotations

import decimal
import hashlib
import re
from dataclasses import dataclass
from typing import Any
from urllib.parse import quote

import velqor

from .days import _DATE_PARAMS

# A path component beyond this is cut and ended with "~" and a digest of the whole value ("~" is
# escaped in every value, so a cut name is no value's).
_LONGEST_COMPONENT = 200
# The parameters the client reads as times of day (its planner reads their windows so): keyed as
# the client's one grammar reads a clock's time, "09:30" as "09:30:00.000".
_TIMES_OF_DAY = ("start_time", "end_time")
_DECIMAL = re.compile(r"[0-9]+(\.[0-9]*)?|\.[0-9]+")


def _escape(text: str) -> str:
    """Percent-encoded, every character but letters, digits and "_.-" (the readers of a dataset
    decode it back), so that no text reaches another folder, and a "~" or "=" or "&" of a value
    never reads as the cut or the join of the key."""
    return quote(text, safe="").replace("~", "%7E")


def _component(value: str) -> str:
    """A path component's value, escaped, and when longer than a file system takes, cut and ended
    with "~" and a digest of the whole value."""
    text = _escape(value)
    if len(text) <= _LONGEST_COMPONENT:
        return text
    digest = hashlib.sha256(value.encode("utf-8", "surrogatepass")).hexdigest()[:16]
    head = text[:_LONGEST_COMPONENT - 17]
    cut = head.rfind("%", len(head) - 2)
    if cut != -1:
        head = head[:cut]  # not inside a %XX
    return f"{head}~{digest}"


def _decimal_text(text: str) -> str:
    """A strike written as a plain decimal number, in its shortest form ("450.0" as "450"); any
    other text as it is."""
    if not _DECIMAL.fullmatch(text):
        return text
    shown = format(decimal.Decimal(text), "f")
    if "." in shown:
        shown = shown.rstrip("0").rstrip(".")
    return shown or "0"


def _key_text(name: str, value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, list):
        return ",".join(_escape(str(v)) for v in value)
    text = str(value)
    if name in _TIMES_OF_DAY and ":" in text:
        # Written as a clock reads (H:M, H:M:S or H:M:S.f), as the service reads it too; a bare
        # count of milliseconds the client sends as it is, for the service to judge.
        return velqor._hooks.normalize_time_of_day(text)
    if name == "strike":
        return _decimal_text(text)
    return text


def _args_text(params: dict[str, Any]) -> str:
    """The other arguments of a request as the client normalises them, in the endpoint's order:
    escaped name=value pairs joined by "&" ("none" when there are none)."""
    pairs = [f"{_escape(k)}={_escape(_key_text(k, v))}" for k, v in params.items()
             if k not in ("symbol", *_DATE_PARAMS)]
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
        """The key's folder, relative to the cache's: an injective function of the key."""
        return f"{self.endpoint}/args={_component(self.args)}/symbol={_component(self.symbol)}"

    @property
    def lock_name(self) -> str:
        whole = "\0".join((self.endpoint, self.args, self.symbol)).encode("utf-8",
                                                                          "surrogatepass")
        return hashlib.sha256(whole).hexdigest()[:32]

