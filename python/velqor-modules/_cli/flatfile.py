"""`velqor flatfile SEC_TYPE REQ_TYPE DATE -o PATH`: a whole day's flat file."""

from __future__ import annotations

import os

from . import facts
from . import output as out
from . import stops
from .common import client, is_stdout, progress
from .parsing import Choices, Formatter, epilog, path_hint


def add_parser(commands, config, progress):
    closed = facts.closed_texts()
    flatfile = commands.add_parser(
        "flatfile", help="a whole day's flat file, as flatfile_to_path writes it",
        description="A flat file written to PATH as Client.flatfile_to_path writes it: whole or "
                    "not at all, in the format --format names or PATH's suffix gives (CSV "
                    "otherwise, with its extension added to a name without one), compressed "
                    "as a last suffix .gz, .bz2, .xz or .zst says. Parquet and Arrow are the "
                    "day's rows as client.flat_files.request gives them (to_arrow()), which are "
                    "held whole on the way. Prints the path written.",
        formatter_class=Formatter, epilog=epilog("velqor flatfile STOCK EOD 20240102 -o eod.csv",
                                                 anchor="#flat-files-and-backfills"),
        parents=[progress, config], allow_abbrev=False)
    flatfile.add_argument("sec_type", metavar="SEC_TYPE",
                          choices=Choices(closed["_FlatFileSecType"]), help="the security type")
    flatfile.add_argument("req_type", metavar="REQ_TYPE",
                          choices=Choices(closed["_FlatFileReqType"]), help="the dataset")
    flatfile.add_argument("date", metavar="DATE", help="the day, as YYYYMMDD (20240102)")
    path_hint(flatfile.add_argument("-o", "--output", metavar="PATH", required=True,
                                    help="the file to write (-: stdout)"), "file")
    flatfile.add_argument("--format", choices=Choices(closed["_FlatFileFormat"] + ROWS),
                          help="the file's format")
    flatfile.add_argument("--fail-if-empty", action="store_true",
                          help="a day without rows ends with status 3 and a line saying so, "
                               "nothing written (by default it is done, status 0, its output "
                               "empty: the CSV header, a Parquet or Arrow file of no row)")
    flatfile.set_defaults(run=run_flatfile, parser_=flatfile)


# The formats of the day's rows (FlatFileRowList.to_arrow()) rather than of the file's own text.
ROWS = ("parquet", "arrow")


def run_flatfile(args):
    formats = Choices(facts.closed_texts()["_FlatFileFormat"] + ROWS)
    fmt = args.format
    named_path, compression = out.compression_of(args.output)
    suffix = os.path.splitext(named_path)[1] if named_path is not None else ""
    named = (flat_format(suffix[1:]) if suffix[1:] in formats
             else out.SUFFIXES.get(suffix.lower()))
    if fmt is not None and named is not None and named != flat_format(fmt):
        # As a pull refuses it: the file's name would say one format and hold another.
        raise out.UsageError(f"{args.output!r} is {named} by its suffix, and --format says "
                             f"{fmt}: give one or the other, or a name with the suffix of the "
                             "format")
    if fmt is None and named is not None and named in ROWS:
        fmt = named
    if fmt is None and args.output is not None:
        if suffix and suffix[1:] not in formats:
            raise out.UsageError(
                f"cannot tell a flat file's format from {args.output!r}: give --format "
                f"({', '.join(formats)}) or a name with one of those suffixes (or none, for "
                f"CSV)")
        fmt = suffix[1:] or None
    if compression is not None and fmt is not None and flat_format(fmt) in ROWS:
        raise out.UsageError(f"{args.output!r}: a {flat_format(fmt)} file compresses its own "
                             f"columns; give it no {os.path.splitext(args.output)[1]}")
    with client(args) as c:
        if fmt is not None and flat_format(fmt) in ROWS:
            rows = c.flat_files.request(args.sec_type, args.req_type, args.date,
                                        progress=progress(args))
            if not rows and args.fail_if_empty:
                raise out.NoRows(no_rows(args))
            # A day without rows is the file of its columns (the list's to_arrow() has none).
            table = rows.to_arrow() if rows else None
            schema = table.schema if rows else rows._columns_schema()
            with out.output(args.output, flat_format(fmt), schema) as w:
                for batch in table.to_batches() if rows else ():
                    w.write(batch)
            if args.output is not None and not is_stdout(args.output):
                print(args.output)
            return 0
        if args.output is not None and (compression is not None or args.fail_if_empty):
            # The library writes the file's text aside; it is compressed on its way to the
            # target, and with --fail-if-empty published only where it has rows. The name
            # aside is the target's, so that the library names the file as it names the
            # target (a name without a suffix gets its format's).
            counted = Counted(progress(args))
            with stops.guarded(out.scratch, None) as scratch:
                given = named_path if compression is not None else args.output
                path = c.flatfile_to_path(args.sec_type, args.req_type, args.date,
                                          os.path.join(scratch, os.path.basename(given)
                                                       or "flatfile"), fmt, progress=counted)
                if args.fail_if_empty and counted.rows == 0:
                    raise out.NoRows(no_rows(args))
                target = args.output
                if compression is None and not out.takes_any_name(args.output):
                    target = os.path.join(os.path.dirname(args.output), os.path.basename(path))
                with open(path, "rb") as f, stops.guarded(out.published, target) as sink, \
                        out.compressed(sink, compression) as z:
                    while block := f.read(1 << 20):
                        z.write(block)
            if not is_stdout(target):
                print(target)
            return 0
        if args.output is not None:
            path = c.flatfile_to_path(args.sec_type, args.req_type, args.date, args.output, fmt,
                                      progress=progress(args))
            if not is_stdout(path):  # else the path would end the file's own text
                print(path)
            return 0
        counted = Counted(progress(args))
        with stops.guarded(out.scratch, None) as scratch:
            path = c.flatfile_to_path(args.sec_type, args.req_type, args.date,
                                      os.path.join(scratch, "flatfile"), fmt,
                                      progress=counted)
            if args.fail_if_empty and counted.rows == 0:
                raise out.NoRows(no_rows(args))
            with open(path, "rb") as f:
                out.copy_to_stdout(f)
    return 0


def no_rows(args) -> str:
    return f"no rows in the flat file of {args.sec_type} {args.req_type} {args.date}"


class Counted:
    """The `progress` of a flat file's call that notes the rows it wrote (its last report's,
    given once the call has succeeded), handing each report on to the command's bar if any."""

    def __init__(self, bar):
        self.bar, self.rows = bar, None

    def __call__(self, p) -> None:
        self.rows = p.rows
        if self.bar is not None:
            self.bar(p)


def flat_format(name: str) -> str:
    """A flat file's format by its one name: jsonl and ndjson are the same lines."""
    name = name.lower()
    return "jsonl" if name == "ndjson" else name
