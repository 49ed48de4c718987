"""What `import velqor` publishes, in which order, and how its callables bind arguments."""

import glob
import importlib
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys
import typing

import pytest

import velqor
from conftest import run_python

# Every public name of the module, in publishing order. Names of groups that are not part of
# the module yet are simply absent; the rest must keep this order.
FULL_ORDER = (
    ["Credentials", "Config", "Client", "MarketDataView", "StreamView", "RecordBatchStream",
     "Recording", "ReplayBatches", "AsyncClient", "StreamingClient", "MarketDataClient", "StreamingSession",
     "Contract", "Subscription", "SecType", "__fluent_api__", "__fluent_classes__",
     "FlatFilesNamespace", "FlatFileRowList", "Progress",
     "ContractRef", "Connected", "ContractAssigned", "Disconnected", "HistoryFailed",
     "IndexMarketValue",
     "LoginSuccess", "MarketClose", "MarketOpen", "MarketValue", "Ohlcvc", "OpenInterest",
     "ParseError", "Ping", "Quote", "Reconnected", "ReconnectedServer", "Reconnecting",
     "ReconnectsExhausted", "RecordingBehind", "RecordingError", "ReqResponse", "Restart",
     "ServerError", "Trade", "UnknownControl", "UnknownFrame", "StreamEvent"]
    + [name for row in ["CalendarDay", "EodTick", "GreeksAllTick", "GreeksEodTick",
                        "GreeksFirstOrderTick", "GreeksSecondOrderTick", "GreeksThirdOrderTick",
                        "IndexPriceAtTimeTick", "InterestRateTick", "IvTick", "MarketValueTick",
                        "OhlcTick", "OpenInterestTick", "OptionContract", "PriceTick",
                        "QuoteTick", "TradeGreeksAllTick", "TradeGreeksFirstOrderTick",
                        "TradeGreeksImpliedVolatilityTick", "TradeGreeksSecondOrderTick",
                        "TradeGreeksThirdOrderTick", "TradeQuoteTick", "TradeTick"]
       for name in (row, row + "List", row + "ListIter")]
    + ["StringList", "StringListIter"]
    + [e + "Builder" for e in [
        "StockListSymbols", "StockListDates", "StockSnapshotOhlc", "StockSnapshotTrade",
        "StockSnapshotQuote", "StockSnapshotMarketValue", "StockHistoryEod", "StockHistoryOhlc",
        "StockHistoryTrade", "StockHistoryQuote", "StockHistoryTradeQuote", "StockAtTimeTrade",
        "StockAtTimeQuote", "OptionListSymbols", "OptionListDates", "OptionListExpirations",
        "OptionListStrikes", "OptionListContracts", "OptionSnapshotOhlc", "OptionSnapshotTrade",
        "OptionSnapshotQuote", "OptionSnapshotOpenInterest", "OptionSnapshotMarketValue",
        "OptionSnapshotGreeksImpliedVolatility", "OptionSnapshotGreeksAll",
        "OptionSnapshotGreeksFirstOrder", "OptionSnapshotGreeksSecondOrder",
        "OptionSnapshotGreeksThirdOrder", "OptionHistoryEod", "OptionHistoryOhlc",
        "OptionHistoryTrade", "OptionHistoryQuote", "OptionHistoryTradeQuote",
        "OptionHistoryOpenInterest", "OptionHistoryGreeksEod", "OptionHistoryGreeksAll",
        "OptionHistoryTradeGreeksAll", "OptionHistoryGreeksFirstOrder",
        "OptionHistoryTradeGreeksFirstOrder", "OptionHistoryGreeksSecondOrder",
        "OptionHistoryTradeGreeksSecondOrder", "OptionHistoryGreeksThirdOrder",
        "OptionHistoryTradeGreeksThirdOrder", "OptionHistoryGreeksImpliedVolatility",
        "OptionHistoryTradeGreeksImpliedVolatility", "OptionAtTimeTrade", "OptionAtTimeQuote",
        "IndexListSymbols", "IndexListDates", "IndexSnapshotOhlc", "IndexSnapshotPrice",
        "IndexSnapshotMarketValue", "IndexHistoryEod", "IndexHistoryOhlc", "IndexHistoryPrice",
        "IndexAtTimePrice", "CalendarOpenToday", "CalendarOnDate", "CalendarYear",
        "InterestRateHistoryEod"]]
    + ["Right", "Venue", "Interval", "RateType", "RequestType", "Version", "util"]
    + ["QuorvinError", "AuthenticationError", "InvalidCredentialsError", "SubscriptionError",
       "RateLimitError", "InvalidParameterError", "SchemaMismatchError", "NetworkError",
       "UnavailableError", "DeadlineExceededError", "NotFoundError", "StreamError", "ConfigError",
       "NoDataFoundError", "TimeoutError"]
    + ["Cache"]
    + ["decode_response_bytes", "split_date_range", "replay", "replay_batches", "recording",
       "recording_to_parquet", "_blocked_strelq_methods",
       "__bench_flood_events", "__bench_flood_events_batched_calls",
       "__bench_flood_events_batched_list", "__bench_flood_events_arrow"]
)

BUILT = ["Credentials", "Config", "Client", "MarketDataView", "StreamView", "AsyncClient",
         "StreamingClient", "MarketDataClient", "Contract", "Subscription", "SecType",
         "__fluent_api__", "__fluent_classes__", "StringList", "StringListIter", "Right", "Venue",
         "Interval", "RateType", "RequestType", "Version", "util", "QuorvinError",
         "InvalidParameterError", "NoDataFoundError", "TimeoutError", "split_date_range",
         "CalendarDay", "TradeTickList", "TradeTickListIter", "decode_response_bytes", "_blocked_strelq_methods"]


def test_all_is_the_publishing_order_of_the_built_groups():
    assert len(FULL_ORDER) == len(set(FULL_ORDER))
    assert velqor.__all__ == [n for n in FULL_ORDER if hasattr(velqor, n)]
    assert set(BUILT) <= set(velqor.__all__)
    # Nothing outside __all__ but the module's own attributes (its version among them), no test
    # or benchmark hook. `__path__` names the folder of the submodules written in Python, and one
    # of them that a test of this run imported is an attribute too.
    own = {"__name__", "__doc__", "__file__", "__loader__", "__package__", "__spec__", "__all__",
           "__path__", "__version__"} | ({m.split(".")[1] for m in sys.modules
                                 if m.startswith("velqor.") and m.count(".") == 1}
                                - set(velqor.__all__))
    assert set(dir(velqor)) - own == set(velqor.__all__)


def text_signatures():
    """Every callable of the module that has a text signature: its functions, and its classes'
    methods (CPython 3.14 evaluates a method's defaults in its class's module too)."""
    import ast
    for name in velqor.__all__:
        obj = getattr(velqor, name)
        members = [obj] + ([m for _, m in inspect.getmembers(obj)] if isinstance(obj, type) else [])
        for m in members:
            text = getattr(m, "__text_signature__", None)
            if isinstance(text, str) and callable(m):
                yield f"{name}.{getattr(m, '__name__', '?')}", m, ast.parse(
                    "def f" + text.replace("$", "") + ": pass").body[0].args


def test_signatures_read_leave_the_modules_namespace_as_it_was():
    # inspect evaluates a name in a text signature's default (`stop=sys.maxsize`) with the
    # namespace of the callable's module as its globals, which adds `__builtins__` to it: every
    # default is a literal, and reading every signature leaves the namespace as it was.
    import ast
    before = set(vars(velqor))
    named = []
    for where, m, args in text_signatures():
        for d in args.defaults + [d for d in args.kw_defaults if d is not None]:
            if not isinstance(d, ast.Constant) and not (
                    isinstance(d, ast.UnaryOp) and isinstance(d.operand, ast.Constant)):
                named.append((where, ast.unparse(d)))
        inspect.signature(m)
    assert named == []
    assert inspect.signature(velqor.TradeTickList.index).parameters["stop"].default == sys.maxsize
    assert set(vars(velqor)) == before


def test_the_version_is_the_distributions():
    # The one the wheel's metadata reads too: the project version of CMakeLists.txt.
    cmake = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    assert velqor.__version__ == re.search(r"project\(velqor VERSION ([0-9.]+)", cmake)[1]


def test_the_event_union_is_a_runtime_name_annotations_and_isinstance_read():
    events = [n for n in FULL_ORDER[FULL_ORDER.index("ContractRef") + 1:
                                    FULL_ORDER.index("StreamEvent")]]
    assert typing.get_origin(velqor.StreamEvent) is typing.Union
    assert typing.get_args(velqor.StreamEvent) == tuple(getattr(velqor, n) for n in events)
    namespace = {}
    # As a module with `from __future__ import annotations` has them: texts, read at run time.
    exec("import velqor\n"
         "def on_event(event: 'velqor.StreamEvent') -> None: ...\n"
         "def on_quote(event: 'velqor.StreamEvent | None') -> None: ...\n", namespace)
    assert typing.get_type_hints(namespace["on_event"])["event"] == velqor.StreamEvent
    assert typing.get_args(typing.get_type_hints(namespace["on_quote"])["event"])[-1] is type(None)
    assert velqor.ContractRef not in typing.get_args(velqor.StreamEvent)
    assert not isinstance(velqor.Contract.stock("SPY"), velqor.StreamEvent)


def test_the_module_links_the_shared_runtimes_unless_it_is_the_portable_form():
    # What the shared_cxx_runtime and shared_tls_library marks rest on: a build from source links
    # the system's C++ runtime and TLS library, the portable form neither.
    from conftest import PORTABLE_MODULE, module_links
    assert (module_links("libstdc++"), module_links("libssl")) == (
        (False, False) if PORTABLE_MODULE else (True, True))


def test_the_module_exports_its_entry_point_and_the_test_hooks_alone():
    # The tests' build exports its hooks beside the entry point; a wheel's module (the smoke test
    # checks each installed one) exports its entry point alone.
    from testing.wheel_smoke import EXPORTS, TEST_HOOKS, exported_names
    assert exported_names(velqor.__file__) == sorted(EXPORTS + TEST_HOOKS)


def test_the_module_calls_no_weak_undefined_function_a_neighbour_could_define():
    # A library linked in with optional hooks (zstd's trace functions, unless built without them)
    # leaves weak undefined symbols that any library of the process defining them would answer.
    from testing.wheel_smoke import weak_hooks
    assert weak_hooks(velqor.__file__) == []


# The names of `__all__` that a star import takes although they begin with an underscore: the
# fluent tables and the module's test and benchmark hooks, registered with the rest. The private
# entries velqor.dask and velqor.Cache call are none of them: they live in velqor._hooks.
REGISTERED_UNDERSCORED = {"__fluent_api__", "__fluent_classes__", "_blocked_strelq_methods",
                          "__bench_flood_events", "__bench_flood_events_batched_calls",
                          "__bench_flood_events_batched_list", "__bench_flood_events_arrow"}
DASK_HOOKS = ["endpoint_rows", "check_market_data_call", "write_parquet", "cached_endpoints",
              "contract_ordered", "contract_order", "rows_from_arrow", "cached_request",
              "parquet_sink", "read_back", "progress_sink", "each", "html_table", "write_target",
              "apply_target_attributes", "publish_synced", "history_failed", "history_events",
              "set_stream_splice", "stream_splice", "view_history"]


def test_aliases_and_star_import():
    assert velqor.NoDataFoundError is velqor.NotFoundError
    assert velqor.TimeoutError is velqor.DeadlineExceededError
    namespace = {}
    exec("from velqor import *", namespace)
    assert namespace["TimeoutError"] is velqor.DeadlineExceededError
    assert set(namespace) - {"__builtins__"} == set(velqor.__all__)
    assert {n for n in namespace if n.startswith("_")} == REGISTERED_UNDERSCORED | {"__builtins__"}


def test_the_dask_hooks_are_in_a_private_submodule_alone():
    assert {n for n in velqor.__all__ if n.startswith("_")} == REGISTERED_UNDERSCORED
    from velqor import _hooks
    assert importlib.import_module("velqor._hooks") is _hooks is velqor._hooks
    assert _hooks.__name__ == "velqor._hooks"
    assert "_hooks" not in velqor.__all__
    assert _hooks.__all__ == DASK_HOOKS
    for name in DASK_HOOKS:
        assert getattr(_hooks, name).__module__ == "velqor._hooks"
        assert not hasattr(velqor, name) and not hasattr(velqor, "_" + name)


def test_util_is_reachable_by_its_dotted_path():
    import velqor.util
    from velqor.util import exchange_symbol
    assert velqor.util is velqor.util
    assert exchange_symbol(56) == "CMEFloor"
    assert velqor.util.__name__ == "util"
    assert velqor.util.is_cancel.__module__ == "util"
    assert velqor.util.__all__[0] == "condition_name" and len(velqor.util.__all__) == 14


def test_reimport_after_removing_the_module_and_util():
    result = run_python("""
import sys, logging
import velqor
first = velqor
del sys.modules['velqor'], sys.modules['velqor.util']
import velqor
from velqor.util import condition_name
assert velqor is not first
assert velqor.Config is first.Config and velqor.QuorvinError is first.QuorvinError
assert velqor.util is sys.modules['velqor.util'] and condition_name(40) == 'CANC'
assert velqor.__all__ == first.__all__
""")
    assert result.returncode == 0, result.stderr


def test_client_signatures():
    p = inspect.Parameter
    assert inspect.signature(velqor.Client) == inspect.Signature(
        [p("credentials", p.POSITIONAL_OR_KEYWORD, default=None),
         p("config", p.POSITIONAL_OR_KEYWORD, default=None)]
        + [p(n, p.KEYWORD_ONLY, default=None)
           for n in ("api_key", "email", "password", "market_data_type", "streaming_type")])
    assert velqor.Client.__doc__ is None or velqor.Client.__doc__ == ""
    for cls in (velqor.AsyncClient, velqor.MarketDataClient, velqor.StreamingClient):
        assert str(inspect.signature(cls)) == "(creds, config)"
    assert str(inspect.signature(velqor.Client.from_dotenv)) == (
        "(path, config=None, *, market_data_type=None, streaming_type=None)")
    assert str(inspect.signature(velqor.AsyncClient.connect_from_file)) == "(path, config=None)"
    assert str(inspect.signature(velqor.Client.__exit__)) == (
        "(self, /, _exc_type=None, _exc_value=None, _traceback=None)")
    assert str(inspect.signature(velqor.Contract.option)) == (
        "(symbol, *, expiration, strike, right)")
    assert str(inspect.signature(velqor._blocked_strelq_methods)) == "()"


def test_classes_have_their_module_signature_and_cannot_be_subclassed():
    assert inspect.signature(velqor.Credentials) == inspect.Signature(
        [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n in ("email", "password")])
    assert str(inspect.signature(velqor.Credentials.from_file)) == "(path)"
    assert str(inspect.signature(velqor.Config.production)) == "()"
    assert str(inspect.signature(velqor.split_date_range)) == "(start, end)"
    assert str(inspect.signature(velqor.util.timestamp_ms)) == "(date, ms_of_day)"
    assert velqor.Config.__doc__ is None and velqor.Interval.__doc__ is None
    for name in ("Credentials", "Config", "SecType", "StringList", "StringListIter", "Interval"):
        cls = getattr(velqor, name)
        assert cls.__module__ == "velqor"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for name in ("Config", "SecType", "StringList", "StringListIter", "Right"):
        with pytest.raises(TypeError):
            getattr(velqor, name)()


# Client, its two views and the feed's batch stream are given no module, so the interpreter
# names them builtins; every other class, the recording's two among them, is velqor's.
UNNAMED_CLASSES = {"Client", "MarketDataView", "StreamView", "RecordBatchStream"}


def test_every_class_reports_its_module():
    classes = {n: c for n, c in vars(velqor).items() if isinstance(c, type)}
    assert UNNAMED_CLASSES | {"Recording", "ReplayBatches"} <= set(classes)
    for name, cls in classes.items():
        if issubclass(cls, BaseException):
            continue
        module = "builtins" if name in UNNAMED_CLASSES else "velqor"
        assert (cls.__module__, repr(cls)) == (module, f"<class '{module}.{name}'>"), name
    with pytest.raises(TypeError, match=r"^cannot create 'builtins\.MarketDataView' instances$"):
        velqor.MarketDataView()
    with pytest.raises(TypeError, match=r"^cannot create 'velqor\.Recording' instances$"):
        velqor.Recording()


@pytest.mark.parametrize("cls, module, doc_start", [
    (velqor.RecordBatchStream, "builtins",
     "A pull reader of `pyarrow.RecordBatch` values off the live streaming session.\n\n"
     "Both a synchronous `Iterable` (the blocking `__next__` releases the GIL\nso other Python "
     "threads run while it waits, and still answers Ctrl+C) and\nan `AsyncIterable` (`__anext__` "
     "awaits the next batch without parking a\nthread, so cancelling it loses no batch). Also a "
     "sync and\nasync context manager that closes the stream \u2014 unsubscribing and tearing\n"
     "the session down \u2014 on exit. Yields columnar batches under a fixed schema\n(see "
     "`schema`); concatenate them freely.\n\n"),
    (velqor.FlatFileRowList, "velqor", "Result of a decoded flat-file pull. "),
    (velqor.MarketDataView, "builtins", "User-facing market-data sub-namespace returned by\n"
     "`client.market_data`."),
])
def test_class_module_and_documentation(cls, module, doc_start):
    assert cls.__module__ == module
    assert cls.__doc__.startswith(doc_start), cls.__doc__


def test_the_market_data_doc_names_a_method_of_the_view():
    doc = velqor.Client.market_data.__doc__
    named = re.findall(r"client\.market_data\.(\w+)\(", doc)
    assert named and all(hasattr(velqor.MarketDataView, n) for n in named), doc


@pytest.mark.parametrize("call, exc, text", [
    (lambda: velqor.Credentials(), TypeError,
     "Credentials() missing 2 required positional arguments: 'email' and 'password'"),
    (lambda: velqor.Credentials("a"), TypeError,
     "Credentials() missing 1 required positional argument: 'password'"),
    (lambda: velqor.Credentials("a", "b", "c"), TypeError,
     "Credentials() takes 2 positional arguments but 3 were given"),
    (lambda: velqor.Credentials("a", password="b", secret=1), TypeError,
     "Credentials() got an unexpected keyword argument 'secret'"),
    (lambda: velqor.Credentials("a", email="b"), TypeError,
     "Credentials() got multiple values for argument 'email'"),
    (lambda: velqor.Config.production(1), TypeError,
     "Config.production() takes 0 positional arguments but 1 was given"),
    # Keyword arguments given beside too many positional ones add nothing to the text.
    (lambda: velqor.CalendarDay(1, status="open"), TypeError,
     "CalendarDay.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: velqor.Contract.option("SPY", "20261218", 1, expiration="20261218", right="C"),
     TypeError, "Contract.option() takes 1 positional arguments but 3 were given"),
    (lambda: velqor.EodTickList([], [], status="open"), TypeError,
     "EodTickList.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: velqor.CalendarDay(date=20240102), TypeError,
     "CalendarDay.__new__() missing 1 required keyword argument: 'status'"),
    (lambda: velqor.Contract.option("SPY", expiration="20261218", strike=1), TypeError,
     "Contract.option() missing 1 required keyword argument: 'right'"),
    (lambda: velqor.util.condition_name(), TypeError,
     "condition_name() missing 1 required positional argument: 'code'"),
    (lambda: velqor.split_date_range("20240101", end="20240102", start="x"), TypeError,
     "split_date_range() got multiple values for argument 'start'"),
    # A name that is no endpoint of rows is the caller's parameter, as the module's error.
    (lambda: velqor._hooks.endpoint_rows("stock_list_symbols"), velqor.InvalidParameterError,
     "endpoint_rows: `stock_list_symbols` is no endpoint of rows"),
    (lambda: velqor._hooks.endpoint_rows("no_such_endpoint"), velqor.InvalidParameterError,
     "endpoint_rows: `no_such_endpoint` is no endpoint of rows"),
    (lambda: velqor._hooks.check_market_data_call(), TypeError,
     "check_market_data_call() missing required argument 'endpoint'"),
])
def test_binding_error_texts(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("call, exc, text, param", [
    (lambda: velqor.Credentials.from_file(pathlib.Path("x")), TypeError,
     "'PosixPath' object is not an instance of 'str'", "path"),
    (lambda: velqor.Credentials(None, "pw"), TypeError,
     "'None' is not an instance of 'str'", "email"),
    (lambda: velqor.util.condition_name(2**31), OverflowError,
     "2147483648 is out of range for a signed 32-bit integer (-2147483648 to 2147483647)", "code"),
    (lambda: velqor.util.is_firm(1.5), TypeError,
     "'float' object cannot be interpreted as an integer", "code"),
    (lambda: velqor.util.sequence_unsigned_to_signed(-1), OverflowError,
     "-1 is out of range for an unsigned 64-bit integer (0 to 18446744073709551615)",
     "unsigned_value"),
])
def test_conversion_errors_carry_the_parameter_note(call, exc, text, param):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{param}'"]


def other_interpreters():
    """The other CPython interpreters from 3.10 on that this machine has (on PATH, or installed
    by pyenv), one per version: the abi3 module must load into each."""
    candidates = [shutil.which(f"python3.{minor}") for minor in range(10, 15)]
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv_root, "versions", "*", "bin", "python3")))
    found = {}
    for exe in filter(None, candidates):
        probe = subprocess.run([exe, "-c", "import sys; print(*sys.version_info[:2])"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            continue
        version = tuple(map(int, probe.stdout.split()))
        if version >= (3, 10) and version != sys.version_info[:2]:
            found.setdefault(version, exe)
    return [found[v] for v in sorted(found)]


@pytest.mark.parametrize("exe", other_interpreters() or [None])
def test_the_stable_abi_module_works_on_other_interpreters(exe):
    if exe is None:
        pytest.skip("no other CPython 3.10+ interpreter on this machine")
    result = run_python("""
import sys, velqor
cfg = velqor.Config.production()
try:
    cfg.market_data_port = 65536
except OverflowError as e:
    notes = getattr(e, '__notes__', None)
assert notes == ["while processing 'port'"], notes
assert velqor.util.timestamp_ms(20240102, 34200000) == 1704205800000
assert velqor.__all__[0] == 'Credentials'
""", exe=exe, env={"PYTHONPATH": os.environ.get("PYTHONPATH", "")})
    assert result.returncode == 0, result.stderr
