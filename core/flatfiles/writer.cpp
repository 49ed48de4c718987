/*
 * Turns decoded flat-file rows into CSV, HTML, JSON or JSON Lines text. make_writer picks the
 * emitter; its caller then writes the header once, the rows in order and finish last, which closes
 * the output. For each row the emitter loads the values into its RowModel, which leaves out the
 * price type column and converts prices to doubles, then builds the text in line_ and hands it to
 * the buffered file. Loading comes first, so a row with a bad price type adds no bytes. Both JSON
 * emitters share JsonObject, whose keys are laid out once at construction.
 */
#include "core/flatfiles/writer.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/flatfiles/column_table.hpp"
#include "core/flatfiles/number_text.hpp"
#include "core/util/text.hpp"

namespace velqor::flatfiles {
namespace {

// One cell of an output column: the raw integer, or a price.
struct Cell {
  // raw is filled for both kinds of cell; price has a meaning only when is_price is true.
  bool is_price;
  std::int32_t raw;
  double price;
};

// What every emitter shares: the columns, their names, the output positions and the cells of
// the current row.
class RowModel {
 public:
  RowModel(FlatFileSecType sec_type, std::vector<FlatFileColumn> columns,
           std::optional<std::size_t> price_type_column)
      : option_(sec_type == FlatFileSecType::Option),
        columns_(std::move(columns)),
        price_type_column_(price_type_column),
        positions_(output_positions(columns_.size(), price_type_column)) {
    names_.reserve(positions_.size());
    for (const std::size_t p : positions_) {
      names_.push_back(column_name(columns_[p].kind, columns_[p].code));
    }
    // Sized once, one cell for each output column. load overwrites the cells in place, so cells()
    // keeps the length and order of names().
    cells_.resize(positions_.size());
  }

  bool option() const { return option_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<Cell>& cells() const { return cells_; }

  // The cells of one row; a price type out of range fails before anything is written.
  Status load(std::span<const std::int32_t> values) {
    // A row shorter than the column list reads as 0 in the missing places instead of running past
    // the span: three values for five columns leave columns 3 and 4 at 0.
    auto value_at = [&](std::size_t p) -> std::int32_t { return p < values.size() ? values[p] : 0; };
    // One price type holds for the whole row. It is fetched by its own position because positions_
    // leaves that column out.
    const std::int32_t price_type = price_type_column_ ? value_at(*price_type_column_) : 0;
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      const std::size_t p = positions_[i];
      Cell& c = cells_[i];
      c.raw = value_at(p);
      // Without a price type column there is no scale to apply, so even a column of a price kind
      // is written as its raw integer.
      c.is_price = price_type_column_ && is_price_scaled(columns_[p].kind);
      if (c.is_price) {
        auto v = price_cell_to_f64(c.raw, price_type);
        // Cells before this one already hold the new row, so cells() must not be used after a
        // failure; the emitters return at once.
        if (!v) return std::unexpected(std::move(v.error()));
        c.price = *v;
      }
    }
    return {};
  }

 private:
  bool option_;
  // Must stay declared before positions_: members are initialised in declaration order, and
  // positions_ is computed from columns_.size() after the constructor's parameter was moved from.
  std::vector<FlatFileColumn> columns_;
  std::optional<std::size_t> price_type_column_;
  std::vector<std::size_t> positions_;
  std::vector<std::string> names_;
  std::vector<Cell> cells_;
};

// The contract prefix of an option row, with the fill-ins of an entry that lacks a field.
std::int64_t expiration_of(const IndexEntry& e) { return e.expiration.value_or(0); }
// Strikes are held in thousandths, so 152500 gives 152.5. An absent strike gives 0.0 and cannot be
// told from a real zero in the output.
double strike_of(const IndexEntry& e) { return e.strike ? *e.strike / 1000.0 : 0.0; }
// The view points into the entry, so it must not outlive e. An absent right is written as a
// question mark.
std::string_view right_of(const IndexEntry& e) {
  return e.right ? std::string_view(&*e.right, 1) : std::string_view("?");
}

void append_int(std::string& out, std::int64_t v) {
  // A signed 64-bit decimal takes at most 20 characters, sign included. The buffer is not
  // terminated; the returned count sets the length.
  char buf[24];
  out.append(buf, write_int(buf, v));
}
void append_plain_float(std::string& out, double v) {
  char buf[kMaxNumberChars];
  out.append(buf, write_plain_float(buf, v));
}
// For JSON values only; CSV and HTML numbers go through append_plain_float.
void append_json_float(std::string& out, double v) {
  char buf[kMaxNumberChars];
  out.append(buf, write_json_float(buf, v));
}
void append_plain_cell(std::string& out, const Cell& c) {
  if (c.is_price) {
    append_plain_float(out, c.price);
  } else {
    append_int(out, c.raw);
  }
}

// Holds what the emitters share: the output file, the row model and one line buffer, cleared for
// each row so that its storage can be reused. Being a base class, it is complete before a derived
// member is built, which the JSON emitters rely on when they make object_ from model_.
class EmitterBase : public FlatFileWriter {
 protected:
  EmitterBase(BufferedFile out, FlatFileSecType sec_type, std::vector<FlatFileColumn> columns,
              std::optional<std::size_t> price_type_column)
      : out_(std::move(out)), model_(sec_type, std::move(columns), price_type_column) {
    line_.reserve(256);
  }
  // Closes the file even when the tail could not be written, and reports the earlier failure. When
  // the tail went well the result of the close is returned, so an error that shows only then still
  // reaches the caller.
  Status finish_with(std::string_view tail) {
    Status s = tail.empty() ? Status{} : out_.write(tail);
    Status closed = out_.close();
    return s ? closed : s;
  }

  BufferedFile out_;
  RowModel model_;
  std::string line_;
};

class CsvWriter final : public EmitterBase {
 public:
  CsvWriter(BufferedFile out, FlatFileSecType sec_type, std::vector<FlatFileColumn> columns,
            std::optional<std::size_t> price_type_column)
      : EmitterBase(std::move(out), sec_type, std::move(columns), price_type_column) {}

  Status write_header() override {
    line_.clear();
    // Options carry four leading fields, other security types just the symbol. write_row tests the
    // same option() flag, and both must change together or the values shift against their
    // headings.
    line_ += model_.option() ? "symbol,expiration,strike,right," : "symbol,";
    const auto& names = model_.names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) line_ += ',';
      append_csv_field(line_, names[i]);
    }
    line_ += '\n';
    return out_.write(line_);
  }

  Status write_row(const IndexEntry& e, std::span<const std::int32_t> values) override {
    if (Status s = model_.load(values); !s) return s;
    line_.clear();
    append_csv_field(line_, e.root);
    line_ += ',';
    if (model_.option()) {
      append_int(line_, expiration_of(e));
      line_ += ',';
      append_plain_float(line_, strike_of(e));
      line_ += ',';
      append_csv_field(line_, right_of(e));
      line_ += ',';
    }
    const auto& cells = model_.cells();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line_ += ',';
      append_plain_cell(line_, cells[i]);
    }
    line_ += '\n';
    return out_.write(line_);
  }

  Status finish() override { return finish_with({}); }
};

// Writes one table. The header opens the table and its body, and only finish closes them, so
// output abandoned before finish is incomplete HTML.
class HtmlWriter final : public EmitterBase {
 public:
  HtmlWriter(BufferedFile out, FlatFileSecType sec_type, std::vector<FlatFileColumn> columns,
             std::optional<std::size_t> price_type_column)
      : EmitterBase(std::move(out), sec_type, std::move(columns), price_type_column) {}

  Status write_header() override {
    line_.clear();
    line_ += "<table>\n<thead><tr>";
    auto th = [this](std::string_view name) {
      line_ += "<th>";
      append_html_escaped(line_, name);
      line_ += "</th>";
    };
    th("symbol");
    if (model_.option()) {
      th("expiration");
      th("strike");
      th("right");
    }
    for (const std::string& n : model_.names()) th(n);
    line_ += "</tr></thead>\n<tbody>\n";
    return out_.write(line_);
  }

  Status write_row(const IndexEntry& e, std::span<const std::int32_t> values) override {
    if (Status s = model_.load(values); !s) return s;
    line_.clear();
    line_ += "<tr><td>";
    append_html_escaped(line_, e.root);
    line_ += "</td>";
    if (model_.option()) {
      line_ += "<td>";
      append_int(line_, expiration_of(e));
      line_ += "</td><td>";
      append_plain_float(line_, strike_of(e));
      line_ += "</td><td>";
      line_ += right_of(e);
      line_ += "</td>";
    }
    // The cells come in the order of names(), which puts each value under its heading.
    for (const Cell& c : model_.cells()) {
      line_ += "<td>";
      append_plain_cell(line_, c);
      line_ += "</td>";
    }
    line_ += "</tr>\n";
    return out_.write(line_);
  }

  Status finish() override { return finish_with("</tbody>\n</table>\n"); }
};

// The JSON object of a row. Its keys are in byte order, fixed once from the header: a key named
// twice appears once, holding the later column's value.
class JsonObject {
 public:
  // Where a key's value is taken from: a field of the index entry, or a cell of the row.
  enum class Source : std::uint8_t { Symbol, Expiration, Strike, Right, Column };

  explicit JsonObject(const RowModel& model) {
    std::vector<std::pair<std::string, Key>> keys;
    auto put = [&](std::string_view name, Source s, std::size_t column) {
      // A repeated name replaces the earlier source rather than adding a key. In an option file
      // with a data column called strike, that column's cell would take the place of the
      // contract's strike.
      for (auto& k : keys) {
        if (k.first == name) {
          k.second = {s, column, {}};
          return;
        }
      }
      keys.push_back({std::string(name), Key{s, column, {}}});
    };
    put("symbol", Source::Symbol, 0);
    if (model.option()) {
      put("expiration", Source::Expiration, 0);
      put("strike", Source::Strike, 0);
      put("right", Source::Right, 0);
    }
    const auto& names = model.names();
    for (std::size_t i = 0; i < names.size(); ++i) put(names[i], Source::Column, i);
    // Byte order puts upper case before lower case. A stock file with columns open and close gives
    // close, open, symbol, whatever the order of the columns in the file.
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, key] : keys) {
      // Escaping the name once here lets append copy the finished prefix for each row.
      text::append_json_string(key.prefix, name);
      key.prefix += ':';
      keys_.push_back(std::move(key));
    }
  }

  // The cells must come from the model given to the constructor, since k.column indexes them
  // without a bounds check.
  void append(std::string& out, const IndexEntry& e, const std::vector<Cell>& cells) const {
    out += '{';
    bool first = true;
    for (const Key& k : keys_) {
      if (!first) out += ',';
      first = false;
      out += k.prefix;
      switch (k.source) {
        case Source::Symbol:
          text::append_json_string(out, e.root);
          break;
        case Source::Expiration:
          append_int(out, expiration_of(e));
          break;
        case Source::Strike:
          // Expiration, strike and right use the same fill-ins as CSV: an entry lacking them gets
          // 0, 0.0 and a question mark, not null.
          append_json_float(out, strike_of(e));
          break;
        case Source::Right:
          text::append_json_string(out, right_of(e));
          break;
        case Source::Column: {
          const Cell& c = cells[k.column];
          if (c.is_price) {
            append_json_float(out, c.price);
          } else {
            append_int(out, c.raw);
          }
          break;
        }
      }
    }
    out += '}';
  }

 private:
  struct Key {
    Source source;
    // Index into the row's cells, read only when source is Column and 0 otherwise.
    std::size_t column;
    std::string prefix;  // the key as a JSON string and ':'
  };
  std::vector<Key> keys_;
};

// The object text goes to the file in one write; its failure is reported as the encoder's, the
// separators' as plain I/O.
Status write_object(BufferedFile& out, const std::string& object, std::string_view what) {
  Status s = out.write(object);
  if (!s) {
    std::string text = s.error().display();
    // Prefers the I/O error's own text to display(). Only text goes into the internal error; the
    // I/O code is not passed on.
    if (const auto* io = s.error().get<Error::Io>()) text = io->text;
    return std::unexpected(Error::internal(std::string(what) + text));
  }
  return {};
}

// One object per line, with no header and no closing text, so a pull without rows leaves an empty
// file.
class JsonlWriter final : public EmitterBase {
 public:
  JsonlWriter(BufferedFile out, FlatFileSecType sec_type, std::vector<FlatFileColumn> columns,
              std::optional<std::size_t> price_type_column)
      : EmitterBase(std::move(out), sec_type, std::move(columns), price_type_column),
        object_(model_) {}

  Status write_header() override { return {}; }

  Status write_row(const IndexEntry& e, std::span<const std::int32_t> values) override {
    if (Status s = model_.load(values); !s) return s;
    line_.clear();
    object_.append(line_, e, model_.cells());
    if (Status s = write_object(out_, line_, "flatfiles: jsonl encode failed: "); !s) return s;
    return out_.write("\n");
  }

  Status finish() override { return finish_with({}); }

 private:
  JsonObject object_;
};

// Writes a single array: write_header opens it, the objects follow with commas and no line breaks,
// and finish closes it. Header and finish without rows give [], which is still valid JSON.
class JsonWriter final : public EmitterBase {
 public:
  JsonWriter(BufferedFile out, FlatFileSecType sec_type, std::vector<FlatFileColumn> columns,
             std::optional<std::size_t> price_type_column)
      : EmitterBase(std::move(out), sec_type, std::move(columns), price_type_column),
        object_(model_) {}

  Status write_header() override { return out_.write("["); }

  Status write_row(const IndexEntry& e, std::span<const std::int32_t> values) override {
    if (Status s = model_.load(values); !s) return s;
    // The comma goes in front of each object except the first, because the writer does not know
    // which row will be the last.
    if (!first_) {
      if (Status s = out_.write(","); !s) return s;
    }
    // Reached only after load succeeded, so a first row refused for its price type leaves the flag
    // set and the next row still gets no comma.
    first_ = false;
    line_.clear();
    object_.append(line_, e, model_.cells());
    return write_object(out_, line_, "flatfiles: json encode failed: ");
  }

  Status finish() override { return finish_with("]"); }

 private:
  JsonObject object_;
  bool first_ = true;
};

}  // namespace

// Takes over the file and the columns, and the writer returned owns them. CSV sits after the
// switch, so a value outside the listed formats also yields a CSV writer and the result is never
// null.
std::unique_ptr<FlatFileWriter> make_writer(FlatFileFormat format, BufferedFile out,
                                            FlatFileSecType sec_type,
                                            std::vector<FlatFileColumn> columns,
                                            std::optional<std::size_t> price_type_column) {
  switch (format) {
    case FlatFileFormat::Jsonl:
      return std::make_unique<JsonlWriter>(std::move(out), sec_type, std::move(columns),
                                           price_type_column);
    case FlatFileFormat::Json:
      return std::make_unique<JsonWriter>(std::move(out), sec_type, std::move(columns),
                                          price_type_column);
    case FlatFileFormat::Html:
      return std::make_unique<HtmlWriter>(std::move(out), sec_type, std::move(columns),
                                          price_type_column);
    case FlatFileFormat::Csv:
      break;
  }
  return std::make_unique<CsvWriter>(std::move(out), sec_type, std::move(columns),
                                     price_type_column);
}

}  // namespace velqor::flatfiles
