/*
 * Builds the HTML tables that notebooks show for the module's objects, and offers the same
 * rendering to Python. A caller fills an HtmlTable with plain texts, taking columns from a schema
 * if it has one and choosing rows by count, and one renderer turns it into markup. Escaping
 * happens only in that renderer, so texts must arrive unescaped or they are escaped twice. The
 * Python entry first copies its arguments into C++ strings, and stops at the first one that fails.
 */
#include "binding/html.hpp"

#include <fmt/format.h>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "binding/types.hpp"
#include "core/flatfiles/number_text.hpp"

namespace velqor::py {

// The escaping the flat files' HTML writer applies: text and double-quoted attribute values.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  flatfiles::append_html_escaped(out, text);
  return out;
}

std::string html_table(const HtmlTable& t) {
  const bool labelled = !t.labels.empty();
  std::string out = "<div class=\"velqor-repr\">";
  out += fmt::format("<small>{}</small><table>", html_escape(t.title));
  // A table of names and values (a row's fields, a client's services) needs no header of blanks.
  bool headed = false;
  // One non-empty name is enough for a header. With names all empty the types row is dropped too,
  // since it is written inside the header.
  for (const std::string& c : t.columns) headed = headed || !c.empty();
  if (headed) {
    out += "<thead><tr>";
    if (labelled) out += "<th></th>";
    for (const std::string& c : t.columns) out += fmt::format("<th>{}</th>", html_escape(c));
    out += "</tr>";
    if (!t.types.empty()) {
      out += "<tr class=\"velqor-types\">";
      if (labelled) out += "<td></td>";
      for (const std::string& type : t.types) {
        out += fmt::format("<td><small>{}</small></td>", html_escape(type));
      }
      out += "</tr>";
    }
    out += "</thead>";
  }
  out += "<tbody>";
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    out += "<tr>";
    // An empty row stands for rows left out and is drawn as one ellipsis per column. Its label is
    // never read, but each other row needs a label at its own index once labels is not empty.
    const bool gap = t.rows[i].empty();
    if (labelled) out += fmt::format("<th>{}</th>", gap ? "&#8230;" : html_escape(t.labels[i]));
    if (gap) {
      for (std::size_t k = 0; k < t.columns.size(); ++k) out += "<td>&#8230;</td>";
    } else {
      for (const std::string& cell : t.rows[i]) {
        out += fmt::format("<td>{}</td>", html_escape(cell));
      }
    }
    out += "</tr>";
  }
  out += "</tbody></table></div>";
  return out;
}

void set_html_columns(HtmlTable& table, const arrow::Schema& schema) {
  for (const auto& f : schema.fields) {
    table.columns.push_back(f.name);
    table.types.emplace_back(arrow::format_type_name(arrow::format_of(f.type)));
  }
}

// Picks the first and last kHtmlEndRows indices, with `count` between them as the gap's mark,
// since it can't be a real index. Were kHtmlEndRows 3, a count of 10 would give 0, 1, 2, 10, 7, 8,
// 9, and a count of 6 all six without a mark.
std::vector<std::size_t> html_shown_rows(std::size_t count) {
  std::vector<std::size_t> out;
  if (count <= 2 * kHtmlEndRows) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(i);
    return out;
  }
  for (std::size_t i = 0; i < kHtmlEndRows; ++i) out.push_back(i);
  out.push_back(count);
  for (std::size_t i = count - kHtmlEndRows; i < count; ++i) out.push_back(i);
  return out;
}


}  // namespace velqor::py

namespace velqor::py {
namespace {

// The items of a sequence, or Raised (TypeError naming `what`).
PyResult<std::vector<Ref>> items(PyObject* seq, const char* what) {
  // A str is a sequence too, so it is refused here, or "abc" would pass as three items. An error
  // raised by the size call itself is kept over the TypeError.
  const Py_ssize_t n = PySequence_Check(seq) && !PyUnicode_Check(seq) ? PySequence_Size(seq) : -1;
  if (n < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, what);
    return raised();
  }
  std::vector<Ref> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The size was read once, so a sequence that shrinks meanwhile ends here with its own
    // exception.
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return raised();
    out.push_back(std::move(item));
  }
  return out;
}

PyResult<std::vector<std::string>> texts(PyObject* seq, const char* what) {
  auto found = items(seq, what);
  if (!found) return raised();
  std::vector<std::string> out;
  for (const Ref& item : *found) {
    auto text = arg::text_bare(item.get());
    if (!text) return raised();
    out.emplace_back(*text);
  }
  return out;
}

constexpr Param kTableParams[] = {{"title"}, {"columns"}, {"rows"}};
constexpr Signature kTableSig{"html_table", kTableParams};

PyObject* table_function(PyObject*, FastArgs a) {
  Bound<3> b{};
  if (!bind_args(kTableSig, a, b)) return nullptr;
  auto title = arg::text_bare(b[0]);
  if (!title) return nullptr;
  HtmlTable t{std::string(*title), {}, {}, {}};
  auto columns = texts(b[1], "html_table: columns must be a sequence of str");
  if (!columns) return nullptr;
  t.columns = std::move(*columns);
  auto rows = items(b[2], "html_table: rows must be a sequence");
  if (!rows) return nullptr;
  for (const Ref& r : *rows) {
    // An empty row passed from Python is accepted, and shows as a gap.
    auto row = texts(r.get(), "html_table: a row must be a sequence of str");
    if (!row) return nullptr;
    t.rows.push_back(std::move(*row));
  }
  return to_str(html_table(t)).release();
}

}  // namespace

PyStatus publish_html_table(PyObject* module) {
  return publish_function(module, function<&table_function>(
      "html_table", kTableSig,
      "Private: the HTML table a notebook shows for the module's objects, of texts (escaped), "
      "for the display of velqor.Cache."));
}

}  // namespace velqor::py
