"""The include check of the core's layers (cmake/check_layers.py) on small trees of its own: what
it must refuse, and that it passes a tree that keeps the order."""

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "cmake" / "check_layers.py"
spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(spec)
sys.modules["check_layers"] = check_layers
spec.loader.exec_module(check_layers)

# low <- mid (asio) <- high; "top/part" is a layer of its own inside "top", declared first.
LAYERS = [
    {"name": "low", "dirs": ["core/low"], "deps": [], "asio": False},
    {"name": "mid", "dirs": ["core/mid"], "deps": ["low"], "asio": True},
    {"name": "part", "dirs": ["core/top/part"], "deps": ["low"], "asio": False},
    {"name": "top", "dirs": ["core/top"], "deps": ["mid", "part"], "asio": False},
]

# A tree that keeps the order: each layer includes only what it links, asio stays in mid's
# sources, and top reaches mid through an asio-free header.
CLEAN = {
    "core/low/a.hpp": '#pragma once\n#include <string>\n',
    "core/low/a.cpp": '#include "core/low/a.hpp"\n',
    "core/mid/facade.hpp": '#pragma once\n#include "core/low/a.hpp"\n',
    "core/mid/io.hpp": '#pragma once\n#include <asio/io_context.hpp>\n',
    "core/mid/io.cpp": '#include "core/mid/io.hpp"\n#include "core/mid/facade.hpp"\n',
    "core/top/part/p.hpp": '#pragma once\n#include "core/low/a.hpp"\n',
    "core/top/t.cpp": '#include "core/mid/facade.hpp"\n#include "core/top/part/p.hpp"\n',
    "bench/tool.cpp": '#include "core/low/a.hpp"\n',
}


def run(tmp_path, changes=None, layers=LAYERS, consumers=()):
    files = dict(CLEAN)
    files.update(changes or {})
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    layer_objs = [check_layers.Layer(l["name"], l["dirs"], l["deps"], l["asio"]) for l in layers]
    consumer_objs = [check_layers.Consumer(**c) for c in consumers]
    return check_layers.check(tmp_path, layer_objs, consumer_objs)


def test_a_tree_that_keeps_the_order_passes(tmp_path):
    tool = {"name": "tool", "files": ["bench/tool.cpp"], "deps": ["low"], "asio": False}
    assert run(tmp_path, consumers=[tool]) == []


@pytest.mark.parametrize(
    "changes, expected",
    [
        # An include of a higher layer, with the line it stands on.
        ({"core/low/a.cpp": '#include "core/low/a.hpp"\n#include "core/mid/facade.hpp"\n'},
         "core/low/a.cpp:2: low includes core/mid/facade.hpp of layer mid, which it does not link"),
        # A layer beside it is not below it either.
        ({"core/top/part/p.hpp": '#pragma once\n#include "core/mid/facade.hpp"\n'},
         "core/top/part/p.hpp:2: part includes core/mid/facade.hpp of layer mid"),
        # A nested directory belongs to its own layer, not to the one around it.
        ({"core/top/part/q.cpp": '#include "core/top/t.hpp"\n', "core/top/t.hpp": "#pragma once\n"},
         "core/top/part/q.cpp:1: part includes core/top/t.hpp of layer top"),
        # A quoted include next to the file resolves there.
        ({"core/low/b.cpp": '#include "../mid/facade.hpp"\n'},
         "core/low/b.cpp:1: low includes core/mid/facade.hpp of layer mid"),
        # asio in a layer that does not use it, directly or through a header of a lower layer.
        ({"core/low/a.cpp": '#include <asio/post.hpp>\n'},
         "core/low/a.cpp:1: low does not use asio but includes <asio/post.hpp>"),
        ({"core/top/t.cpp": '#include "core/mid/facade.hpp"\n',
          "core/mid/facade.hpp": '#pragma once\n#include "core/mid/io.hpp"\n'},
         "core/top/t.cpp:1: top does not use asio but reaches it through core/mid/facade.hpp -> "
         "core/mid/io.hpp -> <asio/io_context.hpp>"),
        # Every file of core/ belongs to a layer.
        ({"core/stray/s.cpp": "int s;\n"}, "core/stray/s.cpp: belongs to no layer"),
        # core/ never includes the tests or the binding.
        ({"core/low/a.cpp": '#include "bench/tool.cpp"\n'},
         "core/low/a.cpp:1: low includes bench/tool.cpp, which is outside core/"),
    ],
)
def test_each_wrong_include_is_named(tmp_path, changes, expected):
    problems = run(tmp_path, changes)
    assert len(problems) == 1, problems
    assert problems[0].startswith(expected), problems


def test_a_layer_links_only_layers_declared_before_it(tmp_path):
    layers = [dict(l) for l in LAYERS]
    layers[0] = dict(layers[0], deps=["top"])
    problems = run(tmp_path, layers=layers)
    assert "layer low links top, which is not below it" in problems


def test_consumers_keep_to_the_layers_they_link(tmp_path):
    tool = {"name": "tool", "files": ["bench/tool.cpp"], "deps": ["low"], "asio": False}
    problems = run(tmp_path, {"bench/tool.cpp": '#include "core/mid/facade.hpp"\n'},
                   consumers=[tool])
    assert problems == ["bench/tool.cpp:1: tool includes core/mid/facade.hpp of layer mid, "
                        "which it does not link (it links: low)"]
    tool_mid = dict(tool, deps=["mid"])
    problems = run(tmp_path, {"bench/tool.cpp": '#include "core/mid/io.hpp"\n'},
                   consumers=[tool_mid])
    assert problems == ["bench/tool.cpp:1: tool does not use asio but reaches it through "
                        "core/mid/io.hpp -> <asio/io_context.hpp>"]


def test_the_command_fails_and_leaves_no_stamp(tmp_path):
    run(tmp_path, {"core/low/a.cpp": '#include "core/top/part/p.hpp"\n'})
    table = tmp_path / "layers.json"
    table.write_text(json.dumps({"root": str(tmp_path), "layers": LAYERS, "consumers": []}))
    stamp = tmp_path / "stamp"
    out = subprocess.run([sys.executable, str(SCRIPT), str(table), "--stamp", str(stamp)],
                         capture_output=True, text=True)
    assert out.returncode == 1
    assert "core/low/a.cpp:1: low includes core/top/part/p.hpp of layer part" in out.stderr
    assert not stamp.exists()
    (tmp_path / "core/low/a.cpp").write_text('#include "core/low/a.hpp"\n')
    out = subprocess.run([sys.executable, str(SCRIPT), str(table), "--stamp", str(stamp)],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert stamp.exists()
