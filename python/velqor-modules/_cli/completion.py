"""`velqor --completion SHELL` and `--install-completion SHELL`: the shell completion of the
command, written by shtab from its parser."""

from __future__ import annotations

import argparse
import os

from . import output as out
from . import stops
from .common import velqor
from .feed import full_kinds, full_sec_types, subscription_kinds
from .parsing import PROG


def feed_specs() -> list[str]:
    """What `velqor feed <TAB>` offers: each kind's `KIND:` and each full stream the feed
    publishes."""
    sec_types = [n.lower() for n in dir(velqor().SecType) if n.isupper()]
    return ([f"{k}:" for k in subscription_kinds()]
            + [f"{k}:{t}" for k in full_kinds() for t in sec_types if t in full_sec_types(k)])


def completion(top, shell: str) -> str:
    import shtab
    specs = feed_specs()
    hints = {"file": shtab.FILE, "dir": shtab.DIRECTORY, "spec": {
        "bash": "_velqor_feed_specs",
        "zsh": "(" + " ".join(x.replace(":", "\\:") for x in specs) + ")",
        "preamble": {"bash": "_velqor_feed_specs() {\n"
                             f"  compgen -W \"{' '.join(specs)}\" -- \"$1\"\n}}\n"}}}
    stack = [top]
    while stack:
        p = stack.pop()
        for action in p._actions:
            if getattr(action, "velqor_path", None):
                action.complete = hints[action.velqor_path]
            if isinstance(action, argparse._SubParsersAction):
                stack.extend(action.choices.values())
    return shtab.complete(top, shell=shell)


def install_completion(top, shell: str) -> None:
    """The completion script written once where the shell's completion loads it from on demand
    (bash-completion's folder for the user; a folder of zsh functions), so that no shell start
    runs it."""
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local",
                                                           "share")
    if shell == "bash":
        folder = os.path.join(os.environ.get("BASH_COMPLETION_USER_DIR")
                              or os.path.join(data, "bash-completion"), "completions")
        path, then = os.path.join(folder, PROG), "a new shell completes velqor at its first TAB"
    else:
        folder = os.path.join(data, "zsh", "site-functions")
        path, then = os.path.join(folder, f"_{PROG}"), (
            f"zsh loads it once the folder is on its fpath: add `fpath+=({folder})` before "
            "compinit in ~/.zshrc")
    os.makedirs(folder, exist_ok=True)
    script = completion(top, shell)
    with stops.guarded(out.published, path) as f:
        f.write(script.encode())
    print(f"wrote {path}; {then}")
