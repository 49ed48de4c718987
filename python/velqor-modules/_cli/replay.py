"""`velqor replay DIR`: a recording's events, as the feed gives them."""

from __future__ import annotations

import os

from . import output as out
from .common import velqor
from .feed import DATA_KINDS, event_line
from .parsing import Formatter, epilog, events_output, path_hint


def add_parser(commands, config):
    replay = commands.add_parser(
        "replay", help="a recording's events, as the feed gives them",
        description="A recording's events as `velqor feed` gives them: JSON lines of its data "
                    "events on stdout (--session-events: the session's own too), or written to "
                    "a file (-o), or its data events in another format.",
        formatter_class=Formatter, epilog=epilog(
            "velqor replay spy-quotes --format csv",
            anchor="#the-feed-a-recording-and-its-replay"),
        parents=[events_output(), config], allow_abbrev=False)
    path_hint(replay.add_argument("dir", metavar="DIR", help="a recording folder (or segment)"),
              "dir")
    replay.add_argument("--session-events", action="store_true",
                        help="the session's own events among the JSON lines too, as the feed's "
                             "--session-events")
    replay.set_defaults(run=run_replay, parser_=replay)


def run_replay(args):
    v = velqor()
    if not os.path.lexists(args.dir):
        raise out.missing(args.dir)
    fmt = out.format_of(args.output, args.format, default="jsonl")
    if fmt == "jsonl":
        with out.event_lines(args.output) as sink:
            def on_event(event):
                if not (args.session_events or event.kind in DATA_KINDS):
                    return
                try:
                    sink.write(event_line(event))
                except OSError as e:
                    if out.is_closed_pipe(e):
                        raise out.StdoutClosed() from None
                    # A failed write (a full disk) ends the replay as the command's failure:
                    # an Exception would be reported as the callback's and the replay go on.
                    raise out.WriteFailed(e) from None

            try:
                v.replay(args.dir, on_event)
            except out.WriteFailed as failed:
                raise failed.error from None
        return 0
    out.pyarrow()
    # The data events, as `velqor feed` writes them from a live session's batches.
    batches = v.replay_batches(args.dir)
    with out.output(args.output, fmt, batches.schema) as w:
        for batch in batches:
            w.write(batch)
    return 0
