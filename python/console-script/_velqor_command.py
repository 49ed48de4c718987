"""The `velqor` console script's first module: it notes the stop signals (SIGINT, SIGTERM,
SIGHUP) from the first moment it can, before the extension module is imported, and hands them to
the command (velqor._cli), which ends with their status and line (DESIGN.md, "The command line and
notebooks"). It is a module of its own, outside the extension, since importing anything of
`velqor` runs the extension's start-up first."""

import signal


def main():
    received = []

    def note(signum, frame):
        received.append(signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, note)
    from velqor._cli import main as command

    return command(received=received)
