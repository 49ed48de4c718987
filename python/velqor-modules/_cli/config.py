"""`velqor config`: the settings in force, and where each came from."""

from __future__ import annotations

import json
import logging
import os
import re
import types

from .common import one_line, table, velqor
from .parsing import Formatter, epilog

ENV = re.compile(r"Environment: (QUORVIN_\w+)\.")


def add_parser(commands, config):
    settings = commands.add_parser(
        "config", help="the settings in force, and where each came from",
        description="Every setting a client made by the other commands would have, with its "
                    "value and where it came from (the default, an environment variable, "
                    "--config FILE); the credentials only masked.",
        formatter_class=Formatter, epilog=epilog("velqor config --json",
                                                 anchor="#settings-and-errors"),
        parents=[config], allow_abbrev=False)
    settings.add_argument("--json", action="store_true", help="the same as one JSON object")
    settings.set_defaults(run=run_config, parser_=settings)


def masked(value: str) -> str:
    """A secret as `velqor config` shows it: never more than its last four characters, and those
    only of a long one."""
    return "****" + (value[-4:] if len(value) >= 20 else "")


def shown(value) -> str:
    if isinstance(value, list):
        return ",".join(map(str, value))
    # A URL's user information (user:password@) is a secret too.
    return re.sub(r"(?<=://)[^/@\s]+@", "****@", str(value))


IGNORED = re.compile(r"^ignoring\b.*\benv=(QUORVIN_\w+)")


class IgnoredSettings(logging.Handler):
    """Notes the environment variables the library says it ignored (a port that is no number):
    they are not shown as the source of a setting."""

    def __init__(self):
        super().__init__()
        self.names = set()

    def emit(self, record):
        m = IGNORED.search(record.getMessage())
        if m:
            self.names.add(m.group(1))


def run_config(args):
    v = velqor()
    source = getattr(args, "config", None)
    ignored = IgnoredSettings()
    logger = logging.getLogger("velqor")
    logger.addHandler(ignored)
    try:
        config = v.Config.from_dotenv(source) if source else v.Config.production()
    finally:
        logger.removeHandler(ignored)
    defaults = v.Config.from_dotenv(os.devnull)
    rows = []
    for name, attr in vars(type(config)).items():
        if name.startswith("_") or not isinstance(attr, types.GetSetDescriptorType):
            continue
        try:
            value = getattr(config, name)
        except Exception:  # a write-only attribute (reconnect_callback)
            continue
        env = ENV.search(attr.__doc__ or "")
        if env and env[1] in ignored.names:
            where = f"default ({env[1]} was ignored)"
        elif env and source is None and os.environ.get(env[1], "").strip():
            where = env[1]
        elif env and source is not None and value != getattr(defaults, name):
            where = f"{source} ({env[1]})"
        elif value != getattr(defaults, name):
            where = "derived from the environment chosen"
        else:
            where = "default"
        rows.append((name, value, where))
    key, where = credentials(source)
    if args.json:
        found = {name: {"value": value if isinstance(value, (int, float, bool, type(None)))
                        else shown(value), "from": where} for name, value, where in rows}
        found["credentials"] = {"value": key, "from": where}
        print(json.dumps(found))
        return 0
    table([("setting", "value", "from")] + [(n, shown(v), w) for n, v, w in rows]
          + [("credentials", key, where)])
    return 0


def credentials(source):
    """What the credentials of the other commands would be, and where they come from: the key
    masked, never shown."""
    if source:
        try:
            velqor().Credentials.from_dotenv(source)
        except Exception as e:
            return "unreadable: " + one_line(e), source
        return "****", source
    key = os.environ.get("QUORVIN_API_KEY", "")
    if not key.strip():
        return "none (QUORVIN_API_KEY is not set)", "QUORVIN_API_KEY"
    return "API key " + masked(key.strip()), "QUORVIN_API_KEY"
