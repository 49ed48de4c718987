"""Where the command line's rows go: the formats (CSV, JSON lines, Parquet, Arrow IPC), written a
record batch at a time, and the file given with `-o`, written aside and renamed into place only
once it is whole, or written in place where it is a device or a pipe (DESIGN.md, "The command line
and notebooks", "Whole writes")."""

from __future__ import annotations

import errno
import io
import json
import os
import re
import sys
import tempfile
from contextlib import contextmanager

from .stops import guarded

FORMATS = ("csv", "jsonl", "parquet", "arrow")
SUFFIXES = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet",
            ".arrow": "arrow", ".feather": "arrow"}


class UsageError(Exception):
    """A command given what it cannot run: reported as argparse reports its own (status 2)."""


class NoRows(Exception):
    """A pull or a flat file with --fail-if-empty that had no rows: status NO_DATA."""


# The command's statuses, which a script tells apart (its --help and the guide list them): done
# (a pull without rows included: its output is empty), another failure, a usage mistake, no rows
# where --fail-if-empty asks for some, credentials or an account's plan refused, the service's
# own failure, and the network's (a connection, a deadline).
DONE, FAILED, USAGE, NO_DATA, AUTHENTICATION, SERVICE, NETWORK = 0, 1, 2, 3, 4, 5, 6

STATUSES_HELP = ("Exit status: 0 done (a pull without rows too, its output empty: the CSV header, "
                 "a Parquet or Arrow file of no row); 1 another failure; 2 a usage mistake (an "
                 "argument the command or the library refuses before any request); 3 no rows, "
                 "with --fail-if-empty; 4 the credentials or the account's plan refused; 5 the "
                 "service failed or refused the request; 6 the network (no connection, a "
                 "dropped one, a deadline); 130, 143 and 129 after Ctrl-C, SIGTERM and SIGHUP.")


# The failures of a write, told as the library tells its own writes' (one style whichever writer
# failed): IO error: cannot write "PATH": STRERROR (os error N).
WRITE_ERRORS = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EROFS, errno.EIO)


def os_error_text(e: OSError) -> str | None:
    """The line of an OSError that names a file, in the library's style: a write's failure (by
    its errno), or one the command gave a verb (`velqor_verb`); None for any other."""
    verb = getattr(e, "velqor_verb", "write" if e.errno in WRITE_ERRORS else None)
    if verb is None or e.filename is None or e.errno is None or not e.strerror:
        return None
    return f'IO error: cannot {verb} "{e.filename}": {e.strerror} (os error {e.errno})'


def missing(path: str, verb: str = "read") -> OSError:
    """The failure of a path that is not there, told by the path."""
    e = FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    e.velqor_verb = verb
    return e


def status_of(e: BaseException) -> int:
    """The status of the failure `e` (STATUSES_HELP)."""
    if isinstance(e, NoRows):
        return NO_DATA
    v = sys.modules.get("velqor")
    if v is None or not isinstance(e, v.QuorvinError):
        return FAILED
    # Credentials that are not set are refused as a setting is, before any request.
    if isinstance(e, (v.AuthenticationError, v.SubscriptionError)) or \
            "QUORVIN_API_KEY is" in str(e):
        return AUTHENTICATION
    # An argument or a setting the library refuses before any request; a target its writers
    # refuse (a socket) is a failure of the write.
    if isinstance(e, v.InvalidParameterError) and str(e).startswith("configuration error"):
        return USAGE
    if str(e).startswith("IO error"):  # a file's (the library tells it as a NetworkError)
        return FAILED
    if isinstance(e, (v.NetworkError, v.DeadlineExceededError, v.StreamError)):
        return NETWORK
    if type(e) is v.QuorvinError or isinstance(e, (v.UnavailableError, v.RateLimitError,
                                                   v.NotFoundError)):
        return SERVICE
    return FAILED


class StdoutClosed(BaseException):
    """The reader of stdout went away (`| head -1`): the command ends quietly. A BaseException,
    so that a replay's callback raising it stops the replay rather than being reported."""


class WriteFailed(BaseException):
    """A write of a callback's rows failed (`error`): a BaseException, so that it stops the replay
    that called back, whose caller then raises `error` as the command's failure."""

    def __init__(self, error: OSError):
        super().__init__(error)
        self.error = error


# The compressions a file's last suffix asks for, written as the rows come (the standard
# library's gzip and bz2, xz by lzma, zstd by pyarrow), as pandas, polars and DuckDB read them;
# a suffix of a compression or an archive the command does not write is refused, never taken for
# a name (the file would say one thing and hold another).
COMPRESSIONS = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd"}
NOT_WRITTEN = (".zip", ".lz4", ".br", ".7z", ".z", ".lz", ".lzma", ".sz", ".snappy", ".tgz",
               ".tar", ".rar", ".zstd", ".gzip", ".bzip2")


def compression_of(path: str | None) -> tuple[str, str | None]:
    """`path` without the suffix of its compression, and the compression (None: none)."""
    if path is None:
        return path, None
    base, suffix = os.path.splitext(path)
    suffix = suffix.lower()
    if suffix in NOT_WRITTEN:
        raise UsageError(f"cannot write {path!r} as its suffix {suffix} says: the command "
                         f"compresses by {', '.join(COMPRESSIONS)} alone")
    if suffix in COMPRESSIONS:
        return base, COMPRESSIONS[suffix]
    return path, None


def takes_any_name(path: str) -> bool:
    """Whether `path` is a target written in place (a device, a named pipe, a descriptor's entry
    such as /dev/stdout or a shell's >(cmd)), which has no suffix to say a format."""
    import stat
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def format_of(path: str | None, given: str | None, default: str = "csv") -> str:
    """The format `--format` names, else the one of the suffix of `-o` (before a compression's:
    rows.csv.gz), else `default` (stdout's: CSV for rows, JSON lines for events), which a target
    written in place without a suffix (/dev/null, a named pipe, >(cmd)) takes too."""
    named, compression = compression_of(path)
    known = SUFFIXES.get(os.path.splitext(named)[1].lower()) if named is not None else None
    fmt = given
    if given is not None:
        if known is not None and known != given:
            raise UsageError(f"{path!r} is {known} by its suffix, and --format says {given}: "
                             "give one or the other, or a name with the suffix of the format")
    elif path is None:
        return default
    elif known is not None:
        fmt = known
    elif compression is None and not os.path.splitext(path)[1] and takes_any_name(path):
        fmt = default
    else:
        raise UsageError(f"cannot tell the format of {path!r} from its suffix: give --format "
                         f"({', '.join(FORMATS)}) or one of the suffixes "
                         f"{', '.join(sorted(SUFFIXES))}")
    if compression is not None and fmt in ("parquet", "arrow"):
        raise UsageError(f"{path!r}: a {fmt} file compresses its own columns; give it no "
                         f"{os.path.splitext(path)[1]} (compressions are for csv and jsonl)")
    return fmt


class _Unclosed:
    """A file that a compressor's close leaves open: the published file is closed, synced and
    renamed after it."""

    closed = False

    def __init__(self, f):
        self.f = f

    def write(self, b) -> int:
        self.f.write(b)
        return len(b)

    def flush(self) -> None:
        self.f.flush()

    def close(self) -> None:
        pass


@contextmanager
def compressed(f, compression: str | None):
    """`f`, through the compression (None: as it is), its stream ended when the block ends well
    (dropped when it raises: the file is given up)."""
    if compression is None:
        yield f
        return
    if compression == "gzip":
        import gzip
        z = gzip.GzipFile(filename="", fileobj=f, mode="wb", mtime=0)
    elif compression == "bz2":
        import bz2
        z = bz2.BZ2File(f, "wb")
    elif compression == "xz":
        import lzma
        z = lzma.LZMAFile(f, "wb")
    else:
        z = pyarrow().CompressedOutputStream(_Unclosed(f), compression)
    yield z
    z.close()


def reader_gone() -> bool:
    """Whether stdout is a pipe whose reader has closed it (`| head -1` has ended): the kernel
    tells it as an error on the writing end."""
    import select
    try:
        poller = select.poll()
        poller.register(sys.stdout.fileno(), select.POLLOUT)
        return any(ev & (select.POLLERR | select.POLLHUP) for _, ev in poller.poll(0))
    except (OSError, ValueError, AttributeError):
        return False


def is_closed_pipe(e: BaseException) -> bool:
    return isinstance(e, BrokenPipeError) or (
        isinstance(e, OSError) and e.errno in (errno.EPIPE, errno.ECONNRESET))


def pyarrow():
    try:
        import pyarrow
        import pyarrow.csv  # noqa: F401
        import pyarrow.ipc  # noqa: F401
        import pyarrow.parquet  # noqa: F401
    except ImportError as e:
        raise ImportError(f"this command writes its rows with pyarrow, which is not installed: "
                          f"pip install 'velqor-py[arrow]' ({e})") from e
    return pyarrow


class _TargetFile(io.FileIO):
    """The descriptor a command's output is written to, whose failures name the user's path
    (never the temporary file's): `velqor: error: [Errno 28] No space left on device: 'x.csv'`."""

    def __init__(self, fd: int, path: str):
        super().__init__(fd, "wb", closefd=True)
        self.target = path

    def write(self, b):
        try:
            return super().write(b)
        except OSError as e:
            raise _naming(e, self.target) from None


def _naming(e: OSError, path: str) -> OSError:
    """`e` with `path` as its file name, where it names no file or another."""
    if e.errno is None or e.filename == path:
        return e
    return OSError(e.errno, e.strerror, path)


@contextmanager
def published(path: str):
    """A binary file to write `path` with, as every whole write of the library writes its target
    (DESIGN.md, "Whole writes": the rule is the extension's, velqor._hooks.write_target). A
    regular file or none gets a temporary file beside it (its name hidden and unique), renamed
    over it when the block ends without an exception, with the permissions and owner of the file
    it replaces (a link's file, the link kept a link), and removed otherwise (Ctrl-C included):
    the file is whole or as it was, and nothing else is left beside it. A device, a named pipe or
    a descriptor's entry (`/dev/stdout`, `>(cmd)`) is written in place as the rows come. A missing
    folder is refused, never made; each failure names `path`."""
    from velqor import _hooks

    way, where, mode, owner, found = _hooks.write_target(path, opened=True)
    if way == "in place":
        with _writing(_TargetFile(where, path)) as f:
            yield f
        return
    folder, name = os.path.split(where)
    # Named as a scratch folder is (its run's host and process), so that a later run sweeps
    # the one a killed run left.
    sweep(folder or ".")
    try:
        fd, aside = tempfile.mkstemp(prefix=f".{name}{scratch_prefix()}",
                                     suffix=".velqor-partial", dir=folder or ".")
    except OSError as e:
        raise _naming(e, path) from None
    try:
        with _writing(_TargetFile(fd, path)) as f:
            yield f
            f.flush()
            # mkstemp makes it private; the file asked for has the mode of the one it replaces,
            # or the one the user's umask gives.
            _hooks.apply_target_attributes(f.fileno(), mode, owner)
            os.fsync(f.fileno())
        # The library's own last step: the rename, then the folder's entry on the disk.
        _hooks.publish_synced(aside, where, path, found)
    except BaseException:
        try:
            os.unlink(aside)
        except FileNotFoundError:
            pass
        raise


@contextmanager
def _writing(raw: _TargetFile):
    """A buffered file over `raw`, flushed and closed when the block ends; where it ends with an
    exception, what waits in the buffer is dropped, so that a failing write (a full disk) never
    takes the place of the exception (a Ctrl-C). Its buffer is the size `open` gives a file."""
    try:
        size = os.fstat(raw.fileno()).st_blksize
    except OSError:
        size = 0
    f = io.BufferedWriter(raw, size if size > 1 else io.DEFAULT_BUFFER_SIZE)
    try:
        yield f
    except BaseException:
        raw.close()
        raise
    f.close()


def _host() -> str:
    import hashlib
    import socket
    return hashlib.sha1(socket.gethostname().encode()).hexdigest()[:8]


# A scratch folder's name says whose it is: the host's and the process's, so that a later run
# can tell one a run that is gone left (killed by SIGKILL or the OOM killer, which no clean-up
# outlives) from one a run still has (DESIGN.md, "The command line and notebooks").
SCRATCH = re.compile(r"\.velqor-([0-9a-f]{8})-([0-9]+)-[A-Za-z0-9_]+")
# A file written beside its target (`published`): `.NAME.velqor-HOST-PID-XXXXXXXX.velqor-partial`.
PARTIAL = re.compile(r"\..*(\.velqor-[0-9a-f]{8}-[0-9]+-[A-Za-z0-9_]+)\.velqor-partial", re.S)


def scratch_prefix() -> str:
    return f".velqor-{_host()}-{os.getpid()}-"


def _gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:  # another user's: there
        return False
    return False


def sweep(folder: str) -> None:
    """Removes from `folder` the scratch folders and the partial files beside a target
    (`published`) of this host's runs whose process is gone, of this user; anything else, and
    what a live run holds, is left as it is."""
    import shutil
    import stat
    try:
        names = os.listdir(folder)
    except OSError:
        return
    host = _host()
    for name in names:
        partial = PARTIAL.fullmatch(name)
        m = SCRATCH.fullmatch(partial[1] if partial is not None else name)
        if m is None or m[1] != host or int(m[2]) == os.getpid() or not _gone(int(m[2])):
            continue
        where = os.path.join(folder, name)
        try:
            st = os.lstat(where)
        except OSError:
            continue
        if st.st_uid != os.getuid():
            continue
        if partial is None and stat.S_ISDIR(st.st_mode):
            shutil.rmtree(where, ignore_errors=True)
        elif partial is not None and stat.S_ISREG(st.st_mode):
            try:
                os.unlink(where)
            except OSError:
                pass


@contextmanager
def scratch(path: str | None):
    """A folder for a command's scratch files on the way to the output `path` (None: stdout),
    removed when the block ends: beside the file it publishes, on the same disk; for a target
    written in place (a device's folder is the system's) and for stdout, in the system's
    temporary folder. A path the write refuses is refused here, before any work, and a folder
    that cannot be made is told by `path`."""
    folder = None
    if path is not None:
        from velqor import _hooks

        way, where, *_ = _hooks.write_target(path)
        if way == "publish":
            folder = os.path.dirname(os.path.abspath(where))
    sweep(folder if folder is not None else tempfile.gettempdir())
    try:
        # A folder removed meanwhile (by hand, with the output's) is no failure of its own.
        made = tempfile.TemporaryDirectory(prefix=scratch_prefix(), dir=folder,
                                           ignore_cleanup_errors=True)
    except OSError as e:
        raise (e if path is None else _naming(e, path)) from None
    with made as name:
        try:
            yield name
        except Exception as e:
            told = None if path is None else _telling(e, name, path)
            if told is None:
                raise
            raise told from None


def _telling(e: Exception, scratch: str, path: str) -> Exception | None:
    """`e`, a failure of a write into the scratch folder `scratch` that names the file it made
    there, told by the output's `path` instead; None where it names none."""
    if isinstance(e, OSError) and e.errno is not None and \
            str(e.filename or "").startswith(scratch + os.sep):
        return OSError(e.errno, e.strerror, path)
    text = str(e)
    if scratch + os.sep not in text:
        return None
    try:
        return type(e)(re.sub(re.escape(scratch + os.sep) + r"[^\"' ]*", lambda _: path, text))
    except Exception:
        return None


def json_value(v):
    """A value of a row for JSON: text, integers and floats as they are (a float written so that
    it reads back exactly, as Python's `repr` writes it; one that is not finite as Python's json
    module writes it), bytes as hexadecimal text."""
    if isinstance(v, bytes):
        return v.hex()
    return v


def json_line(record: dict) -> bytes:
    return (json.dumps({k: json_value(v) for k, v in record.items()}, ensure_ascii=False,
                       separators=(",", ":"), allow_nan=True) + "\n").encode()


def csv_quoted(pa, texts):
    """Large texts quoted for CSV, their quotes doubled."""
    pc, quote = pa.compute, pa.scalar('"', pa.large_string())
    return pc.binary_join_element_wise(quote, pc.replace_substring(texts, '"', '""'), quote,
                                       pa.scalar("", pa.large_string()))


def csv_column(pa, column):
    """A column's CSV texts (a null empty): a text quoted, its quotes doubled; an integer or a
    truth value as pyarrow writes it; a float with its decimal point or exponent, so that a
    reader takes a column of whole values for floats as well (`185.0`, not `185`), and NaN in
    the letter case every reader takes."""
    pc, t = pa.compute, column.type
    if pa.types.is_floating(t):
        texts = pc.replace_substring_regex(pc.cast(column, pa.string()), r"^(-?[0-9]+)$",
                                           r"\1.0")
        texts = pc.replace_substring_regex(texts, r"^nan$", "NaN")
    elif (pa.types.is_integer(t) or pa.types.is_boolean(t) or pa.types.is_decimal(t)
          or pa.types.is_temporal(t)):
        texts = pc.cast(column, pa.string())
    else:
        texts = csv_quoted(pa, pc.cast(column, pa.large_string()))
    return pc.fill_null(pc.cast(texts, pa.large_string()), "")


class CsvWriter:
    """CSV of record batches: a header of the column names, quoted, then a line per row, every
    column's text reading back as its type (csv_column)."""

    SLICE = 65_536  # rows turned into text at a time

    def __init__(self, sink, schema):
        self.pa, self.sink = pyarrow(), sink
        names = self.pa.array(schema.names, self.pa.large_string())
        sink.write((",".join(csv_quoted(self.pa, names).to_pylist()) + "\n").encode())

    def write_batch(self, batch) -> None:
        pa = self.pa
        for start in range(0, batch.num_rows, self.SLICE):
            part = batch.slice(start, self.SLICE)
            text = pa.large_string()
            lines = pa.compute.binary_join_element_wise(
                *(csv_column(pa, c) for c in part.columns), pa.scalar(",", text))
            lines = pa.compute.binary_join_element_wise(lines, pa.scalar("", text),
                                                        pa.scalar("\n", text))
            # The lines' bytes, one after another in the array's data: written as they lie.
            _, offsets, data = lines.buffers()
            at = memoryview(offsets).cast("q")
            self.sink.write(memoryview(data)[at[lines.offset]:at[lines.offset + len(lines)]])

    def close(self) -> None:
        pass


class BatchWriter:
    """Writes record batches of one schema in a format to a binary file object: CSV, JSON lines
    and an Arrow stream (`stream`: stdout) reach the file as each batch is written; Parquet
    gathers batches into row groups of the library's one size (a batch of a chunk is far
    smaller), which bounds what it holds."""

    def __init__(self, fmt: str, sink, schema, *, stream: bool):
        pa = pyarrow()
        self.fmt, self.sink, self.rows, self.stream = fmt, sink, 0, stream
        self.pending, self.waiting = [], 0  # a Parquet row group's batches, gathered
        if fmt == "parquet":
            from velqor import _hooks
            self.group_rows = _hooks.PARQUET_ROW_GROUP_ROWS  # the library's one size
        if fmt == "csv":
            self.writer = CsvWriter(sink, schema)
        elif fmt == "arrow":
            # A file has a footer that a reader seeks to; a pipe gets the stream form.
            self.writer = (pa.ipc.new_stream if stream else pa.ipc.new_file)(sink, schema)
        elif fmt == "parquet":
            self.gate = _Gate(sink) if stream else None
            self.writer = pa.parquet.ParquetWriter(self.gate or sink, schema)
        else:
            self.writer = None

    def write(self, batch) -> None:
        if batch.num_rows == 0:
            return
        if self.writer is None:
            self.sink.write(b"".join(json_line(r) for r in batch.to_pylist()))
        elif self.fmt == "parquet":
            # Row groups of the library's size, as all its writers make them: one row group's
            # batches wait (a batch written alone would be a row group of its own).
            self.pending.append(batch)
            self.waiting += batch.num_rows
            if self.waiting >= self.group_rows:
                self._flush(all=False)
        else:
            self.writer.write_batch(batch)
        self.rows += batch.num_rows
        if self.fmt in ("csv", "jsonl") or (self.fmt == "arrow" and self.stream):
            self.sink.flush()

    def _flush(self, all: bool) -> None:
        """Whole row groups of what waits, the rows past the last whole one left waiting; or,
        where `all`, everything."""
        rows = self.waiting if all else self.waiting // self.group_rows * self.group_rows
        if rows:
            table = pyarrow().Table.from_batches(self.pending, self.writer.schema)
            self.pending, self.waiting = table.slice(rows).to_batches(), self.waiting - rows
            self.writer.write_table(table.slice(0, rows), self.group_rows)

    def close(self) -> None:
        if self.writer is not None:
            if self.fmt == "parquet":
                self._flush(all=True)
            self.writer.close()
        self.sink.flush()

    def abandon(self) -> None:
        """Ends a writer whose output is given up, while its file is still open: else pyarrow's
        writer would end itself when collected, writing to a closed file and printing that it
        could not."""
        self.pending = []
        if self.writer is not None:
            if getattr(self, "gate", None) is not None:
                self.gate.shut = True  # no footer on a pipe: a reader never takes it for whole
            try:
                self.writer.close()
            except Exception:
                pass
            self.writer = None


class _Gate:
    """A pipe's Parquet bytes, shut when its writer is abandoned: the footer it would then write
    goes nowhere."""

    closed = False

    def __init__(self, sink):
        self.sink, self.shut = sink, False

    def write(self, b) -> int:
        if not self.shut:
            self.sink.write(b)
        return len(b)

    def flush(self) -> None:
        if not self.shut:
            self.sink.flush()


@contextmanager
def writing(fmt: str, sink, schema, *, stream: bool):
    """A BatchWriter closed when the block ends, and abandoned when it raises."""
    writer = BatchWriter(fmt, sink, schema, stream=stream)
    try:
        yield writer
    except BaseException:
        writer.abandon()
        raise
    writer.close()


def stdout_binary():
    return sys.stdout.buffer


@contextmanager
def output(path: str | None, fmt: str, schema):
    """A BatchWriter of `fmt` to the file `path` (published whole) or to stdout."""
    if path is None:
        # Parquet too is written front to back (its footer last, with no seek back), so a pipe
        # takes it as the rows come, with nothing staged.
        with writing(fmt, stdout_binary(), schema, stream=True) as writer:
            yield writer
        return
    with guarded(published, path) as f, compressed(f, compression_of(path)[1]) as z, \
            writing(fmt, z, schema, stream=False) as writer:
        yield writer


@contextmanager
def event_lines(path: str | None):
    """Where a feed's or a replay's JSON lines go: stdout, or the file `path`, published whole
    when the block ends (a stop included, which ends a feed)."""
    if path is None:
        yield stdout_binary()
        stdout_binary().flush()
        return
    with guarded(published, path) as f, compressed(f, compression_of(path)[1]) as z:
        yield z


def copy_to_stdout(f) -> None:
    out = stdout_binary()
    while block := f.read(1 << 20):
        out.write(block)
    out.flush()

