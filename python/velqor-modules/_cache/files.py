"""The folder's files: the bookkeeping's names, the keys' locks, the checked reads of held files,
the removal of what stopped work left (and of the data files a new index cannot hold), and the
damaged files set aside."""

from __future__ import annotations

import errno
import fcntl
import os
import re
import secrets
import threading
import time
import zlib
from typing import TYPE_CHECKING, Any, Callable, Iterator

from .days import _number
from .endpoints import _cached_endpoints
from .keys import _Key
from .limits import _LOCK_WAIT, _TOLD_AFTER
from .records import _HeldDay, _HeldFile
from .tables import _of_days, _row_span, _span_groups

if TYPE_CHECKING:
    from . import Cache

# How a file is written: LZ4 without dictionaries, which reads back about twice as fast as the
# writer's defaults (snappy and dictionaries) for trades, writes three times as fast, and takes
# less room. The whole file's CRC-32 is in the index, which every read checks.
_WRITER_OPTIONS = {"compression": "lz4", "use_dictionary": False}
_CRC_PIECE = 1 << 20  # a file's CRC-32 is taken a piece of this size at a time
_KEEP_DAMAGED = 8  # the damaged files set aside last, kept for a look
_TEMPORARY_AGE = 3600.0  # a temporary of the bookkeeping older than this is a stopped writer's

# The bookkeeping of a folder, beside the endpoints' trees and skipped by every dataset reader
# (a leading "_"), and named by no `**/*.parquet`: the index, the keys' locks, temporaries and the
# files set aside as damaged.
BOOK = "_velqor"
INDEX = "index.sqlite"


def _listed(folder: str) -> list[str]:
    try:
        return os.listdir(folder)
    except OSError:
        return []


_names = _listed


def _lock(fd: int, wait: float, told: Callable[[], None] | None = None) -> bool:
    """Takes the exclusive flock of `fd`, waiting up to `wait` seconds (a wait Ctrl-C ends):
    whether it was taken; `told`, where given, is called once the wait has gone on for
    _TOLD_AFTER. A file system without locks takes it as taken (a key's files are then kept
    whole by their renames alone)."""
    begun = time.monotonic()
    deadline = begun + wait
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            now = time.monotonic()
            if now >= deadline:
                return False
            if told is not None and now - begun >= _TOLD_AFTER:
                told()
                told = None
            time.sleep(0.005)
        except OSError as e:
            if e.errno in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP):
                return True
            raise


def _lock_wait() -> float:
    return _LOCK_WAIT


def _lock_deadline() -> float:
    """The time.monotonic() up to which a wait for keys' locks shared by several goes on."""
    return time.monotonic() + _LOCK_WAIT


# The keys' locks this process holds, by their file, and the thread that holds each.
_held_by_thread: dict[str, tuple[int, _KeyLock]] = {}


def _let_go_in_child() -> None:
    """A forked child's threads hold no key's lock: the descriptors it was given of those the
    parent's threads held are closed (the lock is the open file's, which the child's copy would
    hold for the child's life, and the parent's next writer of the key wait for it in vain)."""
    for _, lock in _held_by_thread.values():
        if lock.fd >= 0:
            try:
                os.close(lock.fd)
            except OSError:
                pass
            lock.fd = -1
    _held_by_thread.clear()


os.register_at_fork(after_in_child=_let_go_in_child)


class _KeyLock:
    """The exclusive lock of a key (flock on a file of the bookkeeping's), held by whoever writes
    its files, and by whoever removes them (clear(), an eviction); the kernel lets it go with its
    holder however that ends. Readers take none to read: a file changes only by renames, each of
    which leaves it whole or absent. `wait`: wait for it (at most _LOCK_WAIT, then OSError), else
    None where another holds it; `until`: where given, the time.monotonic() up to which it is
    waited for, then None; `told`: called once a wait has gone on for _TOLD_AFTER."""

    def __init__(self, root: str, key: _Key, wait: bool = True, until: float | None = None,
                 told: Callable[[], None] | None = None):
        self.path = os.path.join(root, BOOK, "locks", key.lock_name)
        self.wait = wait and until is None
        self.until = until
        self.told = told
        self.fd = -1

    def __enter__(self) -> _KeyLock | None:
        if _held_by_thread.get(self.path, (None,))[0] == threading.get_ident():
            # Held by this very thread (a clear() run from inside a keeping, as a test's seam
            # runs it): taken by no wait.
            if self.wait:
                raise OSError(errno.EDEADLK, "this thread holds the key's lock", self.path)
            return None
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        deadline = self.until if self.until is not None else \
            time.monotonic() + (_LOCK_WAIT if self.wait else 0.0)
        while True:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            try:
                taken = _lock(fd, max(0.0, deadline - time.monotonic()), self.told)
                self.told = None
                # A lock file is removed by its holder (clear()): one taken after its removal is
                # no one's lock, and the file under the name is taken instead.
                if taken and not _same_file(fd, self.path):
                    os.close(fd)
                    continue
            except BaseException:
                os.close(fd)
                raise
            break
        if not taken:
            os.close(fd)
            if self.wait:
                raise OSError(errno.EWOULDBLOCK, "another process held the key's lock for "
                              f"{_LOCK_WAIT:g} s", self.path)
            return None
        self.fd = fd
        _held_by_thread[self.path] = (threading.get_ident(), self)
        return self

    def remove(self) -> None:
        """The lock's file removed, by its holder (a key whose days are all gone)."""
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def __exit__(self, *exc: Any) -> None:
        if self.fd >= 0:
            _held_by_thread.pop(self.path, None)
            os.close(self.fd)
            self.fd = -1


# The times a writer makes its key's folder again where it was removed as it was being made.
_FOLDER_TRIES = 8


def _make_folder(folder: str) -> None:
    """A key's folder and those above it made, where missing. A clear() of another key of the
    endpoint removes the folders that key leaves empty, those above its own too, under that
    key's lock only: one of them removed between the making of it and of the folder within is
    made again."""
    for tries in range(_FOLDER_TRIES, 0, -1):
        try:
            os.makedirs(folder, exist_ok=True)
            return
        except FileNotFoundError:
            if tries == 1:
                raise


def _same_file(fd: int, path: str) -> bool:
    try:
        return os.stat(path).st_ino == os.fstat(fd).st_ino
    except OSError:
        return False


def _remove(path: str) -> bool:
    try:
        os.unlink(path)
        return True
    except FileNotFoundError:
        return False


def _remove_unnamed(root: str, folder: str, named: set[str]) -> None:
    """The files of a key's folder that no row of the index names (an earlier release's writer's,
    stopped after its file took its name and before its commit) and the hidden temporaries a
    stopped writer left beside them (where the file system has no unnamed files), removed by the
    holder of the key's lock, under which no other writer of it commits. A writer writes its
    files before it takes the lock, each temporary locked by it (`flock`) until it is done: one
    whose lock is held is a live writer's, and stays. One listing of the key's folder."""
    for name in _names(os.path.join(root, folder)):
        path = os.path.join(root, folder, name)
        hidden = name.startswith(".") and name.endswith(".tmp")
        if hidden and _written_now(path):
            continue
        if hidden or (name.endswith(".parquet") and f"{folder}/{name}" not in named):
            try:
                os.unlink(path)
            except OSError:
                pass


def _written_now(path: str) -> bool:
    """Whether a temporary's writer holds its lock (is at work on it)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _remove_empty_folders(root: str, folder: str) -> None:
    """The key's folder and those above it, up to the endpoint's, where they hold nothing."""
    parts = folder.split("/")
    for n in range(len(parts), 0, -1):
        try:
            os.rmdir(os.path.join(root, *parts[:n]))
        except OSError:
            return


# A seam of the tests: called with the name of each step of a file's keeping ("holding": written,
# before its key's lock is taken; "data_written": on the disk, without its name, under the lock;
# "committed": its days held; "published": under its name), and
# once a stretch of a stream or a Parquet file is staged ("staged"), where a test stops the
# process, or looks at the tree, to see what a stop there leaves.
_test_hook: Callable[[str], None] | None = None


def _hook(step: str) -> None:
    if _test_hook is not None:
        _test_hook(step)



class _Damaged(Exception):
    """A file does not agree with the index: set aside, and its days fetched again."""


class _Gone(Exception):
    """A file was removed since the index was read (an eviction, a clear)."""



class _Store:
    """The files of one key in the folder."""

    def __init__(self, cache: Cache, key: _Key):
        self.cache, self.key = cache, key

    def batches(self, held: _HeldFile, days: list[_HeldDay]) -> Iterator[Any]:
        """The rows of `days` (of the file `held`) a row group's batch at a time, in the file's
        order, read a row group at a time after the checks of the whole file against the
        index (_checked_file), which are made before the first batch; none for days without
        rows, for which no file is opened. A failed read is _Damaged."""
        import pyarrow as pa

        with_rows = [d for d in days if d.rows]
        if held.name is None or not with_rows:
            return
        pf = _checked_file(self.cache.path, held, buffered=True)
        try:
            groups, skip, left, only = None, 0, sum(d.rows for d in with_rows), None
            if left == held.rows:
                pass
            elif held.by_day and all(d.first_row is not None for d in with_rows):
                first = min(d.first_row for d in with_rows)
                groups, begins = _span_groups(pf.metadata, first,
                                              max(d.first_row + d.rows for d in with_rows))
                skip = first - begins
            else:
                only = pa.array([_number(d.day) for d in with_rows], pa.int32())
            for batch in pf.iter_batches(batch_size=_group_rows(pf), row_groups=groups,
                                         use_threads=False):
                if only is not None:
                    batch = _of_days(batch, only)
                if skip:
                    cut = min(skip, batch.num_rows)
                    batch, skip = batch.slice(cut), skip - cut
                if groups is not None:
                    batch = batch.slice(0, left)
                    left -= batch.num_rows
                if batch.num_rows:
                    yield batch
                if groups is not None and not left:
                    break
        except (OSError, pa.ArrowException, ValueError, KeyError) as e:
            raise _Damaged(f"its file cannot be read ({e})") from None
        finally:
            pf.close(force=True)

    def read(self, held: _HeldFile, days: list[_HeldDay]) -> Any:
        """The rows of `days` (of the file `held`) as a pyarrow.Table, in the file's order, after
        the checks of the whole file against the index (_checked_file) and of the rows of the days
        asked; None for days without rows, for which no file is opened."""
        import pyarrow as pa
        import pyarrow.compute as pc

        if held.name is None or not any(d.rows for d in days):
            return None
        wanted = sum(d.rows for d in days)
        pf = _checked_file(self.cache.path, held)
        try:
            if wanted == held.rows:
                table = pf.read(use_threads=True)
            elif held.by_day and all(d.first_row is not None for d in days if d.rows):
                table = _row_span(pf, [d for d in days if d.rows])
            else:
                table = pf.read(use_threads=True)
                table = table.filter(pc.is_in(table.column("date"), value_set=pa.array(
                    [_number(d.day) for d in days], pa.int32())))
        except (OSError, pa.ArrowException, ValueError, KeyError) as e:
            raise _Damaged(f"its file cannot be read ({e})") from None
        finally:
            pf.close(force=True)
        if table.num_rows != wanted:
            raise _Damaged(f"its file holds {table.num_rows} rows of the days asked for where "
                           f"the index says {wanted}")
        return table


class _Staged:
    """A file already whole and synced outside the trees (a stretch fetched into the
    bookkeeping's temporaries, written as the cache writes its files), kept as it is: as the
    library's staged Parquet file is, read through `fileno()`, then given its name in the tree
    by `publish()` (a rename, the folder then synced), or given up (`abandon()`: the temporary is
    its writer's to remove)."""

    def __init__(self, path: str, target: str):
        self.path, self.target = path, target
        self.fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)

    def fileno(self) -> int:
        return self.fd

    def publish(self) -> None:
        folder = os.path.dirname(self.target)
        _make_folder(folder)
        os.rename(self.path, self.target)
        self.abandon()
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    def abandon(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def _set_aside_file(root: str, name: str) -> None:
    """Moves a damaged file out of the endpoint's tree, into the bookkeeping's, under a name no
    reader takes for data; only the last few are kept."""
    folder = os.path.join(root, BOOK, "damaged")
    os.makedirs(folder, exist_ok=True)
    stamp = time.strftime("%Y%m%dT%H%M%S")
    target = os.path.join(folder, f"{stamp}-{secrets.token_hex(4)}-"
                                  f"{os.path.basename(name)}.damaged")
    try:
        os.replace(os.path.join(root, name), target)
    except FileNotFoundError:
        return
    kept = sorted(_names(folder))
    for old in kept[:-_KEEP_DAMAGED]:
        _remove(os.path.join(folder, old))


def _size_and_crc(fd: int) -> tuple[int, int]:
    """The size and CRC-32 of the file open as `fd`, read a piece at a time."""
    size = os.fstat(fd).st_size
    crc = at = 0
    while at < size:
        piece = os.pread(fd, min(_CRC_PIECE, size - at), at)
        if not piece:
            raise OSError(errno.EIO, "the file ended before its size")
        crc = zlib.crc32(piece, crc)
        at += len(piece)
    return size, crc


# A file read a row group at a time is read through a buffer of this size, each column chunk as
# it is decoded (pyarrow's pre-buffering of whole row groups would hold several beside the
# batches).
_READ_BUFFER = 1 << 20


def _group_rows(pf: Any) -> int:
    """The rows of a file's largest row group: batches of that size read a row group at a
    time."""
    meta = pf.metadata
    return max([meta.row_group(g).num_rows for g in range(meta.num_row_groups)] + [1])


def _checked_file(root: str, held: _HeldFile, buffered: bool = False) -> Any:
    """The held file as a pyarrow.parquet.ParquetFile once its size, CRC-32 (which cover what no
    check of Parquet's own covers: the footer and the page headers) and row count agree with the
    index, read a piece at a time (pyarrow reads it again, from the system's cache, a row group
    at a time, so that the file is never held whole; `buffered`: a column chunk at a time, for a
    read a batch at a time); else _Damaged, saying why, or _Gone where it was removed. (Files change only by renames to names never used before, so the file
    opened again is the one checked.)"""
    import pyarrow as pa
    import pyarrow.parquet as pq

    path = os.path.join(root, held.name)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise _Gone() from None
    except OSError as e:
        raise _Damaged(f"its file cannot be read ({e})") from None
    try:
        size, crc = _size_and_crc(fd)
    except OSError as e:
        raise _Damaged(f"its file cannot be read ({e})") from None
    finally:
        os.close(fd)
    if size != held.bytes:
        raise _Damaged(f"its file has {size} bytes where the index says {held.bytes}")
    if crc != held.crc32:
        raise _Damaged("its file's CRC-32 is not the one the index holds")
    try:
        pf = pq.ParquetFile(pa.OSFile(path), pre_buffer=not buffered,
                            buffer_size=_READ_BUFFER if buffered else 0)
    except FileNotFoundError:
        raise _Gone() from None
    except (OSError, pa.ArrowException, ValueError) as e:
        raise _Damaged(f"its file cannot be read ({e})") from None
    if pf.metadata.num_rows != held.rows:
        pf.close(force=True)
        raise _Damaged(f"its file holds {pf.metadata.num_rows} rows where the index says "
                       f"{held.rows}")
    return pf


def _remove_quietly(path: str) -> None:
    try:
        _remove(path)
    except OSError:
        pass


# The name of a data file the cache writes: its first and last day, and a random token.
_DATA_FILE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9a-f]{12}"
                        r"\.parquet")


def _remove_data_files(root: str) -> int:
    """The cache's data files in the endpoints' trees (files of its own names in folders of its
    own layout, `<endpoint>/args=.../symbol=.../`), removed, with the folders they leave empty;
    nothing else of the folder is touched. How many it removed."""
    removed = 0
    for endpoint in _cached_endpoints():
        tree = os.path.join(root, endpoint)
        for args in _listed(tree):
            if not args.startswith("args="):
                continue
            for symbol in _listed(os.path.join(tree, args)):
                folder = os.path.join(tree, args, symbol)
                if not symbol.startswith("symbol="):
                    continue
                for name in _listed(folder):
                    if _DATA_FILE.fullmatch(name):
                        try:
                            os.unlink(os.path.join(folder, name))
                            removed += 1
                        except OSError:
                            pass
                for gone in (folder, os.path.join(tree, args)):
                    try:
                        os.rmdir(gone)
                    except OSError:
                        break
        try:
            os.rmdir(tree)
        except OSError:
            pass
    return removed
