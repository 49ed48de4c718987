#!/usr/bin/env python3
"""Draws the benchmarks' recorded figures: each benchmark's result (bench/results/<name>.json,
the JSON line its run.py printed, with where and when it was taken) against its peer and its
target, one figure per benchmark, with matplotlib.

    python3 bench/plot.py draw OUT_DIR                 OUT_DIR/<name>-<n>.svg for every result
    python3 bench/plot.py record NAME --machine TEXT [-- ARGS...]
                                                       runs bench/NAME/run.py ARGS and keeps
                                                       its JSON line as bench/results/NAME.json

The documentation build calls `draw_all` (docs/_ext/velqor_docs.py). What each figure shows is
the table FIGURES below: a value it names that a result lacks stops the drawing with the
benchmark's name; and the tests hold each benchmark's `--smoke` object to every value that its
figures draw (tests/python/test_bench_smoke.py), so a benchmark that no longer prints one cannot
go on being drawn from a run of its old form: draw what it prints now here and record it anew.
"""

from __future__ import annotations

import argparse
import datetime
import json
import pathlib
import subprocess
import sys
import textwrap
from dataclasses import dataclass

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"


@dataclass
class Bar:
    label: str
    path: str  # dotted path into the result: "trade.zstd_ratio"
    # The bar's own target, drawn on its row: ("at most", 2.0) or ("at least", 30.0).
    target: tuple[str, float] | None = None


@dataclass
class Figure:
    title: str
    unit: str  # what the bars measure
    bars: list[Bar]
    # The peer's level on this scale (1.0 for a ratio against it).
    peer: float | None = None
    peer_label: str = "peer"
    note: str = ""


AT_MOST, AT_LEAST = "at most", "at least"


def bars(label_paths: list[tuple[str, str]], target: tuple[str, float] | None = None) -> list[Bar]:
    return [Bar(label, path, target) for label, path in label_paths]


# The pulls of `fetch`: each endpoint cut into bands (bulk_fetch "auto") and as one request.
FETCH_PULLS = {f"{e}_{mode}": f"{e}, {label}" for e in ("option_history_greeks_all",
                                                          "stock_history_trade")
               for mode, label in (("auto", "in bands"), ("off", "one request"))}

DECODE_PULLS = ("greeks_all", "ohlc", "trade")

# Each benchmark's figures: what is measured, against which peer, and the target each bar has in
# bench/README.md.
FIGURES: dict[str, list[Figure]] = {
    "decode": [
        Figure("decoding a pull: our time over its limit (bare zstd and the rows' first touch)",
               "ratio (lower is faster)",
               bars([(p, f"{p}.limit_ratio") for p in DECODE_PULLS], (AT_MOST, 1.3)), peer=1.0,
               peer_label="the limit"),
        Figure("decoding a pull: our time over bare zstd's", "ratio (lower is faster)",
               bars([(p, f"{p}.zstd_ratio") for p in DECODE_PULLS], (AT_MOST, 2.0))
               + bars([(f"{p}, pulls in a row", f"{p}.pulls_in_a_row_ratio")
                       for p in DECODE_PULLS], (AT_MOST, 2.2)),
               peer=1.0, peer_label="zstd alone"),
        Figure("decoding a pull: the pure-Python peer's time over ours", "times faster",
               bars([(p, f"{p}.peer_ratio") for p in DECODE_PULLS],
                    (AT_LEAST, 50.0)), peer=1.0),
    ],
    "transport": [
        Figure("a stream of 256 KiB messages: ours over grpcio's", "ratio (lower is better)",
               [Bar("CPU per GiB", "cpu_ratio", (AT_MOST, 0.2)),
                Bar("wall time", "wall_ratio", (AT_MOST, 1.0))], peer=1.0, peer_label="grpcio"),
        Figure("a stream of 256 KiB messages: our CPU over the socket path's floor",
               "ratio (lower is better)", [Bar("CPU per GiB", "floor_ratio", (AT_MOST, 1.6))],
               peer=1.0, peer_label="the floor"),
        Figure("CPU seconds per GiB received", "CPU s/GiB",
               bars([("velqor", "velqor_cpu_s_per_gib"), ("grpcio", "grpcio_cpu_s_per_gib"),
                     ("the socket path's floor", "floor_cpu_s_per_gib")])),
    ],
    "python_call": [
        Figure("one blocking call from Python: ours over a grpcio client's", "ratio",
               [Bar("latency", "call_latency_ratio", (AT_MOST, 0.5)),
                Bar("client's own time", "client_time_ratio", (AT_MOST, 0.3)),
                Bar("client CPU", "client_cpu_ratio")], peer=1.0, peer_label="grpcio client"),
    ],
    "fetch": [
        Figure("buffered pulls: the pure-Python client's wall time over ours", "times faster",
               bars([(FETCH_PULLS[p], f"{p}.wall_ratio") for p in FETCH_PULLS], (AT_LEAST, 5.0)),
               peer=1.0),
        Figure("buffered pulls: our peak memory over the pure-Python client's", "ratio",
               bars([(FETCH_PULLS[p], f"{p}.rss_ratio") for p in FETCH_PULLS], (AT_MOST, 0.25)),
               peer=1.0),
    ],
    "e2e": [
        Figure("from Python to a pyarrow Table: the pure-Python client's wall time over ours",
               "times faster",
               bars([(p, f"{p}.wall_ratio") for p in ("stock_history_trade",
                                                      "option_history_greeks_all")],
                    (AT_LEAST, 8.0)), peer=1.0),
        Figure("from Python to a pyarrow Table: our peak memory over the pure-Python client's",
               "ratio",
               bars([(p, f"{p}.rss_ratio") for p in ("stock_history_trade",
                                                     "option_history_greeks_all")],
                    (AT_MOST, 0.25)), peer=1.0),
    ],
    "convert": [
        Figure("typed lists to pyarrow, pandas and polars: the peers' time over ours",
               "times faster",
               bars([("pyarrow", "arrow_ratio"), ("pandas", "pandas_ratio"),
                     ("polars", "polars_ratio")], (AT_LEAST, 20.0)), peer=1.0),
    ],
    "capsule": [
        Figure("the lists' Arrow streams: their CPU time over the lists' own conversions",
               "ratio (lower is faster)",
               [Bar("pyarrow.table(list) / to_arrow()", "table_vs_to_arrow", (AT_MOST, 1.0)),
                Bar("polars.DataFrame(list) / to_polars()", "polars_vs_to_polars",
                    (AT_MOST, 1.0))], peer=1.0, peer_label="the conversion"),
    ],
    "stream": [
        Figure("a chunk stream's memory above its start", "MiB",
               [Bar("2,000,000-row chunk stream", "stream_rss_mb", (AT_MOST, 64.0)),
                Bar("500,000-row chunk stream", "stream_rss_mb_500k"),
                Bar("2,000,000-row buffered pull", "buffered_rss_mb")]),
        Figure("a chunk stream: the pure-Python streaming client's wall time over ours",
               "times faster", bars([("chunk stream", "wall_ratio")]), peer=1.0),
    ],
    "parquet": [
        Figure("a pull written to Parquet as it arrives: memory above its chunk stream's", "MiB",
               [Bar("banded pull", "parquet_over_stream_mb", (AT_MOST, 48.0)),
                Bar("one stream", "parquet_single_over_stream_single_mb", (AT_MOST, 48.0))]),
    ],
    "rowgroup": [
        Figure("the library's Parquet files read against pyarrow's own writer's (1 M-row groups)",
               "ratio (lower is better)",
               [Bar("pyarrow read_table", "read_ratio.pyarrow", (AT_MOST, 1.5)),
                Bar("DuckDB filter", "read_ratio.duckdb", (AT_MOST, 1.5)),
                Bar("polars scan", "read_ratio.polars", (AT_MOST, 1.5)),
                Bar("file size", "ours_over_pyarrow_mb", (AT_MOST, 1.25))],
               peer=1.0, peer_label="pyarrow's writer"),
        Figure("a stream's Parquet writer: peak memory of one row group gathered and written",
               "MiB", [Bar("stream writer", "ours_stream.stream_peak_mb", (AT_MOST, 40.0))]),
    ],
    "flatfile": [
        Figure("flat files: the pure-Python peer's time over ours", "times faster",
               [Bar("decode", "decode_ratio", (AT_LEAST, 30.0)),
                Bar("decode and CSV", "csv_ratio", (AT_LEAST, 10.0)),
                Bar("decode and JSON Lines", "jsonl_ratio")], peer=1.0),
    ],
    "record": [
        Figure("the feed with a recording: delivered rate over the unrecorded one", "ratio",
               [Bar("callback with a recording", "recorded_ratio", (AT_LEAST, 0.8))],
               peer=1.0, peer_label="unrecorded"),
    ],
    "splice": [
        Figure("a subscription from 09:30 (history, then live) over the plain feed on the same "
               "trades", "ratio",
               [Bar("callback", "callback_ratio"), Bar("batches()", "batch_ratio")], peer=1.0,
               peer_label="plain feed"),
    ],
    "feed": [
        Figure("the feed's Arrow batches: our rate over the pure-Python decoder's",
               "times faster", [Bar("batches()", "arrow_ratio", (AT_LEAST, 30.0))], peer=1.0),
        Figure("a feed callback: its rate over a bare Python loop's", "ratio",
               [Bar("callback", "callback_ratio", (AT_LEAST, 0.5))], peer=1.0,
               peer_label="bare loop"),
    ],
    "cache": [
        Figure("a month of trades held whole by a velqor.Cache: the pull over pyarrow reading the "
               "same files", "ratio (lower is better)",
               [Bar("time, over pyarrow.parquet.read_table", "warm_over_pyarrow", (AT_MOST, 1.5)),
                Bar("time, over ParquetFile.read", "warm_over_pyarrow_file_read"),
                Bar("the pull then to_polars(), over read_table then polars.from_arrow",
                    "warm_polars_over_pyarrow", (AT_MOST, 1.3)),
                Bar("peak memory, over read_table's", "warm_memory_over_pyarrow",
                    (AT_MOST, 1.5))], peer=1.0, peer_label="pyarrow's read"),
        Figure("a month of trades as a Parquet file or a stream through a velqor.Cache: peak "
               "memory over the client's own Parquet writer's", "ratio (lower is better)",
               [Bar("to_parquet, nothing held", "cached_parquet_cold_over_client_writer",
                    (AT_MOST, 1.5)),
                Bar("to_parquet, every day held", "cached_parquet_warm_over_client_writer",
                    (AT_MOST, 1.5)),
                Bar("stream, nothing held", "cached_stream_cold_over_client_writer",
                    (AT_MOST, 1.5)),
                Bar("stream, every day held", "cached_stream_warm_over_client_writer",
                    (AT_MOST, 1.5))], peer=1.0, peer_label="the client's own writer"),
        Figure("a year of daily bars for 20 symbols, each answer after 20 ms: through a "
               "velqor.Cache over the network pulls", "ratio (lower is faster)",
               [Bar("every day held", "bars_warm_over_network", (AT_MOST, 0.3)),
                Bar("nothing held", "bars_cold_over_network", (AT_MOST, 1.3))], peer=1.0,
               peer_label="network pulls"),
        Figure("a pull's bookkeeping in a folder of 50,000 held days over one of 100",
               "ratio (1 is flat)",
               [Bar("a warm pull of a day", "bookkeeping_warm_day_ratio"),
                Bar("a pull keeping a day past max_bytes", "bookkeeping_keep_day_ratio"),
                Bar("info()", "bookkeeping_info_ratio")], peer=1.0,
               peer_label="100 held days"),
        Figure("a month of trades: the network pull's time over the pull through a velqor.Cache "
               "holding every day", "times faster",
               [Bar("the fake sending pre-encoded chunks", "network_over_warm", (AT_LEAST, 10.0)),
                Bar("the fake encoding as it answers", "network_encoding_over_warm",
                    (AT_LEAST, 10.0))],
               peer=1.0, peer_label="network pull"),
        Figure("a month of trades through a velqor.Cache: its time over the network pull",
               "ratio (lower is faster)",
               [Bar("nothing held", "cold_over_network"),
                Bar("the first half held", "half_warm_over_network")], peer=1.0,
               peer_label="network pull"),
    ],
    "dask": [
        Figure("the same backfill on a LocalCluster: its speed over one process's four threads",
               "ratio", bars([("2 worker processes", "cluster2_over_threads"),
                              ("4 worker processes", "cluster4_over_threads")]), peer=1.0,
               peer_label="one process"),
    ],
}


@dataclass
class Drawn:
    title: str
    path: pathlib.Path
    source: pathlib.Path
    caption: str



def value(result: dict, path: str, bench: str) -> float:
    node = result
    for part in path.split("."):
        if not isinstance(node, dict) or part not in node:
            raise KeyError(f"bench/results/{bench}.json has no `{path}`")
        node = node[part]
    return float(node)


def drawn(bench: str, record: dict, figure: Figure):
    """The figure of `figure` for the run `record`, laid out (matplotlib's): each value's label
    (gid "value") beside its bar and each target's mark (gid "target") on its row."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    values = [value(record["result"], b.path, bench) for b in figure.bars]
    labels = [b.label for b in figure.bars]
    title = title_lines(figure.title)
    height = 1.3 + 0.75 * len(values) + 0.2 * (len(title) - 1)
    # A constrained layout fits the title, the labels and the axes inside the figure, the title
    # centred on the figure's whole width rather than on the axes (which long labels push aside).
    fig, ax = plt.subplots(figsize=(7.5, height), layout="constrained")
    y = range(len(values))
    ax.barh(list(y), values, color="#4c72b0", height=0.55)
    texts = [ax.text(v, i, f" {v:g}", va="center", fontsize=9, gid="value")
             for i, v in zip(y, values)]
    ax.set_yticks(list(y), labels)
    ax.set_xlabel(figure.unit)
    top = max(values + [figure.peer or 0] + [b.target[1] for b in figure.bars if b.target])
    ax.set_xlim(min(0, *values), top * 1.3)
    # Room under the last bar for its target's label, above the first for the peer's name.
    ax.set_ylim(len(values) - 0.2, -0.65)
    if figure.peer is not None:
        # The peer's name above the first bar, where no target's label is written.
        ax.axvline(figure.peer, color="#555555", linestyle="-", linewidth=1)
        ax.text(figure.peer, -0.58, f" {figure.peer_label}", fontsize=8,
                color="#555555", va="top")
    for i, bar in zip(y, figure.bars):
        if bar.target is not None:
            direction, level = bar.target
            ax.plot([level, level], [i - 0.4, i + 0.4], color="#c44e52", linewidth=2,
                    gid="target")
            ax.text(level, i + 0.45, f"target: {direction} {level:g}", fontsize=7,
                    color="#c44e52", ha="center", va="top")
    fig.suptitle("\n".join(title), fontsize=11)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    # A value just short of its target would have the target's mark through its label: the
    # label moves past the mark (measured once the layout is done, as it is drawn).
    fig.canvas.draw()
    to_data = ax.transData.inverted()
    for text, bar in zip(texts, figure.bars):
        if bar.target is None:
            continue
        level = bar.target[1]
        box = text.get_window_extent().transformed(to_data)
        if box.x0 < level < box.x1:
            text.set_x(level)
    return fig


def draw(bench: str, record: dict, figure: Figure, out: pathlib.Path):
    import matplotlib.pyplot as plt

    fig = drawn(bench, record, figure)
    # An SVG without its date, so that the same figures draw the same file.
    fig.savefig(out, format=out.suffix[1:], metadata={"Date": None} if out.suffix == ".svg" else None)
    plt.close(fig)


# The widest line of a figure's title, in characters: at its size, well inside the figure's
# width.
TITLE_WIDTH = 64


def title_lines(title: str) -> list[str]:
    """A title on as many lines as it takes, none wider than TITLE_WIDTH."""
    return textwrap.wrap(title, TITLE_WIDTH)


@dataclass
class Verdict:
    """One target of a drawn figure against the recorded run: what bench/README.md sets, what
    the run measured, and where and when it ran."""
    bench: str
    figure: str
    bar: str
    value: float
    direction: str
    level: float
    machine: str
    taken: str

    @property
    def met(self) -> bool:
        return self.value <= self.level if self.direction == AT_MOST else self.value >= self.level


def verdicts(results: pathlib.Path) -> list[Verdict]:
    """Every target the figures draw, against the run recorded in `results`, in the figures'
    order: what the documentation says of the targets is read off the same runs it draws."""
    out = []
    for bench, figures in FIGURES.items():
        record = json.loads((results / f"{bench}.json").read_text())
        for figure in figures:
            for bar in figure.bars:
                if bar.target is None:
                    continue
                out.append(Verdict(bench, figure.title, bar.label,
                                   value(record["result"], bar.path, bench), *bar.target,
                                   record["machine"], record["taken"]))
    return out


def taken(record: dict) -> str:
    return (f"Taken {record['taken']} at {record['commit'][:10]} on {record['machine']} "
            f"(`{record['command']}`).")


def draw_all(results: pathlib.Path, out: pathlib.Path) -> list[Drawn]:
    out.mkdir(parents=True, exist_ok=True)
    drawn = []
    for bench, figures in FIGURES.items():
        source = results / f"{bench}.json"
        record = json.loads(source.read_text())
        for n, figure in enumerate(figures):
            path = out / f"{bench}-{n}.svg"
            draw(bench, record, figure, path)
            caption = " ".join(p for p in (figure.note, taken(record)) if p)
            drawn.append(Drawn(f"{bench}: {figure.title}", path, source, caption))
    missing = sorted(p.stem for p in results.glob("*.json") if p.stem not in FIGURES)
    if missing:
        raise KeyError(f"bench/plot.py draws no figure of {', '.join(missing)}")
    return drawn


def record(bench: str, machine: str, args: list[str]) -> pathlib.Path:
    """Runs one benchmark as its README says and keeps its last line, with what it ran on."""
    command = [sys.executable, str(HERE / bench / "run.py"), *args]
    taken = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    done = subprocess.run(command, cwd=HERE.parent, stdout=subprocess.PIPE, text=True,
                          check=True)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=HERE.parent, text=True,
                            capture_output=True, check=True).stdout.strip()
    path = RESULTS / f"{bench}.json"
    RESULTS.mkdir(exist_ok=True)
    path.write_text(json.dumps({
        "bench": bench, "command": " ".join(["python3", f"bench/{bench}/run.py", *args]),
        "commit": commit, "taken": taken, "machine": machine, "result": result,
    }, indent=1, sort_keys=True) + "\n")
    return path


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    draw_cmd = sub.add_parser("draw", help="draw every recorded result")
    draw_cmd.add_argument("out", type=pathlib.Path)
    record_cmd = sub.add_parser("record", help="run one benchmark and keep its result")
    record_cmd.add_argument("bench", choices=sorted(FIGURES))
    record_cmd.add_argument("--machine", required=True,
                            help="where it ran: the machine, its CPUs and what else ran there")
    # The benchmark's own arguments follow "--", its flags among them (which argparse, given them
    # as this command's positional arguments, would refuse as flags it does not know).
    own = argv.index("--") if "--" in argv else len(argv)
    args = ap.parse_args(argv[:own])
    try:
        if args.command == "record":
            print(record(args.bench, args.machine, argv[own + 1:]))
        else:
            for d in draw_all(RESULTS, args.out):
                print(d.path)
    except KeyError as e:
        print(f"plot.py: {e.args[0]}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
