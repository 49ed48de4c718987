"""How the module's objects show themselves in a notebook (`_repr_html_`), in this process, and
in a real Jupyter kernel run by nbclient against the demo's fakes: the outputs the notebook
records, the progress bar updated in place and nothing on stderr."""

import datetime
import html
import re

import nbclient
import nbformat
import pytest

import velqor
from testing.demo import API_KEY, DemoServices


def cells_of(page):
    """The table's rows as texts: its label cell (if any) and its data cells."""
    return [re.findall(r"<t[hd]>(.*?)</t[hd]>", row)
            for row in re.findall(r"<tr>(.*?)</tr>", page.split("<tbody>")[1])]


def types_of(page):
    """The column types a table shows under its header (none where it shows none)."""
    found = re.findall(r'<tr class="velqor-types">(.*?)</tr>', page.split("<tbody>")[0])
    return re.findall(r"<td><small>(.*?)</small></td>", found[0]) if found else None


def test_a_list_shows_its_first_and_last_rows_under_its_columns():
    rows = [velqor.OptionContract(symbol=f"S{i}", expiration=20250117, strike=100.0 + i,
                                  right="C") for i in range(12)]
    lst = velqor.OptionContractList(rows)
    page = lst._repr_html_()
    assert "OptionContractList: 12 rows × 4 columns" in page
    header = re.findall(r"<th>(.*?)</th>", page.split("<tbody>")[0])
    assert header == [""] + lst.to_arrow().column_names
    # Each column's type under its name, as pyarrow names it.
    assert types_of(page) == [str(f.type) for f in lst.to_arrow().schema]
    assert types_of(page) == ["string", "int32", "double", "string"]
    shown = cells_of(page)
    assert [r[0] for r in shown] == ["0", "1", "2", "3", "4", "&#8230;", "7", "8", "9", "10",
                                     "11"]
    assert shown[-1][1:] == ["S11", "20250117", "111.0", "C"]
    assert repr(lst) == "OptionContractList(12 rows)"  # the plain repr as it was
    # Ten rows or fewer show whole; none shows the columns alone.
    assert len(cells_of(velqor.OptionContractList(rows[:10])._repr_html_())) == 10
    assert cells_of(velqor.OptionContractList()._repr_html_()) == []


def test_every_text_is_escaped():
    hostile = '<script>alert("x")</script>&\''
    row = velqor.OptionContract(symbol=hostile, expiration=20250117, strike=1.0, right="P")
    for page in (row._repr_html_(), velqor.OptionContractList([row])._repr_html_(),
                 velqor._hooks.html_table(hostile, [hostile], [[hostile]])):
        # Texts and double-quoted attribute values: < > & and " escaped.
        assert "<script>" not in page and hostile not in page
        assert "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;'" in page


@pytest.fixture
def client(services, monkeypatch):
    """A client of the demo's fakes, its settings in the environment as a user sets them."""
    for k, v in services.env.items():
        if k.startswith("QUORVIN_"):
            monkeypatch.setenv(k, v)
    with velqor.Client.from_env() as c:
        yield c


def test_a_string_list_shows_its_column_and_its_type(client):
    symbols = client.market_data.stock_list_symbols()
    page = symbols._repr_html_()
    assert len(symbols) > 0 and len(cells_of(page)) == min(len(symbols), 11)
    assert types_of(page) == [str(symbols.to_arrow().schema[0].type)] == ["string"]


def test_the_market_data_view_and_a_closed_client_show_themselves(services, client):
    # The view: the service it asks and its endpoints, in its repr and as a table. A closed
    # client, of each class, says it is closed in its table; MarketDataClient's repr reads
    # connected whatever its state.
    address = f"127.0.0.1:{services.env['QUORVIN_MARKET_DATA_PORT']} (no TLS)"
    md = client.market_data
    assert repr(md) == f"MarketDataView({address}, 60 endpoints)"
    assert cells_of(md._repr_html_()) == [
        ["service", address], ["endpoints", "60, each a method, its _async form and its _builder"]]
    standalone = velqor.MarketDataClient(velqor.Credentials.from_api_key(API_KEY),
                                         velqor.Config.production())
    assert repr(standalone) == "MarketDataClient(connected)"
    page = standalone._repr_html_()
    assert "MarketDataClient" in page and "MarketDataView" not in page
    assert cells_of(page)[1] == ["endpoints", "60, each a method, its _async form and its _builder"]
    client.close()
    standalone.close()
    assert repr(standalone) == "MarketDataClient(connected)"
    assert "MarketDataClient (closed)" in standalone._repr_html_()
    assert "<th>" not in standalone._repr_html_()
    assert repr(client) == "Client(closed)"
    assert "Client (closed)" in client._repr_html_() and "<th>" not in client._repr_html_()
    # A view taken before the close still works, and says its client was closed.
    assert repr(md) == f"MarketDataView({address}, 60 endpoints, client closed)"
    page = md._repr_html_()
    assert "MarketDataView (client closed)" in page and "connected" not in page
    assert cells_of(page)[0] == ["service", address] and cells_of(page)[-1][0] == "state"


def test_a_cached_view_shows_its_cache(client, tmp_path):
    cache = velqor.Cache(tmp_path / "c")
    view = client.market_data.cached(cache)
    assert repr(view).endswith(f", cache={cache!r})")
    assert cells_of(view._repr_html_())[-1] == ["cache", html.escape(repr(cache), quote=False)]


def test_a_row_shows_its_fields():
    row = velqor.OptionContract(symbol="SPY", expiration=20250117, strike=450.0, right="C")
    assert cells_of(row._repr_html_()) == [["symbol", "SPY"], ["expiration", "20250117"],
                                           ["strike", "450.0"], ["right", "C"]]


@pytest.mark.parametrize("bounds, more", [
    ({}, {}),
    ({"max_bytes": 5_000_000, "settle_margin": datetime.timedelta(hours=3)},
     {"max_bytes": "5,000,000", "settle_margin": "3:00:00"}),
])
def test_a_cache_shows_its_info_and_the_bounds_its_repr_shows(tmp_path, bounds, more):
    cache = velqor.Cache(tmp_path / "c", **bounds)
    shown = dict(cells_of(cache._repr_html_()))
    assert shown == {"path": str(tmp_path / "c"), "bytes": "0", "days": "0", "hits": "0",
                     "misses": "0", **more}
    assert all(f"{name}=" in repr(cache) for name in more)


NOTEBOOK = [
    # The data a notebook pulls, and how it shows.
    "import velqor, os, tempfile\n"
    "client = velqor.Client.from_env()\n"
    "trades = client.market_data.stock_history_trade(\n"
    "    'AAPL', start_date='20240102', end_date='20240105')\n"
    "trades",
    "trades[0]",
    "client",
    "scratch = tempfile.mkdtemp()\n"
    "velqor.Cache(os.path.join(scratch, 'cache'))",
    # A bar in the cell, updated in place.
    "pull = (client.market_data.stock_history_trade_builder('AAPL')\n"
    "        .start_date('20240102').end_date('20240105'))\n"
    "pull.to_parquet(os.path.join(scratch, 'trades.parquet'), progress=True)\n"
    "None",
    "import shutil; shutil.rmtree(scratch); client.close()",
]


class RecordingClient(nbclient.NotebookClient):
    """Keeps the kind of every message the kernel sent for each cell."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.messages = {}

    def process_message(self, msg, cell, cell_index):
        self.messages.setdefault(cell_index, []).append(msg["msg_type"])
        return super().process_message(msg, cell, cell_index)


@pytest.fixture(scope="module")
def services():
    with DemoServices() as s:
        yield s


def run_notebook(services, monkeypatch, tmp_path, first_cells):
    for k, v in services.env.items():
        if k.startswith("QUORVIN_") or k == "PYTHONPATH":
            monkeypatch.setenv(k, v)
    nb = nbformat.v4.new_notebook()
    nb.cells = [nbformat.v4.new_code_cell(c) for c in first_cells + NOTEBOOK]
    client = RecordingClient(nb, timeout=120, kernel_name="python3", store_widget_state=True,
                             resources={"metadata": {"path": str(tmp_path)}})
    client.execute()
    return nb, client.messages, len(first_cells)


def outputs(cell, kind):
    return [o for o in cell.outputs if o.output_type == kind]


def check_displays(nb, first):
    data, row, client, cache = (nb.cells[first + i] for i in range(4))
    table = outputs(data, "execute_result")[0].data
    assert table["text/plain"] == "TradeTickList(20000 rows)"
    assert "TradeTickList: 20,000 rows × 7 columns" in table["text/html"]
    assert len(cells_of(table["text/html"])) == 11
    assert ["ms_of_day", "34200000"] in cells_of(outputs(row, "execute_result")[0].data[
        "text/html"])
    shown = outputs(client, "execute_result")[0].data
    assert "127.0.0.1" in shown["text/html"] and API_KEY not in str(shown)
    assert "velqor.Cache" in outputs(cache, "execute_result")[0].data["text/html"]
    for cell in nb.cells:
        assert outputs(cell, "error") == []
        assert [o for o in outputs(cell, "stream") if o.name == "stderr"] == []


def test_a_notebook_shows_tables_and_an_html_bar_updated_in_place(services, monkeypatch,
                                                                   tmp_path):
    # Without ipywidgets, the bar is an HTML display that the kernel updates.
    nb, messages, first = run_notebook(services, monkeypatch, tmp_path,
                                       ["import sys; sys.modules['ipywidgets'] = None"])
    check_displays(nb, first)
    bar_cell = first + 4
    bars = outputs(nb.cells[bar_cell], "display_data")
    assert len(bars) == 1, nb.cells[bar_cell].outputs
    final = bars[0].data["text/html"]
    assert "velqor-progress-done" in final and "20,000 rows" in final, final
    assert messages[bar_cell].count("update_display_data") >= 1


def test_a_notebook_with_ipywidgets_draws_a_widget_bar(services, monkeypatch, tmp_path):
    pytest.importorskip("ipywidgets")
    nb, _, first = run_notebook(services, monkeypatch, tmp_path, [])
    check_displays(nb, first)
    bar_cell = nb.cells[first + 4]
    view = outputs(bar_cell, "display_data")[0].data
    assert "application/vnd.jupyter.widget-view+json" in view
    states = nb.metadata.widgets["application/vnd.jupyter.widget-state+json"]["state"]
    bars = [s["state"] for s in states.values() if s["model_name"] == "FloatProgressModel"]
    assert [(b["value"], b["bar_style"]) for b in bars] == [(1.0, "success")]
    labels = [s["state"]["value"] for s in states.values() if s["model_name"] == "LabelModel"]
    assert any("20,000 rows" in label for label in labels)


def test_a_finished_bar_whose_whole_was_unknown_is_drawn_full(monkeypatch):
    # A call whose total was never known ends with its bar full and marked done, in either kind
    # of bar; a stopped one keeps its last counts, with no bar where none was known.
    import IPython.display
    from velqor import _notebook
    shown = []

    class Handle:
        def update(self, obj):
            shown.append(obj.data)

    monkeypatch.setattr(IPython.display, "display", lambda obj, **kw: (
        shown.append(getattr(obj, "data", obj)), Handle())[1])
    bar = _notebook.HtmlBar()
    bar.update(None, "5 rows, 1.2 KiB, 0.6 s", False)
    assert "<progress></progress>" in shown[-1]
    bar.update(None, "9 rows, 2.0 KiB, 0.9 s", True)
    assert '<progress value="1.0000" max="1"></progress>' in shown[-1], shown[-1]
    assert "velqor-progress-done" in shown[-1] and "9 rows, 2.0 KiB" in shown[-1]
    stopped = _notebook.HtmlBar()
    stopped.update(None, "3 rows", False)
    stopped.close()
    assert "<progress" not in shown[-1] and "3 rows, stopped" in shown[-1]

    class Widgets:
        class FloatProgress:
            def __init__(self, **kw):
                self.__dict__.update(kw, bar_style="")

        class Label(FloatProgress):
            pass

        HBox = staticmethod(lambda children: children)

    widget = _notebook.WidgetBar(Widgets)
    widget.update(None, "9 rows", True)
    assert (widget._bar.value, widget._bar.bar_style) == (1.0, "success")
