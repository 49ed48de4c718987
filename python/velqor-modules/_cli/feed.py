"""`velqor feed SPEC...`: the real-time feed's events as JSON lines, into a file or a
recording."""

from __future__ import annotations

import sys
import threading
import time

from . import facts
from . import output as out
from .common import client, is_stdout, one_line, velqor
from .parsing import Formatter, epilog, events_output, number, path_hint


def add_parser(commands, config):
    feed = commands.add_parser(
        "feed", help="the real-time feed as JSON lines, into a file or a recording",
        formatter_class=Formatter,
        description="Subscribes to each SPEC and prints the events as JSON lines (one object "
                    "per event: its kind, its contract's fields and its own fields), or writes "
                    "them to a file (-o; in CSV, Parquet or Arrow the data events, as the "
                    "feed's batches), or records them to a recording folder (--record), until "
                    "--seconds have passed or it is stopped (Ctrl-C, SIGTERM, SIGHUP); the "
                    "session ends cleanly either way, and the file holds the events taken.\n\n"
                    "A SPEC is KIND:SYMBOL for a stock (quote:SPY), KIND:index:SYMBOL for an "
                    "index, KIND:SYMBOL:EXPIRATION:STRIKE:RIGHT for an option "
                    "(trade:SPY:20250117:450:C), or a full stream of a security type "
                    "(full_trades:option). " + spec_words() + "\n\n"
                    "The JSON lines are the data events (" + ", ".join(DATA_KINDS) + "); "
                    "--session-events adds the session's own (login_success, req_response, "
                    "contract_assigned, ping, the disconnects and reconnects ...), which a "
                    "recording keeps either way.",
        epilog=epilog("velqor feed quote:SPY trade:SPY:20250117:450:C --seconds 60 -o spy.csv",
                      anchor="#the-feed-a-recording-and-its-replay"),
        parents=[events_output(), config], allow_abbrev=False)
    path_hint(feed.add_argument("spec", nargs="+", metavar="SPEC", help="what to subscribe to"),
              "spec")
    feed.add_argument("--session-events", action="store_true",
                      help="the session's own events among the JSON lines too")
    feed.add_argument("--seconds", type=number(float, "a number of seconds, 0 or more", least=0),
                      metavar="N", help="stop after N seconds (else at Ctrl-C)")
    path_hint(feed.add_argument("--record", metavar="DIR",
                                help="record the session's events to this recording folder"),
              "dir")
    feed.add_argument("--since", metavar="TIME",
                      help="begin at this US-Eastern time of today (09:30): the history of each "
                           "stock trade or quote SPEC up to the live edge, then live")
    feed.add_argument("--fill-gaps", action="store_true",
                      help="fill each reconnect's gap in the stock trades and quotes from history")
    feed.set_defaults(run=run_feed, parser_=feed)


# The events that carry the market's data (those of the feed's batches); the others are the
# session's own, which the JSON lines leave out unless asked for.
DATA_KINDS = ("quote", "trade", "ohlcvc", "open_interest", "market_value", "index_market_value")

# The security types whose full streams the feed publishes: the library refuses the others as
# it subscribes (after the login), so the command refuses them first and completion offers
# these alone.
FULL_STREAMS = {"full_trades": ("option", "stock"), "full_open_interest": ("option",)}


def full_sec_types(kind: str) -> tuple[str, ...]:
    return FULL_STREAMS.get(kind, ())


def spec_words() -> str:
    return ("KIND is " + ", ".join(subscription_kinds()) + "; a full stream's, "
            + ", ".join(f"{k} (of {' or '.join(full_sec_types(k))})" for k in full_kinds())
            + ".")


def subscription_kinds():
    return facts.subscriptions()[1]


def full_kinds():
    return facts.subscriptions()[2]


def subscription(spec: str):
    """The subscription one of `velqor feed`'s words names, such as `quote:SPY` (its --help says
    which); a contract the library refuses is a usage mistake, told with the word, before the
    session's login."""
    try:
        return contract_subscription(spec)
    except ValueError as e:
        raise out.UsageError(f"{spec!r}: {one_line(e)}") from None


def contract_subscription(spec: str):
    v = velqor()
    kind, _, rest = spec.partition(":")
    kind = kind.lower()  # in any letter case, as a contract's words and a format's name are
    parts = rest.split(":") if rest else []
    if kind in full_kinds():
        if len(parts) != 1 or not hasattr(v.SecType, parts[0].upper()):
            raise out.UsageError(f"{spec!r}: a full stream is {kind}:SECTYPE, such as "
                                 f"{kind}:option")
        if parts[0].lower() not in full_sec_types(kind):
            raise out.UsageError(f"{spec!r}: the feed publishes {kind} of "
                                 f"{' and '.join(full_sec_types(kind))} only (a {kind} of "
                                 f"{parts[0].lower()} would never send a tick)")
        return getattr(getattr(v.SecType, parts[0].upper()), kind)()
    if kind not in subscription_kinds() or not parts:
        raise out.UsageError(f"{spec!r} is not KIND:CONTRACT; " + spec_words())
    # The symbol by the library's grammar of a request's symbols (the one a pull's symbol is held
    # to, which an end-of-day pull applies to its symbol alone): an empty one, a control
    # character or a digit other than 0-9 is refused before the login.
    v._hooks.check_market_data_call("stock_history_eod", parts[-4 if len(parts) >= 4 else -1],
                                    "20240102", "20240102")
    if len(parts) == 1:
        contract = v.Contract.stock(parts[0])
    elif len(parts) == 2 and parts[0].lower() in facts.subscriptions()[0]:
        contract = getattr(v.Contract, parts[0].lower())(parts[1])
    elif len(parts) == 4 or (len(parts) == 5 and parts[0].lower() == "option"):
        symbol, expiration, strike, right = parts[-4:]
        contract = v.Contract.option(symbol, expiration=expiration, strike=strike, right=right)
    else:
        raise out.UsageError(f"{spec!r}: a contract is SYMBOL, index:SYMBOL or "
                             "SYMBOL:EXPIRATION:STRIKE:RIGHT")
    return getattr(contract, kind)()


def fields(cls):
    """The attributes of an event or contract class, in the table's order."""
    return [n for n, d in vars(cls).items() if not n.startswith("_") and hasattr(d, "__get__")
            and not callable(getattr(cls, n))]


def event_record(event) -> dict:
    record = {"kind": event.kind}
    contract = getattr(event, "contract", None)
    if contract is not None:
        for name in fields(type(contract)):
            record[name] = getattr(contract, name)
    for name in fields(type(event)):
        if name not in ("kind", "contract"):
            record[name] = getattr(event, name)
    return record


def event_line(event) -> bytes:
    return out.json_line(event_record(event))


def wait(seconds, stop: threading.Event, watch_stdout: bool = False):
    """Until `seconds` have passed or `stop` is set; with `watch_stdout`, also until the reader
    of stdout is gone, which a feed that has no event to write would not see (raises
    StdoutClosed)."""
    deadline = None if seconds is None else time.monotonic() + seconds
    while not stop.is_set():
        if watch_stdout and out.reader_gone():
            raise out.StdoutClosed()
        left = 0.2 if deadline is None else min(0.2, deadline - time.monotonic())
        if left <= 0:
            return
        time.sleep(left)


def run_feed(args):
    subs = [subscription(s) for s in args.spec]
    check_spliced(args, subs)
    fmt = out.format_of(args.output, args.format, default="jsonl")
    if fmt != "jsonl":
        out.pyarrow()
    with client(args) as c:
        if fmt == "jsonl":
            return feed_lines(c, subs, args)
        return feed_batches(c, subs, args, fmt)


def feed_lines(c, subs, args):
    """The session's events as JSON lines (event_record), on stdout or into the file of -o,
    until --seconds have passed or a stop; with --record and no -o, only the recording."""
    ended = threading.Event()
    failed = []
    quiet = args.record is not None and args.output is None
    every = getattr(args, "session_events", False)
    with out.event_lines(args.output) as sink:
        def on_event(event):
            if event.kind == "history_failed" and not ended.is_set():
                # --since's history could not be pulled: the feed ends with its error, as
                # batches() raises it for the other formats.
                failed.append(event.error)
                ended.set()
                return
            if ended.is_set() or quiet or not (every or event.kind in DATA_KINDS):
                return
            try:
                sink.write(event_line(event))
                sink.flush()
            except BaseException as e:  # a closed stdout, a full disk: the feed ends
                failed.append(e)
                ended.set()

        with c.streaming(on_event) as session:
            recording = session.record(args.record) if args.record is not None else None
            try:
                session.subscribe_many(subs, **spliced(args))
                wait(args.seconds, ended, watch_stdout=args.output is None)
            except KeyboardInterrupt:
                pass  # a stop ends the feed as --seconds would: its events are kept
            finally:
                ended.set()
                if recording is not None:
                    recording.stop()
        if failed:
            if out.is_closed_pipe(failed[0]):
                raise out.StdoutClosed()
            raise failed[0]
    if recording is not None:
        recorded(recording, events_on_stdout=not quiet and is_stdout(args.output))
    return 0


def recorded(recording, events_on_stdout: bool):
    """The recording's one line: on stderr where stdout carries the events, so that their file
    holds them alone."""
    if recording.error is not None:
        raise recording.error
    print(f"recorded {recording.rows} events in {recording.segments} segment"
          f"{'' if recording.segments == 1 else 's'} to {recording.directory}",
          file=sys.stderr if events_on_stdout else sys.stdout)


def check_spliced(args, subs):
    """--since and --fill-gaps checked before the login, as the library checks them as it
    subscribes: a mistyped time is told at once, not after a round trip to the services."""
    if args.since is None and not args.fill_gaps:
        return
    from velqor import _splice

    refused = velqor().InvalidParameterError
    try:
        if args.since is not None:
            _splice._since_ms(args.since)
        for spec, sub in zip(args.spec, subs):
            try:
                _splice._leg_of_subscription(sub)
            except refused as e:
                raise refused(f"{spec!r}: {one_line(e)}") from None
    except refused as e:
        option = "--since" if args.since is not None else "--fill-gaps"
        text = one_line(e)
        raise out.UsageError(f"{option}: {text.removeprefix('since: ')}") from None


def spliced(args) -> dict:
    """The keywords of --since and --fill-gaps, only where given: without them the subscription
    is the plain one."""
    return ({"since": args.since} if args.since is not None else {}) | (
        {"fill_gaps": True} if args.fill_gaps else {})


def feed_batches(c, subs, args, fmt):
    feed = c.stream
    interrupted = False
    with feed.batches() as stream:
        recording = feed.record(args.record) if args.record is not None else None
        timer = None
        if args.seconds is not None:
            timer = threading.Timer(min(args.seconds, threading.TIMEOUT_MAX), stream.close)
            timer.daemon = True
        gone, finished = threading.Event(), threading.Event()
        if args.output is None:  # the stream ends when the reader of stdout is gone
            def watch():
                while not finished.is_set():
                    if out.reader_gone():
                        gone.set()
                        stream.close()
                        return
                    time.sleep(0.2)
            threading.Thread(target=watch, daemon=True, name="velqor-stdout-watch").start()
        try:
            with out.output(args.output, fmt, stream.schema) as w:
                # A stop (Ctrl-C, SIGTERM, SIGHUP) ends the feed as --seconds would: the
                # batches already taken are written, then the file is published.
                try:
                    batches = iter(stream)
                    feed.subscribe_many(subs, **spliced(args))
                    if timer is not None:
                        timer.start()
                except KeyboardInterrupt:
                    batches = iter(stream)
                    interrupted = True
                    stream.close()
                while True:
                    try:
                        batch = next(batches)
                    except StopIteration:
                        break
                    except KeyboardInterrupt:
                        interrupted = True
                        stream.close()
                        continue
                    w.write(batch)
        finally:
            finished.set()
            if timer is not None:
                timer.cancel()
            if recording is not None:
                recording.stop()
    if gone.is_set():
        raise out.StdoutClosed()
    if recording is not None:
        recorded(recording, events_on_stdout=is_stdout(args.output))
    return 0
