// The HTML a notebook shows for the module's objects (their `_repr_html_`): one table form for
// all of them, every text escaped. DESIGN.md, "The command line and notebooks".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "binding/fault.hpp"
#include "core/arrow/schema.hpp"

namespace velqor::py {

// A long list shows this many of its first rows and as many of its last, as data frames do.
inline constexpr std::size_t kHtmlEndRows = 5;

// A table of texts: `title` above it, a header of `columns` (with each column's type under it,
// as data frames show theirs, where `types` is not empty), then `rows`, each with its label (a
// list's index; none when `labels` is empty); an empty row stands for the rows left out between
// the first and the last ones.
struct HtmlTable {
  std::string title;
  std::vector<std::string> columns;
  std::vector<std::string> labels;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> types = {};
};

// The header and the types of a table's columns, from the Arrow schema its rows convert to.
void set_html_columns(HtmlTable& table, const arrow::Schema& schema);

std::string html_escape(std::string_view text);
std::string html_table(const HtmlTable& table);

// The positions a list of `count` rows shows: all of them, or the first and last
// kHtmlEndRows with `count` (never a position) between them for the gap.
std::vector<std::size_t> html_shown_rows(std::size_t count);

// Publishes `html_table(title, columns, rows)` (in velqor._hooks), for the display of the
// module's Python classes (velqor.Cache).
PyStatus publish_html_table(PyObject* module);

}  // namespace velqor::py
