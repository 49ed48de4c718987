"""How the `velqor` command ends when it is stopped: SIGINT (Ctrl-C), SIGTERM and SIGHUP alike,
at any moment, each with its conventional status (130, 143, 129) and one line on stderr, every
file it writes whole or as it was and nothing left beside it (DESIGN.md, "The command line and
notebooks").

Before the command's work begins and once it has ended there is nothing to clean up: a signal
ends the process at once. While it works, the first signal is raised where the main thread is, as
Python raises Ctrl-C (a `Stopped`, which is a KeyboardInterrupt, so that every block it is in
cleans up and the library's waits end as they do for Ctrl-C); later ones are only noted, so that
no clean-up is itself cut short. Around the making and the clean-up of a temporary the signals
are held (`guarded`): a stop then comes before the temporary exists or once its owner will
remove it."""

from __future__ import annotations

import atexit
import os
import signal
import sys
import threading
from contextlib import contextmanager

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
WORDS = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated", signal.SIGHUP: "hung up"}

STARTING, RUNNING, DONE = "starting", "running", "done"


class Stopped(KeyboardInterrupt):
    """A stop signal raised where the command's main thread was."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


class Stops:
    """The stop signals the command has received, and what a new one does. `received` may be a
    list the console script's first module (_velqor_command) noted signals in before this module
    could be imported."""

    def __init__(self, received: list | None = None):
        self.received = received if received is not None else []
        self.phase = STARTING
        self.raised = False  # the first signal was raised (and not lost in a __del__)
        self.held = 0
        self.told = False
        self.on_stop = None  # called at the first stop, before it is raised

    def saved(self):
        """The handlers this replaces, for `restore`."""
        return [(s, signal.getsignal(s)) for s in SIGNALS], sys.unraisablehook

    def restore(self, saved) -> None:
        handlers, hook = saved
        for s, handler in handlers:
            signal.signal(s, handler)
        sys.unraisablehook = hook

    def install(self) -> None:
        for s in SIGNALS:
            signal.signal(s, self.handle)
        sys.unraisablehook = self.unraisable
        if self.received:
            self.end_now()

    def handle(self, signum, frame) -> None:
        self.received.append(signum)
        if self.phase != RUNNING:
            self.end_now()
        if len(self.received) == 1 and self.on_stop is not None:
            self.on_stop()
        if not self.raised and not self.held:
            self.raised = True
            raise Stopped(self.received[0])

    def unraisable(self, unraisable) -> None:
        # A stop raised inside a finaliser (a writer's __del__) would be printed and lost: it is
        # raised again at the next check instead.
        if isinstance(unraisable.exc_value, Stopped):
            self.raised = False
            return
        sys.__unraisablehook__(unraisable)

    @property
    def signum(self) -> int | None:
        return self.received[0] if self.received else None

    def check(self) -> None:
        """Raises the stop that came while held, or whose raise was lost."""
        if self.signum is not None and not self.raised and self.phase == RUNNING:
            self.raised = True
            raise Stopped(self.signum)

    def status(self) -> int:
        return 128 + self.signum

    def tell(self) -> None:
        """The one line of a stop, once."""
        if self.told:
            return
        self.told = True
        try:
            sys.stderr.write(f"velqor: {WORDS.get(self.signum, 'stopped')}\n")
            sys.stderr.flush()
        except (OSError, ValueError):  # a terminal already gone (SIGHUP)
            pass

    def end_now(self) -> None:
        """Ends the process at once with the first signal's status: for when nothing of the
        command is left to clean up (before its work, after it, or a backfill's workers). What
        stdout still buffers is dropped: a stop is no wait for its reader (a flush to a reader
        that has stopped reading would never end, and one it interrupted cannot be reentered)."""
        self.tell()
        os._exit(self.status())

    def exit(self, status: int):
        """Ends the command's own process with `status`, or the first signal's. The steps of the
        interpreter's exit that run Python code are run here, in its order and with this
        module's handlers still set (a signal in them ends the process at once, as after the
        work): its threads joined, its exit handlers run (the library's own, logging's), stdout
        and stderr flushed, then the process ends. The interpreter's finalisation never comes:
        it gives each handled signal back its default action (death) before it is done."""
        self.phase = DONE
        shutdown = getattr(threading, "_shutdown", None)
        if shutdown is not None:
            shutdown()
        atexit._run_exitfuncs()
        if self.signum is None:
            for stream in (sys.stdout, sys.stderr):
                try:
                    stream.flush()
                except (OSError, ValueError):  # told by the command's own flush already
                    pass
        else:
            self.tell()
        # A signal that comes after the last Python instruction, in the exit itself, is one
        # the process no longer sees: it ends with the command's status.
        os._exit(self.status() if self.signum is not None else status)


STOPS = Stops()


@contextmanager
def guarded(make, *args, **kwargs):
    """The context manager `make(*args, **kwargs)` (one that makes a temporary, when made or when
    entered, and removes or publishes it) made, entered and left with the stop signals held: a
    stop comes before its temporary is made, in the block, or once the temporary is published or
    removed, never in between. (The count is raised by a statement of its own, with no call
    before it, where Python runs no signal handler.)"""
    stops = STOPS
    stops.held += 1
    try:
        cm = make(*args, **kwargs)
        value = cm.__enter__()
    finally:
        stops.held -= 1
    try:
        stops.check()
        yield value
        stops.check()
    except BaseException:
        stops.held += 1
        try:
            if cm.__exit__(*sys.exc_info()):
                return
        finally:
            stops.held -= 1
        raise
    stops.held += 1
    try:
        cm.__exit__(None, None, None)
    finally:
        stops.held -= 1
