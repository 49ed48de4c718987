"""The process's counts of what its pulls read from each folder and fetched from the service
(info()'s hits and misses), which no index holds: they are this process's alone."""

from __future__ import annotations

import os
import threading

_counts_lock = threading.Lock()
_counts: dict[str, list[int]] = {}  # real path of the folder: [hits, misses]


def _count(root: str, hits: int, misses: int) -> None:
    with _counts_lock:
        c = _counts.setdefault(root, [0, 0])
        c[0] += hits
        c[1] += misses


def _counted(root: str) -> tuple[int, int]:
    """The days this process's pulls read from the folder, and fetched from the service."""
    with _counts_lock:
        hits, misses = _counts.get(root, [0, 0])
    return hits, misses


def _forget_counts() -> None:
    # In a forked child: the lock made anew, as another thread may have held it.
    global _counts_lock
    _counts_lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_counts)
