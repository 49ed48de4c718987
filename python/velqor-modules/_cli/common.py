"""What the commands of `velqor` share as they run: the library and its client, the progress
bar, the library's reports as the command's lines, and the small forms of what they print."""

from __future__ import annotations

import logging
import os
import re
import sys
import threading
import warnings

from . import facts
from . import output as out
from .parsing import PROG, suggestion


def velqor():
    import velqor
    return velqor


def client(args):
    v = velqor()
    if getattr(args, "config", None):
        return v.Client.from_dotenv(args.config)
    return v.Client.from_env()


class Bar:
    """The command's progress line on stderr, given each of the call's reports: drawn only once
    the work has lasted half a second (a short pull shows none), rewritten in place, and cleared
    when the work ends, however it ends (`clear`)."""

    AFTER = 0.5  # seconds

    def __init__(self, stream):
        self.stream, self.width = stream, 0

    def __call__(self, p) -> None:
        if p.finished:
            self.clear()
        elif p.elapsed >= self.AFTER:
            self.draw(bar_text(p))

    def draw(self, text: str) -> None:
        self.stream.write("\r" + text + " " * max(0, self.width - len(text)))
        self.stream.flush()
        self.width = max(self.width, len(text))

    def clear(self) -> None:
        if self.width:
            try:
                self.stream.write("\r" + " " * self.width + "\r")
                self.stream.flush()
            except (OSError, ValueError):
                pass
            self.width = 0


def bar_text(p) -> str:
    """The bar's line: `velqor: [#####---------------] 149,000 rows, ...` where the work's
    fraction is known or estimated (Progress.fraction: a pull cut into bands moves with its
    bytes before any band ends), its counts alone otherwise."""
    parts = [f"{p.rows:,} rows"]
    received = human_bytes(p.bytes_received)
    parts.append(f"{received} of {human_bytes(p.bytes_total)}" if p.bytes_total else received)
    if p.bands_total:
        parts.append(f"{p.bands_done}/{p.bands_total} bands")
    parts.append(f"{p.elapsed:.1f} s")
    fraction = p.fraction
    if fraction is None:
        return f"{PROG}: " + ", ".join(parts)
    filled = min(BAR_WIDTH, int(fraction * BAR_WIDTH))
    return f"{PROG}: [{'#' * filled}{'-' * (BAR_WIDTH - filled)}] " + ", ".join(parts)


BAR_WIDTH = 20  # as the library's own bar on a terminal


def progress(args):
    """The `progress` of the command's long calls: its Bar where stderr is a terminal (or with
    --progress), else None."""
    if args.progress is False:
        return None
    if getattr(args, "bar_", None) is None:
        try:
            shown = args.progress or sys.stderr.isatty()
        except (AttributeError, ValueError):
            shown = False
        if not shown:
            return None
        args.bar_ = Bar(sys.stderr)
    return args.bar_


def human_bytes(n: int) -> str:
    """A size as people read it: 512 B, 1.5 KiB, 23.4 MiB, ..."""
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if size < 1024 or unit == "TiB":
            return f"{int(size)} B" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{n} B"


def table(rows, right=()):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        cells = [f"{str(v):>{w}}" if i in right else f"{str(v):<{w}}"
                 for i, (v, w) in enumerate(zip(r, widths))]
        print("  ".join(cells).rstrip())


def is_stdout(path) -> bool:
    """Whether the output `path` (None: stdout) is this process's stdout itself (`-o
    /dev/stdout`), where a line of the command's own would land among the rows."""
    if path is None:
        return True
    try:
        return os.path.samestat(os.stat(path), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError, AttributeError):
        return False


def row_history_endpoint(name, option: str = "ENDPOINT"):
    """A backfill's or a cache's endpoint: one whose name the caller mistyped is a usage error
    with the nearest names."""
    names = facts.row_history()
    if name is not None and name not in names:
        raise out.UsageError(f"argument {option}: " + suggestion(
            name, names, "row-history endpoint", f"`{PROG} endpoints`"))


def one_line(e: BaseException) -> str:
    text = " ".join(str(e).split())
    if isinstance(e, OSError) and (told := out.os_error_text(e)) is not None:
        return told
    if isinstance(e, OSError) and e.filename is None and e.errno in out.WRITE_ERRORS \
            and e.strerror:
        # A write that names no file is stdout's (run_command names an output's path): told in
        # the style of a file's.
        return f"IO error: cannot write stdout: {e.strerror} (os error {e.errno})"
    # The library's "configuration error (DETAIL): DETAIL" (its "decode failed (codec: DETAIL):
    # DETAIL" too) gives its detail once here.
    text = re.sub(r"^(.*?) \(((?:[\w.]+: )?)(.+)\): (?:\2)?\3$", r"\1: \2\3", text)
    velqor_module = sys.modules.get("velqor")
    known = (OSError, ImportError, ValueError, out.NoRows) + (
        (velqor_module.QuorvinError,) if velqor_module is not None else ())
    if isinstance(e, known) and text:
        return text
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


class Reports(logging.Handler):
    """The library's warnings, its log records and Python's warnings alike, as the command's own
    lines on stderr (`velqor: warning: ...`), each once (the library tells some both ways): a
    record that differs from one already shown only in its fields (` name=value` after its text)
    is counted, and the count told at the end. `-q` shows none, `-v` the library's INFO records too, `-vv` its DEBUG ones."""

    LOGGERS = ("velqor", "flatfiles")  # the library's loggers (the flat-file download's apart)
    FIELDS = re.compile(r" \w+=.*$")
    # A warning of a part of the call that failed for good (a band of a pull), held until the
    # command ends: where its error is the one the command reports, it says nothing more.
    HELD = ("shard band failed terminally",)
    ERROR_FIELD = re.compile(r" error=(.*)$")

    def __init__(self):
        super().__init__()
        self.shown_before, self.filters_before = warnings.showwarning, list(warnings.filters)
        self.before: list = []
        self.shown: dict[tuple[str, str], list] = {}
        self.held: list[str] = []
        self.guard = threading.Lock()

    def close_logging(self) -> None:
        """Gives the program that called the command its logging and warnings back."""
        for name, level, propagate in self.before:
            logger = logging.getLogger(name)
            logger.removeHandler(self)
            logger.setLevel(level)
            logger.propagate = propagate
        self.before = []
        warnings.showwarning = self.shown_before
        warnings.filters[:] = self.filters_before

    def start(self, verbosity: int) -> None:
        self.shown_before, self.filters_before = warnings.showwarning, list(warnings.filters)
        level = {-1: logging.CRITICAL + 1, 0: logging.WARNING, 1: logging.INFO}.get(
            verbosity, logging.DEBUG)
        self.setLevel(level)
        for name in self.LOGGERS:
            logger = logging.getLogger(name)
            self.before.append((name, logger.level, logger.propagate))
            logger.addHandler(self)
            logger.setLevel(level)
            logger.propagate = False
        warnings.showwarning = self.show_warning
        if verbosity < 0:
            warnings.simplefilter("ignore")

    def emit(self, record: logging.LogRecord) -> None:
        try:
            text = record.getMessage()
        except Exception:
            text = str(record.msg)
        self.say("warning" if record.levelno >= logging.WARNING else record.levelname.lower(),
                 text)

    def show_warning(self, message, category, filename, lineno, file=None, line=None):
        self.say("warning", str(message))

    def say(self, level: str, text: str, hold: bool = True) -> None:
        text = " ".join(text.split())
        if hold and level == "warning" and text.startswith(self.HELD) and \
                self.ERROR_FIELD.search(text):
            with self.guard:
                self.held.append(text)
            return
        key = (level, self.FIELDS.sub("", text))
        with self.guard:
            if key in self.shown:
                if text not in self.shown[key][0]:
                    self.shown[key][1] += 1
                    self.shown[key][0].add(text)
                return
            self.shown[key] = [{text}, 0]
        self.write(f"{PROG}: {level}: {text}")

    @staticmethod
    def write(line: str) -> None:
        try:
            sys.stderr.write(line + "\n")
            sys.stderr.flush()
        except (OSError, ValueError):
            pass

    def end(self, final: str | None = None) -> None:
        """Tells the warnings held (those whose error is not `final`, the line of the error the
        command ends with), then how many more each record shown had, once."""
        with self.guard:
            held, self.held = self.held, []
        for text in held:
            if final is None or final not in self.ERROR_FIELD.search(text)[1]:
                self.say("warning", text, hold=False)
        with self.guard:
            folded = [(key, entry[1]) for key, entry in self.shown.items() if entry[1]]
            for entry in self.shown.values():
                entry[1] = 0
        for (level, head), more in folded:
            self.write(f"{PROG}: {level}: {head}: {more} more like it")
