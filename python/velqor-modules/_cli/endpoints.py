"""`velqor endpoints [NAME]`: every endpoint, or one with its parameters and documentation."""

from __future__ import annotations

from . import facts
from . import output as out
from .parsing import PROG, Formatter, epilog, suggestion
from .pull import command_doc, documented_defaults


def add_parser(commands, config, output, progress):
    listing = commands.add_parser(
        "endpoints", help="every endpoint, or one with its parameters and documentation",
        description="Every endpoint with the list class it returns; with a NAME, its "
                    "parameters with their types and defaults, and its documentation.",
        formatter_class=Formatter, epilog=epilog("velqor endpoints stock_history_eod",
                                                 anchor="#find-an-endpoint"),
        parents=[config], allow_abbrev=False)
    listing.add_argument("name", nargs="?", metavar="NAME", help="an endpoint's name")
    listing.set_defaults(run=run_endpoints, parser_=listing)


def run_endpoints(args):
    found = facts.endpoints()
    if args.name is None:
        width = max(map(len, found))
        for e in found.values():
            print(f"{e.name:<{width}}  {e.returns}")
        return 0
    if args.name not in found:
        raise out.UsageError(suggestion(args.name, found, "endpoint", f"`{PROG} endpoints`"))
    e = found[args.name]
    defaults = documented_defaults(e.doc)
    print(f"{e.name} -> {e.returns}" + ("  (streams)" if e.streams else ""))
    print()
    width = max(len(p.option) for p in e.params)
    for p in e.params:
        what = "{" + ",".join(p.choices) + "}" if p.choices else p.kind
        if p.required:
            print(f"  {p.name.upper():<{width}}  {what}, required")
        elif p.name in defaults:
            print(f"  {p.option:<{width}}  {what}, default: {defaults[p.name]}")
        else:
            print(f"  {p.option:<{width}}  {what}")
    print()
    print(command_doc(e.doc))
    return 0
