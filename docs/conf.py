"""Sphinx's settings for the documentation site, which scripts/docs builds into build/docs.

The pages are Markdown (MyST). The API reference is sphinx-autoapi's reading of the stub
package the wheel installs (python/velqor-stubs), parsed, never imported: the module is one
extension module whose types live only there. The build is strict: scripts/docs turns every
warning into a failure, and `nitpicky` makes every reference to a name of velqor that the
reference lacks a warning.
"""

import pathlib
import re
import shutil
import sys

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "velqor"
author = "the velqor developers"
copyright = "the velqor developers"

extensions = ["myst_parser", "autoapi.extension", "sphinx.ext.graphviz", "velqor_docs",
              "velqor_cli_docs"]
# The API reference's pages are reST, which sphinx-autoapi writes with the first suffix here.
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]
myst_heading_anchors = 3
# ::: fences for the admonitions, and definition lists (the endpoints' entries).
myst_enable_extensions = ["colon_fence", "deflist"]
suppress_warnings = []

# The site's four parts are the root's toctree: the header shows them, and the left sidebar the
# pages of the part a page is in.
html_theme = "pydata_sphinx_theme"
html_title = "velqor"
html_theme_options = {
    "navigation_with_keys": False,
    "navbar_align": "left",
    "header_links_before_dropdown": 4,
    "show_nav_level": 1,
    "navigation_depth": 2,
    "collapse_navigation": True,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
# The landing page has no part of its own to list.
html_sidebars = {"index": []}
html_static_path = ["_static"]
html_css_files = ["velqor.css"]
html_show_sourcelink = False
# The page of a class lists its members by their own names.
toc_object_entries_show_parents = "hide"
graphviz_output_format = "svg"

# The stub package as the package `velqor` that it types (its folder's name is the one PEP 561
# gives a stub-only package), copied fresh for each build.
STUB_COPY = ROOT / "build" / "docs-stubs" / "velqor"
shutil.rmtree(STUB_COPY, ignore_errors=True)
shutil.copytree(ROOT / "python" / "velqor-stubs", STUB_COPY)

autoapi_type = "python"
autoapi_dirs = [str(STUB_COPY)]
autoapi_file_patterns = ["*.pyi"]
autoapi_root = "reference/api"
autoapi_own_page_level = "class"
autoapi_keep_files = False
autoapi_add_toctree_entry = False
autoapi_member_order = "bysource"
# A class shows what it inherits: the clients' and sessions' methods come from the stubs' private
# bases that the endpoint table and the forwards write.
autoapi_options = ["members", "undoc-members", "inherited-members", "show-inheritance",
                   "special-members", "imported-members"]

# The aliases the signatures name for a fixed set of texts, a progress argument and a path:
# private to the module, so a reader finds what they stand for here.
TYPE_ALIASES = {"_FlatFileSecType", "_FlatFileReqType", "_FlatFileFormat", "_Backpressure",
                "_OptionRight", "_MarketDataType", "_StreamingType", "_AnyTickList",
                "_Progress", "_Path"}
# The protocols the signatures name for what a parameter takes (the Arrow data of the lists'
# from_arrow): private too, with a page of their own.
PROTOCOLS = {"_ArrowStreamExportable"}


def skip_member(app, what, name, obj, skip, options):
    short = name.rsplit(".", 1)[-1]
    if what == "data" and short in TYPE_ALIASES:
        return False
    if what == "class" and short in PROTOCOLS:
        return False
    # The private bases the stubs share out of the tables (the settings, the endpoints'
    # methods) and the templates are the stubs' own machinery: each public class shows what it
    # has.
    if short.startswith("_") and not (short.startswith("__") and short.endswith("__")):
        return True
    return None


# Names of other libraries (the standard library's, pyarrow's, pandas', ...) have no reference
# here, the site being built offline: they are shown as written. Every name of velqor must
# resolve.
# The private bases a class inherits from (the stubs' shares of the tables) are shown by name
# only: their members are on the class's own page.
nitpick_ignore_regex = [(r"py:.*", r"(?!velqor\b)(?!_).*"),
                        (r"py:.*", r"_\w*(MarketDataMethods|Forwards)")]


# The module's docstrings are written as help() shows them, in Markdown's way: `code` in single
# backticks and "- " lists right under their line. The reference renders them as reST, where
# code takes double backticks and a list stands apart from the paragraphs around it.
CODE = re.compile(r"(?<![`\w])`([^`\n]+)`(?![`\w])")


def markdown_docstring(app, what, name, obj, options, lines) -> None:
    out, in_list = [], False
    for line in lines:
        if not line.strip():
            in_list = False
        elif line.lstrip().startswith("- "):
            if not in_list and out and out[-1].strip():
                out.append("")
            in_list = True
        elif in_list and not line.startswith(" "):
            out.append("")  # the paragraph after a list
            in_list = False
        out.append(CODE.sub(r"``\1``", line))
    lines[:] = out


def setup(app):
    app.connect("autoapi-skip-member", skip_member)
    # sphinx-autoapi emits autodoc's event where it is declared; autodoc itself is not used here.
    if "autodoc-process-docstring" not in app.events.events:
        app.add_event("autodoc-process-docstring")
    app.connect("autodoc-process-docstring", markdown_docstring)
