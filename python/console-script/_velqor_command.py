"""The `velqor` console script's first module: it notes the stop signals (SIGINT, SIGTERM,
SIGHUP) from its first statement, before the extension module is imported, and hands them to
the command (velqor._cli), which ends with their status and line (DESIGN.md, "The command line and
notebooks"). It is a module of its own, outside the extension, since importing anything of
`velqor` runs the extension's start-up first.

The handlers are set as the module is imported, with `_signal`, which the interpreter's start-up
has loaded already (`signal` would be an import of its own, a signal's window before them). What
comes before this module's first statement (the interpreter's start-up, the script's own imports)
no code of the command's can cover."""

import _signal

_received = []


def _note(signum, frame):
    _received.append(signum)


for _s in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP):
    while True:
        try:
            _signal.signal(_s, _note)
            break
        except KeyboardInterrupt:
            # A Ctrl-C the interpreter's own handler took just before ours was set (the set
            # runs the handlers of signals already come first): noted as ours would have.
            _received.append(_signal.SIGINT)


def main():
    from velqor._cli import main as command

    # The process is the command's: main() ends it (velqor._cli.stops.Stops.exit).
    return command(received=_received)
