"""The include check of the layers of the core and of the binding's folders (cmake/check_layers.py)
on small trees of its own: what it must refuse, and that it passes a tree that keeps the order."""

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

# low <- mid (asio) <- high; "top/part" is a layer of its own inside "top", declared first. Two
# folders of mid lie below the rest of it, "base" below "parts"; its "detail" is of the rest.
# Above them the folders of a binding, py_low <- py_mid <- py_top (the files at the top of its
# source root), which include each other from that root.
PY = {"asio": False, "include_root": "python/src"}
LAYERS = [
    {"name": "low", "dirs": ["core/low"], "deps": [], "asio": False},
    {"name": "mid", "dirs": ["core/mid"], "deps": ["low"], "asio": True,
     "subfolders": ["core/mid/base", "core/mid/parts"]},
    {"name": "part", "dirs": ["core/top/part"], "deps": ["low"], "asio": False},
    {"name": "top", "dirs": ["core/top"], "deps": ["mid", "part"], "asio": False},
    {"name": "py_low", "dirs": ["python/src/low"], "deps": ["mid"], **PY},
    {"name": "py_mid", "dirs": ["python/src/mid"], "deps": ["py_low"], **PY},
    {"name": "py_top", "dirs": ["python/src"], "deps": ["py_mid"], **PY},
]

# A tree that keeps the order: each layer includes only what it links, asio stays in mid's
# sources, and top reaches mid through an asio-free header.
CLEAN = {
    "core/low/a.hpp": '#pragma once\n#include <string>\n',
    "core/low/a.cpp": '#include "core/low/a.hpp"\n',
    "core/mid/facade.hpp": '#pragma once\n#include "core/low/a.hpp"\n',
    "core/mid/io.hpp": '#pragma once\n#include <asio/io_context.hpp>\n',
    "core/mid/io.cpp": '#include "core/mid/io.hpp"\n#include "core/mid/facade.hpp"\n'
                       '#include "core/mid/parts/p.hpp"\n#include "core/mid/detail/d.hpp"\n',
    "core/mid/base/b.hpp": '#pragma once\n#include "core/low/a.hpp"\n',
    "core/mid/parts/p.hpp": '#pragma once\n#include "core/mid/base/b.hpp"\n',
    "core/mid/detail/d.hpp": '#pragma once\n#include "core/mid/facade.hpp"\n',
    "core/top/part/p.hpp": '#pragma once\n#include "core/low/a.hpp"\n',
    "core/top/t.cpp": '#include "core/mid/facade.hpp"\n#include "core/top/part/p.hpp"\n',
    "bench/tool.cpp": '#include "core/low/a.hpp"\n',
    "python/src/low/l.hpp": '#pragma once\n#include "core/low/a.hpp"\n',
    "python/src/mid/m.hpp": '#pragma once\n#include "low/l.hpp"\n',
    "python/src/mid/m.cpp": '#include "mid/m.hpp"\n',
    "python/src/client.hpp": '#pragma once\n#include "mid/m.hpp"\n',
    "python/src/lib.cpp": '#include "client.hpp"\n#include "low/l.hpp"\n',
}


def run(tmp_path, changes=None, layers=LAYERS, consumers=()):
    files = dict(CLEAN)
    files.update(changes or {})
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    layer_objs = [check_layers.Layer(l["name"], l["dirs"], l["deps"], l["asio"],
                                     l.get("include_root"), l.get("subfolders", []))
                  for l in layers]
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
        # A folder below the rest of its layer includes nothing of the rest, nor of a folder
        # named after it; a folder named neither is of the rest.
        ({"core/mid/base/b.hpp": '#pragma once\n#include "core/mid/facade.hpp"\n'},
         "core/mid/base/b.hpp:2: mid includes core/mid/facade.hpp, which is above core/mid/base "
         "in the layer's folder order (core/mid/base, core/mid/parts, then the rest of the "
         "layer)"),
        ({"core/mid/base/b.hpp": '#pragma once\n#include "core/mid/parts/p.hpp"\n'},
         "core/mid/base/b.hpp:2: mid includes core/mid/parts/p.hpp, which is above core/mid/base"),
        ({"core/mid/parts/q.cpp": '#include "core/mid/detail/d.hpp"\n'},
         "core/mid/parts/q.cpp:1: mid includes core/mid/detail/d.hpp, which is above "
         "core/mid/parts"),
        # Every file of core/ belongs to a layer.
        ({"core/stray/s.cpp": "int s;\n"}, "core/stray/s.cpp: belongs to no layer"),
        # core/ never includes the tests or the binding.
        ({"core/low/a.cpp": '#include "bench/tool.cpp"\n'},
         "core/low/a.cpp:1: low includes bench/tool.cpp, which is outside core/"),
        # A folder of the binding includes no folder above it, nor the files at the top.
        ({"python/src/low/l.hpp": '#pragma once\n#include "mid/m.hpp"\n'},
         "python/src/low/l.hpp:2: py_low includes python/src/mid/m.hpp of layer py_mid, which "
         "it does not link"),
        ({"python/src/mid/m.cpp": '#include "mid/m.hpp"\n#include "client.hpp"\n'},
         "python/src/mid/m.cpp:2: py_mid includes python/src/client.hpp of layer py_top"),
        # Its folders reach the core through asio-free headers only.
        ({"python/src/mid/m.cpp": '#include "core/mid/io.hpp"\n'},
         "python/src/mid/m.cpp:1: py_mid does not use asio but reaches it through core/mid/io.hpp"),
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


@pytest.mark.parametrize("folder", ["core/low", "core/top/part", "core/mid/gone"])
def test_a_layer_orders_only_folders_of_its_own(tmp_path, folder):
    layers = [dict(l) for l in LAYERS]
    layers[1] = dict(layers[1], subfolders=[folder])
    assert run(tmp_path, layers=layers) == [
        f"layer mid names {folder} among its sub-folders, which is no folder of its own"]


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
