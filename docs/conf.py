"""Sphinx's settings for the documentation site, which scripts/docs builds into build/docs.

The pages are Markdown (MyST). The API reference is sphinx-autoapi's reading of the stub
package the wheel installs (python/velqor-stubs), parsed, never imported: the module is one
extension module whose types live only there. The build is strict: scripts/docs turns every
warning into a failure, and `nitpicky` makes every reference to a name of velqor that the
reference lacks a warning.
"""

import pathlib
import re
import sys

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "velqor"
author = "the velqor developers"
copyright = "the velqor developers"
# The release the site documents: the project version of CMakeLists.txt, which the wheel's
# metadata reads too (pyproject.toml), shown on every page.
version = release = re.search(r"project\(velqor VERSION ([0-9.]+)",
                              (ROOT / "CMakeLists.txt").read_text())[1]

extensions = ["myst_parser", "autoapi.extension", "sphinx.ext.graphviz", "velqor_docs",
              "velqor_cli_docs"]
# The API reference's pages are reST, which sphinx-autoapi writes with the first suffix here.
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
# _templates holds sphinx-autoapi's page templates, which are no pages of the site.
exclude_patterns = ["_build", "_templates"]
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
    "navbar_start": ["navbar-logo", "velqor-version"],
    "header_links_before_dropdown": 4,
    "show_nav_level": 1,
    "navigation_depth": 2,
    "collapse_navigation": True,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": ["velqor-version"],
}
# The landing page has no part of its own to list.
html_sidebars = {"index": []}
html_static_path = ["_static"]
templates_path = ["_templates"]
html_css_files = ["velqor.css"]
html_show_sourcelink = False
# The page of a class lists its members by their own names.
toc_object_entries_show_parents = "hide"
graphviz_output_format = "svg"

# The stub package as the package `velqor` that it types (its folder's name is the one PEP 561
# gives a stub-only package), written fresh for each build as the reference shows it: no private
# alias, protocol or base in it, and each class's constructor where the reference draws the
# class's signature from (velqor_docs.reference_module).
import velqor_docs  # noqa: E402 - the site's own extension, from _ext

STUB_COPY = velqor_docs.REFERENCE_STUBS
velqor_docs.write_reference_stubs(ROOT / "python" / "velqor-stubs", STUB_COPY)

autoapi_type = "python"
autoapi_dirs = [str(STUB_COPY)]
autoapi_file_patterns = ["*.pyi"]
autoapi_root = "reference/api"
# The module pages without toctrees: the reference's group pages (docs/reference) place each page
# in the navigation.
autoapi_template_dir = "_templates/autoapi"
autoapi_own_page_level = "class"
autoapi_keep_files = False
autoapi_add_toctree_entry = False
autoapi_member_order = "bysource"
# A class shows what it inherits from a public base (an exception's from QuorvinError).
autoapi_options = ["members", "undoc-members", "inherited-members", "show-inheritance",
                   "special-members", "imported-members"]

def skip_member(app, what, name, obj, skip, options):
    # What is private to the module is no page of the reference (the private bases, aliases and
    # protocols are folded into what names them in the stubs it reads), nor what a class inherits
    # from outside the module, nor the pickling protocol (velqor_docs.hidden_member).
    inherited = getattr(obj, "obj", {}).get("inherited_from") if getattr(obj, "inherited", False) \
        else None
    if velqor_docs.hidden_member(name, inherited["full_name"] if inherited else None):
        return True
    return None


# Names of other libraries (the standard library's, pyarrow's, pandas', ...) have no reference
# here, the site being built offline: they are shown as written. Every name of velqor must
# resolve.
nitpick_ignore_regex = [(r"py:.*", r"(?!velqor\b)(?!_).*")]


# The module's docstrings are written as help() shows them, in Markdown's way; the reference
# renders them as reST (velqor_docs.markdown_lines).
def markdown_docstring(app, what, name, obj, options, lines) -> None:
    velqor_docs.markdown_lines(lines)
    # Each page of the reference links to the guide its name is used in.
    if what in ("class", "exception", "module", "package"):
        guide = velqor_docs.guide_of(name)
        if guide is not None:
            lines += ["", f"Guide: :doc:`/{guide}`."]


def setup(app):
    app.connect("autoapi-skip-member", skip_member)
    # sphinx-autoapi emits autodoc's event where it is declared; autodoc itself is not used here.
    if "autodoc-process-docstring" not in app.events.events:
        app.add_event("autodoc-process-docstring")
    app.connect("autodoc-process-docstring", markdown_docstring)
