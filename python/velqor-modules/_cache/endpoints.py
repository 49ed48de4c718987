"""What the cache needs to know of each endpoint, from the module's tables."""

from __future__ import annotations

import hashlib
from dataclasses import dataclass
from typing import Any

import velqor


_endpoints: frozenset[str] | None = None


def _cached_endpoints() -> frozenset[str]:
    global _endpoints
    if _endpoints is None:
        _endpoints = frozenset(velqor._hooks.cached_endpoints())
    return _endpoints


@dataclass(frozen=True)
class _Facts:
    """What the cache needs to know of an endpoint, from the tables."""

    list_class: type
    # The client's merge of bands puts its rows in contract order: the merge's own rule, asked of
    # it (_hooks.contract_ordered), never derived again here.
    contracts: bool
    # The stored format: a fingerprint of every column its rows may carry, as its list gives them
    # to Arrow. A file of another format is one this release does not read, nor write over.
    format: str


_facts: dict[str, _Facts] = {}


def _facts_of(endpoint: str) -> _Facts:
    facts = _facts.get(endpoint)
    if facts is None:
        import pyarrow as pa

        empty = velqor._hooks.endpoint_rows(endpoint)
        schema = pa.schema(empty)
        facts = _facts[endpoint] = _Facts(type(empty),
                                          bool(velqor._hooks.contract_ordered(endpoint)),
                                          _format_of(schema))
    return facts


def _format_of(schema: Any) -> str:
    """The stored format of files of a pyarrow.Schema: a fingerprint of each column's name, type
    and nullability, in order."""
    text = "\n".join(f"{f.name} {f.type} {f.nullable}" for f in schema)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def _quorvin_error() -> type:
    return velqor.QuorvinError

