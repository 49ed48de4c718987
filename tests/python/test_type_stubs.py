"""The module's type information (python/velqor-stubs): it is what the generator writes from the
built module and its tables, mypy's stubtest holds it against the module, mypy --strict reads the
examples and a program that uses every surface with it, a misuse is reported, and what other
objects' `__getattr__` forwards is there under the stubs' names with their signatures."""

import ast
import copy
import importlib.util
import inspect
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import velqor
from conftest import ROOT_DIR

STUBS = ROOT_DIR / "python" / "velqor-stubs"
GENERATOR = ROOT_DIR / "python" / "stubs" / "generate.py"
TYPING = ROOT_DIR / "tests" / "python" / "typing"
BUILT_STUBS = pathlib.Path(velqor.__file__).resolve().parent / "velqor-stubs"
FACTS_TOOL = pathlib.Path(velqor.__file__).resolve().parent.parent / "python" / "velqor-stub-facts"

# The conversions' libraries ship no type information of their own here (pandas-stubs is not a
# dependency): their types read as Any, as they do for a user without them. distributed's
# LocalCluster and Client have no annotations of their own, so strict mode would refuse every
# call of them (the dask example's).
MYPY_CONFIG = """\
[mypy]
strict = True
untyped_calls_exclude = distributed
[mypy-pyarrow.*,pandas.*]
ignore_missing_imports = True
"""


def load_generator():
    spec = importlib.util.spec_from_file_location("velqor_stub_generator", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def tool_env():
    """The test run's environment, with the build's module first on the path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(BUILT_STUBS.parent), str(ROOT_DIR)])
    return env


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """Runs mypy on files, with one cache for the module's runs (under pytest's own directory)."""
    work = tmp_path_factory.mktemp("mypy")
    config = work / "mypy.ini"
    config.write_text(MYPY_CONFIG)

    def run(*args, cwd=ROOT_DIR):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--config-file", str(config),
             "--cache-dir", str(work / "cache"), "--no-error-summary", *map(str, args)],
            capture_output=True, text=True, cwd=cwd, env=tool_env(), timeout=600)

    return run


@pytest.fixture(scope="module")
def facts():
    out = subprocess.run([str(FACTS_TOOL)], capture_output=True, text=True, timeout=60, check=True)
    return json.loads(out.stdout)


# --- the file is the generator's --------------------------------------------------------------

def test_checked_in_stubs_are_what_the_generator_writes_and_the_build_carries_them():
    run = subprocess.run([sys.executable, str(GENERATOR), "--check"], capture_output=True,
                         text=True, env=tool_env(), timeout=300)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr
    checked_in = sorted(p.name for p in STUBS.glob("*.pyi"))
    assert checked_in == ["__init__.pyi", "dask.pyi", "util.pyi"]
    for name in checked_in:
        assert (BUILT_STUBS / name).read_text() == (STUBS / name).read_text(), name


def test_the_check_fails_on_a_stub_that_differs(tmp_path):
    out = tmp_path / "velqor-stubs"
    shutil.copytree(STUBS, out)
    text = (out / "__init__.pyi").read_text()
    (out / "__init__.pyi").write_text(text.replace("-> EodTickList:", "-> TradeTickList:", 1))
    run = subprocess.run([sys.executable, str(GENERATOR), "--check", "--out", str(out)],
                         capture_output=True, text=True, env=tool_env(), timeout=300)
    assert run.returncode == 1
    assert "-    def stock_history_eod(self" in run.stdout
    assert "__init__.pyi differ from what the module and its tables give" in run.stderr
    assert (out / "__init__.pyi").read_text() != text  # --check wrote nothing


def drop_line(text, line, after=""):
    """The text without the first `line` that follows `after`."""
    at = text.index(after)
    assert line in text[at:], line
    return text[:at] + text[at:].replace(line, "", 1)


def drop_item(rows, key, value):
    rows.pop([r[key] for r in rows].index(value))


# What the generator refuses: a surface that neither a table nor surface.pyi types, named.
UNTYPED = [
    ("a method of a hand-written class", "surface",
     lambda s: drop_line(s, "    def close(self) -> None: ...\n", "class Client:"),
     "`Client.close` has no type"),
    ("a function of velqor.util", "surface",
     lambda s: drop_line(s, "    def timestamp_ms(date: int, ms_of_day: int) -> int | None: ...\n"),
     "`util.timestamp_ms` has no type"),
    ("a module function", "surface",
     lambda s: drop_line(s, "def split_date_range(start: str, end: str) -> list[tuple[str, str]]: ...\n"),
     "`split_date_range` has no type"),
    ("a member of a family's template", "surface",
     lambda s: drop_line(s, "    def to_polars(self) -> polars.DataFrame: ...\n",
                         "class _TickListTemplate(Sequence[_Row]):"),
     "`CalendarDayList.to_polars` has no type"),
    ("an endpoint parameter", "facts",
     lambda f: f["endpoints"][[e["name"] for e in f["endpoints"]].index("stock_history_eod")]
     ["params"].pop(0),
     "MarketDataView.stock_history_eod: no type for parameter `symbol`"),
    ("a tick kind", "facts", lambda f: drop_item(f["tick_kinds"], "class", "EodTick"),
     "`EodTick` has no type"),
    ("a Config key", "facts", lambda f: drop_item(f["config"], "attribute", "wait_mode"),
     "`Config.wait_mode` has no type"),
    ("a feed event", "facts", lambda f: drop_item(f["events"], "class", "Ping"),
     "`Ping` has no type"),
    ("an event class the module's union lacks", "facts",
     lambda f: f["events"][[e["class"] for e in f["events"]].index("ContractRef")].update(
         kind="contract"),
     "`StreamEvent` of the module is not the union of the event classes"),
    ("a fixed set of texts", "facts", lambda f: f["closed_texts"].update(new_set=["a", "b"]),
     "the fixed set of texts `new_set` has no alias"),
    ("an enumeration the module lacks", "facts",
     lambda f: f["endpoints"][0]["params"][-1].update(enum="Exchange"),
     "takes members of `Exchange`, which the module does not have"),
    ("a placeholder of an opening the family has no class for", "surface",
     lambda s: s.replace("A row of a `_List`, got", "A row of a `_List` and a `_Iter`, got", 1),
     "the docstring of _TickRowTemplate names a placeholder that `CalendarDay` has no class for"),
]


def test_each_class_opens_with_the_module_s_documentation_then_surface_s(facts):
    """A class's stub docstring is the module's documentation of it, which the module keeps as
    it is, then the opening surface.pyi gives it: its own (Client, whose module documentation
    is empty), or its family template's with the class's names put in."""
    generator = load_generator()
    surface = generator.SURFACE.read_text()
    files = generator.Generator(velqor, facts, surface).files()
    tree = ast.parse(files["__init__.pyi"])
    docs = {n.name: ast.get_docstring(n) for n in tree.body if isinstance(n, ast.ClassDef)}
    surface_docs = {n.name: ast.get_docstring(n) for n in ast.parse(surface).body
                    if isinstance(n, ast.ClassDef)}
    assert velqor.Client.__doc__ in (None, "")
    assert docs["Client"] == surface_docs["Client"]
    assert docs["MarketDataClient"] == (inspect.cleandoc(velqor.MarketDataClient.__doc__)
                                        + "\n\n" + surface_docs["MarketDataClient"])
    assert docs["TradeTickList"].startswith(inspect.cleandoc(velqor.TradeTickList.__doc__))
    assert "`TradeTickList(ticks)` from a sequence of `TradeTick` rows" in docs["TradeTickList"]
    assert "`client.market_data.stock_history_trade_builder(...)`" in \
        docs["StockHistoryTradeBuilder"]
    assert not any("_Self" in d or "_Method" in d for d in docs.values() if d)


@pytest.mark.parametrize("what, where, edit, message", UNTYPED, ids=[c[0] for c in UNTYPED])
def test_the_generator_refuses_a_surface_nothing_types(facts, what, where, edit, message):
    generator = load_generator()
    surface = generator.SURFACE.read_text()
    # The untouched inputs give the checked-in stubs.
    files = generator.Generator(velqor, facts, surface).files()
    assert files["__init__.pyi"] == (STUBS / "__init__.pyi").read_text()
    table = copy.deepcopy(facts)
    if where == "surface":
        surface = edit(surface)
    else:
        edit(table)
    with pytest.raises(generator.GenerationError) as raised:
        generator.Generator(velqor, table, surface).files()
    assert message in str(raised.value)


# --- stubtest ------------------------------------------------------------------------------------

def test_stubtest_holds_the_stubs_against_the_module(tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "velqor", "--allowlist",
         str(TYPING / "stubtest_allowlist.txt"), "--mypy-config-file", str(tmp_path / "none.ini")],
        capture_output=True, text=True, env=tool_env(), cwd=tmp_path, timeout=600)
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-2000:]
    assert "Success: no issues found" in run.stdout
    # The stubs stubtest read are the build's, beside the module.
    assert "error" not in run.stdout.lower()


# --- mypy as a user runs it ----------------------------------------------------------------------

@pytest.mark.parametrize("python", ["", "3.10"], ids=["this-python", "python-3.10"])
def test_strict_mypy_reads_the_examples_and_every_surface(mypy_run, python):
    """Also for the oldest interpreter the module serves, where the stubs must not need what
    came later (an annotation of theirs that did would read as Any, which `assert_type` sees)."""
    examples = sorted((ROOT_DIR / "examples").glob("*.py"))
    assert examples
    options = ["--python-version", python] if python else []
    run = mypy_run(*options, *examples, TYPING / "every_surface.py")
    assert run.returncode == 0, run.stdout + run.stderr


# Misuses mypy reports with the stubs: each program alone, with the one error it must draw.
MISUSES = {
    "wrong_argument_type":
        ("md.stock_history_eod(20240102, '20240102', '20240105')",
         'Argument 1 to "stock_history_eod" of "MarketDataView" has incompatible type "int"; '
         'expected "str"'),
    "misspelt_method":
        ("md.stock_histroy_eod('AAPL', '20240102', '20240105')",
         '"MarketDataView" has no attribute "stock_histroy_eod"'),
    "setter_of_another_builder":
        ("md.stock_history_eod_builder('AAPL', '20240102', '20240105').venue('nqb')",
         '"StockHistoryEodBuilder" has no attribute "venue"'),
    "option_given_positionally":
        ("md.stock_history_trade('AAPL', '20240102')",
         'Too many positional arguments for "stock_history_trade" of "MarketDataView"'),
    "chunk_handler_of_other_rows":
        ("md.stock_history_trade_builder('AAPL').stream(lambda chunk: chunk[0].bid)",
         '"TradeTick" has no attribute "bid"'),
    "awaitable_used_as_its_result":
        ("len(md.stock_history_eod_async('AAPL', '20240102', '20240105'))",
         'Argument 1 to "len" has incompatible type "Future[EodTickList]"'),
    "setting_of_the_wrong_type":
        ("velqor.Config.production().request_timeout_secs = '60'",
         'Incompatible types in assignment (expression has type "str", variable has type "int")'),
    "misspelt_setting":
        ("velqor.Config.production().request_timeout = 60",
         '"Config" has no attribute "request_timeout"'),
    "row_field_written":
        ("md.stock_history_eod('AAPL', '20240102', '20240105')[0].close = 1.0",
         'Property "close" defined in "EodTick" is read-only'),
    "event_field_of_another_event":
        ("e: object = None\nif isinstance(e, velqor.Quote):\n    print(e.price)",
         '"Quote" has no attribute "price"'),
    "progress_of_a_pull_never_cut_into_bands":
        ("md.stock_history_eod('AAPL', '20240102', '20240105', progress=True)",
         'Unexpected keyword argument "progress" for "stock_history_eod" of "MarketDataView"'),
    "util_of_the_wrong_type":
        ("velqor.util.timestamp_ms('20240102', 0)",
         'Argument 1 to "timestamp_ms" has incompatible type "str"; expected "int"'),
    "setting_of_a_word_not_among_its_words":
        ("velqor.Config.production().bulk_fetch = 'autp'",
         'Incompatible types in assignment (expression has type "Literal[\'autp\']", variable '
         'has type "Literal[\'auto\', \'off\']")'),
    "flat_file_format_not_written":
        ("velqor.Client.from_env().flatfile_to_path('STOCK', 'EOD', '20240102', 'out', "
         "format='parquet')",
         'Argument "format" to "flatfile_to_path" of "Client" has incompatible type '
         '"Literal[\'parquet\']"; expected "Literal[\'csv\', \'jsonl\', \'ndjson\', \'json\', '
         '\'html\'] | None"'),
    "flat_file_security_type_misspelt":
        ("velqor.Client.from_env().flat_files.request('STOKC', 'EOD', '20240102')",
         'Argument 1 to "request" of "FlatFilesNamespace" has incompatible type '
         '"Literal[\'STOKC\']"; expected "Literal[\'OPTION\', \'STOCK\', \'INDEX\']"'),
    "backpressure_misspelt":
        ("velqor.Client.from_env().stream.batches(backpressure='dropp')",
         'Argument "backpressure" to "batches" of "StreamView" has incompatible type '
         '"Literal[\'dropp\']"; expected "Literal[\'block\', \'drop_oldest\'] | None"'),
    "option_right_of_no_side":
        ("velqor.Contract.option('SPY', expiration='20250117', strike=450, right='X')",
         'Argument "right" to "option" of "Contract" has incompatible type "Literal[\'X\']"; '
         'expected "Literal[\'call\', \'put\', \'C\', \'P\'] | Right"'),
    "builder_right_misspelt":
        ("md.option_snapshot_ohlc_builder('SPY', '20250117').right('X')",
         'Argument 1 to "right" of "OptionSnapshotOhlcBuilder" has incompatible type '
         '"Literal[\'X\']"; expected "Literal[\'call\', \'put\', \'both\', \'C\', \'P\', \'*\'] '
         '| Right"'),
    "venue_misspelt":
        ("md.stock_history_trade('AAPL', date='20240102', venue='nqbb')",
         'Argument "venue" to "stock_history_trade" of "MarketDataView" has incompatible type '
         '"Literal[\'nqbb\']"; expected "Literal[\'nqb\', \'utp_cta\'] | Venue | None"'),
    "client_environment_misspelt":
        ("velqor.Client.from_env(market_data_type='PRDO')",
         'Argument "market_data_type" to "from_env" of "Client" has incompatible type '
         '"Literal[\'PRDO\']"; expected "Literal[\'PROD\', \'STAGE\'] | None"'),
    "callback_of_one_event_class":
        ("def on_quote(e: velqor.Quote) -> None: ...\n"
         "velqor.Client.from_env().stream.start_streaming(on_quote)",
         'Argument 1 to "start_streaming" of "StreamView" has incompatible type '
         '"Callable[[Quote], None]"; expected "Callable[[Connected | ContractAssigned | '),
    "typed_list_written":
        ("md.stock_history_eod('AAPL', '20240102', '20240105')[0] = velqor.EodTick()",
         'Unsupported target for indexed assignment ("EodTickList")'),
    "recorded_answer_of_another_list":
        ("trades: velqor.TradeTickList = velqor.decode_response_bytes('stock_history_eod', [])",
         'Incompatible types in assignment (expression has type "EodTickList", variable has '
         'type "TradeTickList")'),
}


def test_a_misuse_is_reported(mypy_run, tmp_path):
    files = {}
    for name, (code, _) in MISUSES.items():
        path = tmp_path / f"{name}.py"
        path.write_text("import velqor\n\nmd = velqor.Client.from_env().market_data\n"
                        f"{code}\n")
        files[name] = path
    run = mypy_run(*files.values(), cwd=tmp_path)
    assert run.returncode == 1, run.stdout + run.stderr
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    for name, (_, message) in MISUSES.items():
        mine = [e for e in errors if e.startswith(f"{name}.py:")]
        assert len(mine) == 1 and message in mine[0], (name, mine)
    assert len(errors) == len(MISUSES), errors


# --- what `__getattr__` forwards -----------------------------------------------------------------

def stub_members(tree, name):
    """The functions and properties the stubs give class `name`, with its bases' (in the stubs)."""
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    out = {}
    pending = [name]
    while pending:
        node = classes[pending.pop(0)]
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and item.name not in out:
                out[item.name] = item
        pending += [ast.unparse(b) for b in node.bases if ast.unparse(b) in classes]
    return out


def stub_params(fn):
    names = [a.arg for a in fn.args.posonlyargs + fn.args.args + fn.args.kwonlyargs]
    decorators = {ast.unparse(d) for d in fn.decorator_list}
    if "staticmethod" not in decorators:
        names = names[1:]
    return names, "property" in decorators


def check_forwards(obj, members):
    for name, fn in members.items():
        if name.startswith("__"):
            continue
        attr = getattr(obj, name)  # forwarded, or the object's own
        params, is_property = stub_params(fn)
        if not is_property:
            assert list(inspect.signature(attr).parameters) == params, name


@pytest.fixture(scope="module")
def stub_tree():
    return ast.parse((STUBS / "__init__.pyi").read_text())


async def test_the_async_client_has_what_its_stub_says(services, stub_tree):
    members = stub_members(stub_tree, "AsyncClient")
    assert "stock_history_eod_async" in members and "stock_history_eod" not in members
    assert {"subscribe", "batches", "flat_files", "option_eod_async"} <= set(members)
    client = await velqor.AsyncClient.connect(
        velqor.Credentials(email="user@example.com", password="pw"), velqor.Config.production())
    try:
        check_forwards(client, members)
    finally:
        await client.close()


def test_the_market_data_client_and_the_session_have_what_their_stubs_say(services, stub_tree):
    members = stub_members(stub_tree, "MarketDataClient")
    assert {"stock_history_eod", "stock_history_eod_async", "stock_history_eod_builder",
            "session_uuid", "flatfile_to_path"} <= set(members)
    assert "subscribe" not in members
    creds = velqor.Credentials(email="user@example.com", password="pw")
    with velqor.MarketDataClient(creds, velqor.Config.production()) as md:
        check_forwards(md, members)
    members = stub_members(stub_tree, "StreamingSession")
    assert {"subscribe", "subscribe_many", "await_drain", "panic_count"} <= set(members)
    with velqor.Client(creds) as client:
        check_forwards(client.streaming(print), members)
