"""What every command of `velqor` shares in its parsing: the parser and its usage errors, the
help's layout, the arguments' types and checks, and the options several commands take."""

from __future__ import annotations

import argparse
import datetime
import difflib
import re
import sys
import textwrap

from . import output as out

PROG = "velqor"

KIND_HELP = {
    "text": "text",
    "date": "a date, 20240102 or 2024-01-02",
    "time": "a time of day (US-Eastern), 09:30 or 09:30:00.000",
    "symbols": "one or more symbols",
    "int": "an integer",
    "float": "a number",
    "bool": "true or false",
    "choice": "one of the choices, in any letter case",
}


class Choices(tuple):
    """A closed set of texts, taken in any letter case as the library's parsers take them."""

    def __contains__(self, value) -> bool:
        return isinstance(value, str) and value.lower() in {c.lower() for c in self}


def boolean(text: str) -> bool:
    words = {"true": True, "yes": True, "1": True, "false": False, "no": False, "0": False}
    if text.lower() not in words:
        raise argparse.ArgumentTypeError(f"{text!r} is not true or false")
    return words[text.lower()]


def number(convert, what, least=None):
    """A parser of a number argument: `what` names what it takes; `least`, the smallest value it
    takes. A number that is not finite is refused, and so is one written with digits other than
    0-9 (Python reads a full-width "５" as 5; the service and a script's reader would not)."""
    def parse(text):
        if not text.isascii():
            raise argparse.ArgumentTypeError(f"{text!r} is not {what} (write its digits as 0-9)")
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}") from None
        if value != value or value in (float("inf"), float("-inf")):
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}")
        if least is not None and value < least:
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}")
        return value
    parse.__name__ = what
    return parse


# The endpoints' integer parameters (a time-out, a count of strikes or of days) are counts: none
# is negative. Their largest values are the library's, which refuses one beyond them.
CONVERT = {"int": number(int, "a whole number, 0 or more", least=0),
           "float": number(float, "a number"), "bool": boolean}


class Formatter(argparse.RawDescriptionHelpFormatter):
    """Keeps a description's paragraphs and list items apart, each wrapped to the terminal; a
    line indented by two spaces (an example's command) is kept as it is. A positional's
    choices, which its metavar hides in the usage, are listed in its help."""

    def _get_help_string(self, action):
        text = super()._get_help_string(action)
        if (not action.option_strings and action.choices and action.metavar is not None
                and not isinstance(action, argparse._SubParsersAction)):
            closed = isinstance(action.choices, Choices)
            text = (f"{text or ''}: one of {', '.join(map(str, action.choices))}"
                    f"{', in any letter case' if closed else ''}").lstrip(": ")
        return text

    def _fill_text(self, text, width, indent):
        blocks = []
        for block in text.split("\n\n"):
            lines = []
            for line in block.split("\n"):
                bullet = "  " if line.startswith("- ") else ""
                if line.startswith("  "):
                    lines.append(indent + line)
                    continue
                lines.append(textwrap.fill(line, width, initial_indent=indent,
                                           subsequent_indent=indent + bullet)
                             if line.strip() else "")
            blocks.append("\n".join(lines))
        return "\n\n".join(blocks)


def suggestion(value, names, what: str, listing: str) -> str:
    """What a usage error says of a name that is none of `names`: the nearest ones, else where
    they are listed (never all of them)."""
    near = difflib.get_close_matches(str(value), list(names), n=3, cutoff=0.6)
    if near:
        return (f"invalid choice: {value!r} (no {what} of that name; did you mean "
                f"{' or '.join(near)}?)")
    return f"invalid choice: {value!r} (no {what} of that name; {listing} lists them)"


class Parser(argparse.ArgumentParser):
    """argparse's parser with the command's usage errors: a name of a long list gets its nearest
    names, and words left over are told with the usage of the command they were given to."""

    def _check_value(self, action, value):
        if (isinstance(action, argparse._SubParsersAction) and value not in action.choices
                and len(action.choices) > 12):
            raise argparse.ArgumentError(action, suggestion(
                value, action.choices, "endpoint", f"`{PROG} endpoints`"))
        super()._check_value(action, value)

    def _print_message(self, message, file=None):
        # argparse drops a failed write of what it prints (CPython 3.11.7 and later), which
        # leaves a help or a version that never reached stdout (closed, full, unbuffered) as
        # status 0: a write to stdout fails as the command's other writes do, in one line.
        if not message:
            return
        file = file or sys.stderr
        if file is sys.stdout:
            file.write(message)
            file.flush()
            return
        try:
            file.write(message)
        except (AttributeError, OSError):
            pass

    def error(self, message):
        # A usage error is one line whatever the words it names hold: a control character of a
        # word (a newline a script's variable carried) is shown escaped, as a repr shows it.
        super().error(CONTROLS.sub(lambda m: repr(m.group())[1:-1], message))

    def parse_args(self, args=None, namespace=None):
        parsed, extras = self.parse_known_args(args, namespace)
        if extras:
            parser = getattr(parsed, "parser_", self)
            parser.error("unrecognized arguments: " + " ".join(extras) + meant(parser, extras))
        return parsed


# The characters that would break a line or hide in it (C0 and C1 controls, the line and
# paragraph separators).
CONTROLS = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")


def meant(parser, extras) -> str:
    """What an unknown option was likely meant as: the command's nearest options."""
    options = [o for a in parser._actions for o in a.option_strings if o.startswith("--")]
    near = []
    for word in extras:
        if word.startswith("--"):
            near += [o for o in difflib.get_close_matches(word.split("=", 1)[0], options, n=2,
                                                          cutoff=0.6) if o not in near]
    return f" (did you mean {' or '.join(near)}?)" if near else ""


def version() -> str:
    """The distribution's version: the module's, else (the documentation's build, which reads
    the parser without the module) the installed distribution's metadata."""
    found = getattr(sys.modules.get("velqor"), "__version__", None)
    if found is None:
        try:
            from importlib import metadata
            found = metadata.version("velqor-py")
        except Exception:
            found = "(unknown version)"
    return found


def docs_page(anchor: str = "") -> str:
    """Where the documentation tells of the command: the page of the distribution's documentation
    address, or (where the metadata gives none) the page's address within the documentation."""
    try:
        from importlib import metadata
        urls = metadata.metadata("velqor-py").get_all("Project-URL") or []
    except Exception:
        urls = []
    for entry in urls:
        label, _, url = entry.partition(",")
        if label.strip().lower() in ("documentation", "docs", "homepage"):
            return f"{url.strip().rstrip('/')}/guide/command-line.html{anchor}"
    return (f"guide/command-line.html{anchor} of the velqor documentation (the guide's page "
            "\"The command line\")")


def epilog(*examples: str, anchor: str = "") -> str:
    lines = "\n".join(f"  {x}" for x in examples)
    return f"Example:\n{lines}\n\nMore: {docs_page(anchor)}"


def path_hint(action, kind):
    # What the shell completes this argument with (_completion); argparse ignores it.
    action.velqor_path = kind
    return action


def add_verbosity(p, default):
    """-q and -v: how much of the library's log the command shows (Reports)."""
    group = p.add_mutually_exclusive_group()
    group.add_argument("-q", "--quiet", dest="verbosity", action="store_const", const=-1,
                       default=default, help="show none of the library's warnings")
    group.add_argument("-v", "--verbose", dest="verbosity", action="count", default=default,
                       help="show the library's INFO log records too (-vv: its DEBUG ones)")


def parents():
    """The options every command takes: where its settings come from, and (for those that write
    rows) where they go and the progress bar."""
    config = argparse.ArgumentParser(add_help=False)
    add_verbosity(config, argparse.SUPPRESS)
    config.add_argument(
        "--config", metavar="FILE", default=argparse.SUPPRESS,
        help="the credentials and settings of this .env file, as Client.from_dotenv reads it "
             "(else the QUORVIN_* environment variables, as Client.from_env)")
    output = output_options(
        "write the rows to this file, in the format of its suffix (.csv, .jsonl, .parquet, "
        ".arrow for an Arrow IPC file); it appears whole or not at all. Without it, or with -, "
        "the rows go to stdout",
        "the format of the rows (stdout: csv by default; arrow is an Arrow IPC stream there)")
    progress = argparse.ArgumentParser(add_help=False)
    progress.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                          help="a progress bar on stderr (by default when it is a terminal)")
    return config, output, progress


def output_options(output_help: str, format_help: str) -> argparse.ArgumentParser:
    """-o and --format, with what they say of the command's rows or events."""
    output = argparse.ArgumentParser(add_help=False)
    path_hint(output.add_argument("-o", "--output", metavar="PATH", help=output_help), "file")
    # In any letter case (JSONL), as flatfile's --format and a suffix are taken.
    output.add_argument("--format", choices=out.FORMATS, type=str.lower, help=format_help)
    return output


def events_output():
    """-o and --format of the feed and of a replay, whose JSON lines are one object per event."""
    return output_options(
        "write the events to this file, in the format of its suffix (.jsonl, .csv, .parquet, "
        ".arrow for an Arrow IPC file); it appears whole or not at all. Without it, or with -, "
        "they go to stdout",
        "the format of the events: jsonl (the default, on stdout too) an object per event, its "
        "kind, its contract's fields and its own; csv, parquet and arrow the data events as the "
        "feed's batches' columns (arrow is an Arrow IPC stream on stdout)")


def compact_date(text):
    """A date argument as YYYYMMDD where it is one of the two forms the library takes, else
    None (the library then says what is wrong with it)."""
    if isinstance(text, str):
        digits = text.replace("-", "") if len(text) == 10 and text[4::3] == "--" else text
        if len(digits) == 8 and digits.isascii() and digits.isdigit():
            try:
                datetime.date(int(digits[:4]), int(digits[4:6]), int(digits[6:]))
            except ValueError:  # no day of the calendar: the library says so
                return None
            return digits
    return None


def check_dates(args):
    """The rules of a command's dates the service would otherwise answer for after a request:
    `--date` or `--start-date` with `--end-date` (where all three are options), and a range that
    does not end before it starts."""
    date, start, end = (getattr(args, n, None) for n in ("date", "start_date", "end_date"))
    if date is not None and (start is not None or end is not None):
        raise out.UsageError("give --date or --start-date with --end-date, not both")
    if hasattr(args, "date") and (start is None) != (end is None):
        raise out.UsageError("--start-date and --end-date go together (or give --date)")
    first, last = compact_date(start), compact_date(end)
    if first is not None and last is not None and first > last:
        raise out.UsageError(f"the range ends before it starts: {end} is before {start}")
