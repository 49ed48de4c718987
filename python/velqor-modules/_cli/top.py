"""The `velqor` command's top: its parser, made of each command's own, and its run, which ends
every failure, stop and closed stream with the command's status and one line."""

from __future__ import annotations

import argparse
import errno
import io
import os
import sys

from . import backfill, cache, endpoints, feed, flatfile, parsing, pull, replay
from . import config as settings_command
from . import output as out
from . import stops
from .common import Reports, one_line
from .completion import completion, install_completion
from .parsing import PROG, Formatter, Parser, add_verbosity, docs_page, parents


def parser(with_endpoints: bool = True) -> argparse.ArgumentParser:
    """The whole command line; the 60 endpoints' commands only `with_endpoints` (they are read
    from the type information, which the other commands do not need)."""
    config, output, progress = parents()
    top = Parser(
        prog=PROG, allow_abbrev=False, formatter_class=Formatter,
        description=f"{PROG} {parsing.version()}: the Quorvin market-data services from a shell: "
                    "historical pulls into "
                    "files or pipes, the real-time feed, recordings, flat files, backfills on "
                    "Dask and the cache of pulls. Credentials and settings come from the "
                    "QUORVIN_* environment variables, as Client.from_env() takes them, or from "
                    "--config FILE.",
        epilog="`velqor COMMAND --help` describes each command; `velqor pull ENDPOINT --help` "
               f"an endpoint.\n\n{out.STATUSES_HELP}\n\nMore: {docs_page()}")
    top.add_argument("--version", action="version", version=f"{PROG} {parsing.version()}",
                     help="print the version and exit")
    top.add_argument("--config", metavar="FILE", default=None,
                     help=next(a.help for a in config._actions if a.dest == "config"))
    add_verbosity(top, 0)
    # One or the other: printing the script and installing it are two ways of one step.
    shells = top.add_mutually_exclusive_group()
    shells.add_argument("--completion", choices=("bash", "zsh"),
                        help="print the completion script of this shell and exit")
    shells.add_argument("--install-completion", choices=("bash", "zsh"),
                        help="write the completion script into this shell's folder of "
                             "completions for the user, where the shell loads it when first "
                             "asked, and exit")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    pull.add_parser(commands, config, output, progress, with_endpoints)
    endpoints.add_parser(commands, config, output, progress)
    feed.add_parser(commands, config)
    replay.add_parser(commands, config)
    flatfile.add_parser(commands, config, progress)
    backfill.add_parser(commands, config, progress)
    cache.add_parser(commands, config)
    settings_command.add_parser(commands, config)
    return top


def normalised(argv):
    """`--start_date` as `--start-date`: options with `-` and `_` alike, as the methods' names
    have them. Nothing after `--` is touched."""
    done, result = False, []
    for word in argv:
        if word == "--":
            done = True
        elif not done and word.startswith("--"):
            name, eq, value = word.partition("=")
            word = name.replace("_", "-") + eq + value
        result.append(word)
    return result


def hint(e: BaseException) -> str:
    """How to mend an error the command's user meets first: credentials that are not set."""
    v = sys.modules.get("velqor")
    if v is not None and isinstance(e, v.QuorvinError) and "QUORVIN_API_KEY is" in str(e):
        return ("; set it with `export QUORVIN_API_KEY=...`, or give --config FILE, a .env "
                "file with QUORVIN_API_KEY=...")
    return ""


def quiet_stdout():
    """Points stdout at /dev/null, so that the interpreter's last flush of a closed pipe says
    nothing."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv=None, received=None) -> int:
    """The command: its status. `received`: the stop signals the console script's first module
    noted before this module was imported (velqor._cli.stops); given, the process is the
    command's, whose signal handlers stay until it ends, and main() ends it (`Stops.exit`, no
    return). A program that calls main() itself gets its own handlers back, and the status."""
    signals = stops.STOPS = stops.Stops(received)
    kept = None if received is not None else signals.saved()
    streams = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = (ClosedStdout() if streams[0] is None else streams[0],
                              open(os.devnull, "w") if streams[1] is None else streams[1])
    signals.install()
    reports = Reports()
    try:
        try:
            status = command(argv, signals, reports)
            signals.phase = stops.DONE
        except KeyboardInterrupt:
            signals.phase = stops.DONE
            status = 130
        reports.end()
        if signals.signum is not None:
            signals.tell()
            status = signals.status()
    finally:
        if kept is not None:
            signals.restore(kept)
            reports.close_logging()
            sys.stdout, sys.stderr = streams
    if kept is None:
        signals.exit(status)  # the command's own process: it ends here, with no finalisation
    return status


class ClosedStdout(io.TextIOBase):
    """stdout where the shell closed it (`>&-`), which Python gives as None: a write fails as
    one to a closed descriptor does (rows meant for it are an error, told in one line), while
    a command that writes nothing there (-o FILE) runs as it would with it."""

    def _closed(self, *args):
        raise OSError(errno.EBADF, "stdout is closed")

    write = fileno = _closed

    @property
    def buffer(self):
        return self

    def flush(self) -> None:
        pass


def command(argv, signals, reports) -> int:
    """The command's run and its status: every failure, those of printing its help, version or
    completion included, one line on stderr."""
    try:
        return run_command(argv, signals, reports)
    except KeyboardInterrupt:
        return 130
    except out.StdoutClosed:
        quiet_stdout()
        return 0
    except Exception as e:
        if out.is_closed_pipe(e):
            quiet_stdout()
            return 0
        try:
            sys.stdout.flush()
        except Exception:
            quiet_stdout()
        if signals.signum is not None:  # an error of a stop's clean-up: the stop is told
            return 130
        reports.end(final=one_line(e))
        more = getattr(e, "velqor_more", "")
        print(f"{PROG}: error: {one_line(e)}{more}{hint(e)}", file=sys.stderr)
        return out.status_of(e)


def run_command(argv, signals, reports) -> int:
    argv = normalised(sys.argv[1:] if argv is None else list(argv))
    needs = "pull" in argv or any(w.startswith(("--completion", "--install-completion"))
                                  for w in argv)
    top = parser(with_endpoints=needs)
    try:
        args = top.parse_args(argv)
    except SystemExit as e:
        sys.stdout.flush()  # the help or the version, whose write may fail (a full disk)
        return e.code if isinstance(e.code, int) else 2
    if args.completion is not None:
        print(completion(parser(), args.completion), end="")
        sys.stdout.flush()
        return 0
    if args.install_completion is not None:
        signals.phase = stops.RUNNING
        install_completion(parser(), args.install_completion)
        sys.stdout.flush()
        return 0
    if args.command is None:
        top.print_usage(sys.stderr)
        print(f"{PROG}: error: a command is required (`{PROG} --help` lists them)",
              file=sys.stderr)
        return 2
    if getattr(args, "run", None) is None:
        args.parser_.print_usage(sys.stderr)
        return 2
    reports.start(getattr(args, "verbosity", 0))
    signals.phase = stops.RUNNING
    signals.check()
    try:
        if getattr(args, "output", None) == "":  # a script's variable that was not set
            raise out.UsageError(
                "-o names no folder (an empty path): give the dataset's folder"
                if args.command == "backfill" else
                "-o names no file (an empty path): give a file's path, or - for stdout")
        if getattr(args, "output", None) == "-":  # stdout, as data tools take it
            if args.command == "backfill":
                raise out.UsageError("a dataset is a folder: -o - (stdout) cannot hold one")
            args.output = None
        try:
            status = args.run(args)
        except OSError as e:
            # A write's failure that names no file (pyarrow's Parquet writer onto a full disk)
            # is told by the output's path.
            output = getattr(args, "output", None)
            if e.filename is None and e.errno in out.WRITE_ERRORS and output is not None:
                raise OSError(e.errno, e.strerror, output) from None
            raise
        finally:
            if getattr(args, "bar_", None) is not None:
                args.bar_.clear()
    except Exception as e:
        # The command's refusals and the library's of an argument, before any request: told
        # with the usage of the command they were given to.
        if not isinstance(e, out.UsageError) and out.status_of(e) != out.USAGE:
            raise
        reports.end()
        try:
            args.parser_.error(str(e) if isinstance(e, out.UsageError) else one_line(e))
        except SystemExit as exit_:
            return exit_.code
    sys.stdout.flush()
    return status or 0
