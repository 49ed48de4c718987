"""Every benchmark's --smoke mode: the benchmark's whole path on tiny sizes, ending in its JSON
object, so that none can rot between the runs that measure (they are never timed here); and the
object still has every value that the site's figures draw (bench/plot.py) from the run recorded in
bench/results, so that a benchmark that no longer prints one cannot go on being drawn from a run
of what it was."""

import importlib.util
import json
import os
import subprocess
import sys

import pytest

from conftest import ROOT_DIR, SANITIZED


def load_plotter():
    spec = importlib.util.spec_from_file_location("velqor_bench_plot_test",
                                                  ROOT_DIR / "bench" / "plot.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


PLOT = load_plotter()

# A key of each benchmark's result object: a smoke run that took another path would lack it.
HEADLINE = {
    "cache": "warm_over_pyarrow",
    "capsule": "table_vs_to_arrow",
    "convert": "arrow_ratio",
    "dask": "cluster4_over_threads",
    "decode": "trade",
    "e2e": "loop_max_stall_ms",
    "feed": "callback_ratio",
    "fetch": "stock_history_trade_auto",
    "flatfile": "csv_ratio",
    "parquet": "parquet_over_stream_mb",
    "python_call": "call_latency_ratio",
    "record": "recorded_ratio",
    "rowgroup": "ours_over_pyarrow_read",
    "splice": "callback_ratio",
    "stream": "stream_vs_buffered_wall",
    "transport": "cpu_ratio",
}


def drawn_paths(name):
    """The dotted paths into a benchmark's result that its figures draw ("trade.zstd_ratio")."""
    return sorted({bar.path for figure in PLOT.FIGURES[name] for bar in figure.bars})


def missing(result, paths):
    """The paths a result has no number at. Only these are compared: the keys a benchmark
    prints besides them (some named after its arguments, `threads4`) draw nothing, and a
    recorded run taken with other arguments is still a run of the same benchmark."""
    out = []
    for path in paths:
        node = result
        for part in path.split("."):
            node = node.get(part) if isinstance(node, dict) else None
        if isinstance(node, bool) or not isinstance(node, (int, float)):
            out.append(path)
    return out


def test_every_benchmark_is_listed_and_drawn_from_its_recorded_run():
    names = sorted(p.parent.name for p in (ROOT_DIR / "bench").glob("*/run.py"))
    assert names == sorted(HEADLINE) == sorted(PLOT.FIGURES)
    for name in names:
        recorded = json.loads((ROOT_DIR / "bench" / "results" / f"{name}.json").read_text())
        assert drawn_paths(name) and missing(recorded["result"], drawn_paths(name)) == [], name


def crossed_labels(fig):
    """The value labels of a drawn figure that a target's mark runs through, on their row."""
    ax = fig.axes[0]
    marks = [line for line in ax.get_lines() if line.get_gid() == "target"]
    out = []
    for text in (t for t in ax.texts if t.get_gid() == "value"):
        box = text.get_window_extent()
        for mark in marks:
            (x0, y0), (x1, y1) = ax.transData.transform(mark.get_xydata()[[0, -1]])
            if box.x0 < x0 < box.x1 and min(y0, y1) < (box.y0 + box.y1) / 2 < max(y0, y1):
                out.append(text.get_text().strip())
    return out


@pytest.mark.parametrize("level", [0.25, 1.3, 50.0])
def test_a_value_just_short_of_its_target_keeps_its_label_clear_of_the_mark(level):
    # Values a hair under the target, and the recorded runs' figures: no mark through a label.
    import matplotlib.pyplot as plt

    figure = PLOT.Figure("values beside their target", "ratio", [
        PLOT.Bar(f"at {k}", f"v{k}", (PLOT.AT_MOST, level)) for k in range(3)])
    record = {"result": {"v0": level * 0.98, "v1": level * 0.95, "v2": level * 0.5}}
    fig = PLOT.drawn("made", record, figure)
    try:
        assert crossed_labels(fig) == []
    finally:
        plt.close(fig)


def test_no_recorded_figure_has_a_mark_through_a_value_label():
    import matplotlib.pyplot as plt

    crossed = []
    for name, figures in PLOT.FIGURES.items():
        record = json.loads((ROOT_DIR / "bench" / "results" / f"{name}.json").read_text())
        for figure in figures:
            fig = PLOT.drawn(name, record, figure)
            crossed += [(name, figure.title, label) for label in crossed_labels(fig)]
            plt.close(fig)
    assert crossed == []


@pytest.mark.parametrize("result, gone", [
    ({"cpu_ratio": 0.5, "wall_ratio": 1.0, "trade": {"zstd_ratio": 2}}, []),
    ({"cpu_ratio": 0.5, "trade": {"zstd_ratio": 2}}, ["wall_ratio"]),  # no longer printed
    ({"cpu_ratio": 0.5, "wall_ratio": 1.0, "trade": 2}, ["trade.zstd_ratio"]),  # not an object
    ({"cpu_ratio": None, "wall_ratio": "1.0", "trade": {"zstd_ratio": True}},
     ["cpu_ratio", "wall_ratio", "trade.zstd_ratio"]),  # no number to draw
])
def test_a_value_is_missing_where_the_result_has_no_number(result, gone):
    assert missing(result, ["cpu_ratio", "wall_ratio", "trade.zstd_ratio"]) == gone


@pytest.mark.skipif(SANITIZED, reason="the benchmarks run the programs of the default build")
@pytest.mark.parametrize("name", sorted(HEADLINE))
def test_smoke_mode_ends_in_its_json_object(name):
    # Run as from a checkout, with no PYTHONPATH: the benchmark finds the build itself, and so do
    # the interpreters it starts.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, str(ROOT_DIR / "bench" / name / "run.py"), "--smoke"],
                          cwd=ROOT_DIR, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    lines = done.stdout.strip().splitlines()
    assert lines, done.stderr[-4000:]
    result = json.loads(lines[-1])
    assert isinstance(result, dict) and HEADLINE[name] in result, lines[-1]
    gone = missing(result, drawn_paths(name))
    assert gone == [], (
        f"bench/{name} no longer prints {gone}, which bench/plot.py draws from the run recorded "
        f"in bench/results/{name}.json: draw what it now prints there and record it anew "
        f"(python3 bench/plot.py record {name} --machine \"...\")")
