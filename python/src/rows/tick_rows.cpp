#include "rows/tick_rows.hpp"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <vector>

#include "binding/args.hpp"
#include "binding/html.hpp"
#include "core/kovra/types/eastern_clock.hpp"
#include "core/util/text.hpp"
#include "rows/tick_docs.hpp"

namespace velqor::py {
namespace {

using decode::FieldType;

template <class T>
T load(const void* row, const ValueField& f) {
  T v;
  std::memcpy(&v, static_cast<const std::byte*>(row) + f.row_offset, sizeof v);
  return v;
}
template <class T>
void store(void* row, const ValueField& f, const T& v) {
  std::memcpy(static_cast<std::byte*>(row) + f.row_offset, &v, sizeof v);
}

// The one-character text of a right's code.
std::string right_text(std::int32_t code) {
  char buf[4];
  return std::string(buf, text::encode_utf8(code, buf));
}

// The field of a kind's contract tail that gates the strike.
const ValueField* tail_expiration(std::span<const ValueField> fields) {
  for (const ValueField& f : fields) {
    if (f.kind == ValueKind::OptDate) return &f;
  }
  return nullptr;
}

void fill_value(const KindValues& k, const void* row, void* value) {
  const ValueField* expiration = tail_expiration(k.fields);
  const bool contract = expiration != nullptr && load<std::int32_t>(row, *expiration) != 0;
  for (const ValueField& f : k.fields) {
    switch (f.kind) {
      case ValueKind::I32:
        member<std::int32_t>(value, f) = load<std::int32_t>(row, f);
        break;
      case ValueKind::OptI32:
        member<decode::OptI32>(value, f) = load<decode::OptI32>(row, f);
        break;
      case ValueKind::I64:
        member<std::int64_t>(value, f) = load<std::int64_t>(row, f);
        break;
      case ValueKind::F64:
        member<double>(value, f) = load<double>(row, f);
        break;
      case ValueKind::OptDate:
        if (contract) member<std::optional<std::int32_t>>(value, f) = load<std::int32_t>(row, f);
        break;
      case ValueKind::OptF64:
        if (contract) member<std::optional<double>>(value, f) = load<double>(row, f);
        break;
      case ValueKind::OptText: {
        const auto code = load<std::int32_t>(row, f);
        if (code != 0) member<std::optional<std::string>>(value, f) = right_text(code);
        break;
      }
      case ValueKind::Text: {
        auto& out = member<std::string>(value, f);
        if (f.type == FieldType::Right) {
          const auto code = load<std::int32_t>(row, f);
          if (code != 0) out = right_text(code);
        } else if (f.type == FieldType::Status) {
          const auto code = static_cast<std::size_t>(load<std::int32_t>(row, f));
          if (code < decode::kCalendarStatusTexts.size()) out = decode::kCalendarStatusTexts[code];
        } else {
          out = *reinterpret_cast<const std::string*>(static_cast<const std::byte*>(row) +
                                                      f.row_offset);
        }
        break;
      }
    }
  }
}

// A right as its code: "" (or absent) none, exactly "C" or "P".
std::expected<std::int32_t, std::string> right_code(std::string_view right) {
  if (right.empty()) return 0;
  if (right == "C" || right == "P") return right[0];
  return std::unexpected(fmt::format("right must be \"C\" or \"P\", got {}", text::quoted(right)));
}

std::expected<void, std::string> fill_row(const KindValues& k, const void* value, void* row) {
  for (const ValueField& f : k.fields) {
    switch (f.kind) {
      case ValueKind::I32:
        store(row, f, member<std::int32_t>(value, f));
        break;
      case ValueKind::OptI32:
        store(row, f, member<decode::OptI32>(value, f));
        break;
      case ValueKind::I64:
        store(row, f, member<std::int64_t>(value, f));
        break;
      case ValueKind::F64:
        store(row, f, member<double>(value, f));
        break;
      case ValueKind::OptDate:
        store(row, f, member<std::optional<std::int32_t>>(value, f).value_or(0));
        break;
      case ValueKind::OptF64:
        store(row, f, member<std::optional<double>>(value, f).value_or(0.0));
        break;
      case ValueKind::OptText: {
        const auto& right = member<std::optional<std::string>>(value, f);
        auto code = right_code(right ? std::string_view(*right) : std::string_view());
        if (!code) return std::unexpected(std::move(code).error());
        store(row, f, *code);
        break;
      }
      case ValueKind::Text: {
        const std::string& s = member<std::string>(value, f);
        if (f.type == FieldType::Right) {
          auto code = right_code(s);
          if (!code) return std::unexpected(std::move(code).error());
          store(row, f, *code);
        } else if (f.type == FieldType::Status) {
          std::int32_t code = 0;
          while (code < static_cast<std::int32_t>(decode::kCalendarStatusTexts.size()) &&
                 decode::kCalendarStatusTexts[static_cast<std::size_t>(code)] != s) {
            ++code;
          }
          if (code == static_cast<std::int32_t>(decode::kCalendarStatusTexts.size())) {
            return std::unexpected(
                fmt::format("status must be one of open, early_close, full_close, weekend; got {}",
                            text::quoted(s)));
          }
          store(row, f, code);
        } else {
          *reinterpret_cast<std::string*>(static_cast<std::byte*>(row) + f.row_offset) = s;
        }
        break;
      }
    }
  }
  return {};
}

// ---- attributes ----------------------------------------------------------------------------

PyObject* field_object(const void* value, const ValueField& f) {
  switch (f.kind) {
    case ValueKind::I32:
      return PyLong_FromLong(member<std::int32_t>(value, f));
    case ValueKind::OptI32: {
      const auto& v = member<decode::OptI32>(value, f);
      return v.present ? PyLong_FromLong(v.value) : Ref::borrow(Py_None).release();
    }
    case ValueKind::I64:
      return PyLong_FromLongLong(member<std::int64_t>(value, f));
    case ValueKind::F64:
      return PyFloat_FromDouble(member<double>(value, f));
    case ValueKind::OptDate: {
      const auto& v = member<std::optional<std::int32_t>>(value, f);
      return v ? PyLong_FromLong(*v) : Ref::borrow(Py_None).release();
    }
    case ValueKind::OptF64: {
      const auto& v = member<std::optional<double>>(value, f);
      return v ? PyFloat_FromDouble(*v) : Ref::borrow(Py_None).release();
    }
    case ValueKind::OptText: {
      const auto& v = member<std::optional<std::string>>(value, f);
      return v ? to_str(*v).release() : Ref::borrow(Py_None).release();
    }
    case ValueKind::Text:
      return to_str(member<std::string>(value, f)).release();
  }
  return nullptr;
}

template <class R>
PyObject* get_field(PyObject* self, void* closure) {
  gil::Entry entry(gil::Runs::OwnCodeOnly);
  return boundary([&]() -> PyObject* {
    return field_object(&value_of<TickValue<R>>(self), *static_cast<const ValueField*>(closure));
  });
}

// A timestamp attribute: the row's date with one of its times of day.
struct TimestampAttr {
  const ValueField* date;
  const ValueField* time;
};

template <class R>
PyObject* get_timestamp(PyObject* self, void* closure) {
  gil::Entry entry(gil::Runs::OwnCodeOnly);
  return boundary([&]() -> PyObject* {
    const auto* a = static_cast<const TimestampAttr*>(closure);
    const TickValue<R>& v = value_of<TickValue<R>>(self);
    const auto utc =
        types::timestamp_ms(member<std::int32_t>(&v, *a->date), member<std::int32_t>(&v, *a->time));
    return utc ? PyLong_FromLongLong(*utc) : Ref::borrow(Py_None).release();
  });
}

template <class R>
PyObject* get_is_cancelled(PyObject* self, void* closure) {
  gil::Entry entry(gil::Runs::OwnCodeOnly);
  return boundary([&]() -> PyObject* {
    const auto& c = member<decode::OptI32>(&value_of<TickValue<R>>(self),
                                           *static_cast<const ValueField*>(closure));
    const bool cancelled = c.present && c.value >= 40 && c.value <= 44;
    return Ref::borrow(cancelled ? Py_True : Py_False).release();
  });
}

// ---- constructor ----------------------------------------------------------------------------

// The text signature's default of a field.
std::string_view default_text(const ValueField& f) {
  switch (f.kind) {
    case ValueKind::I32:
    case ValueKind::I64:
      return "0";
    case ValueKind::F64:
      return "0.0";
    case ValueKind::OptI32:
    case ValueKind::OptDate:
    case ValueKind::OptF64:
    case ValueKind::OptText:
      return "None";
    case ValueKind::Text:
      // A calendar day's status must be given; a contract's symbol and right default to "",
      // which the text signature writes as the ellipsis and the reference as ''.
      return f.type == FieldType::Status ? std::string_view() : std::string_view("...");
  }
  return {};
}

// The keyword-only parameters of a class, in field order.
struct Constructor {
  std::string qualname;
  std::vector<Param> params;
  Signature sig() const { return {qualname, params}; }
};

const Constructor& constructor_of(const KindValues& k) {
  static std::deque<Constructor> made(decode::kTickKindCount);
  Constructor& c = made[static_cast<std::size_t>(k.kind)];
  if (c.params.empty()) {
    c.qualname = std::string(k.class_name) + ".__new__";
    for (const ValueField& f : k.fields) c.params.push_back({f.name, true, default_text(f)});
  }
  return c;
}

PyStatus convert_field(PyObject* o, const ValueField& f, void* value) {
  const auto noted = [&](auto r) -> PyStatus {
    if (!r) {
      add_param_note(f.name);
      return raised();
    }
    return {};
  };
  const bool optional = f.kind == ValueKind::OptI32 || f.kind == ValueKind::OptDate ||
                        f.kind == ValueKind::OptF64 || f.kind == ValueKind::OptText;
  if (optional && o == Py_None) return {};  // absent, as the value starts out
  switch (f.kind) {
    case ValueKind::I32:
    case ValueKind::OptI32:
    case ValueKind::OptDate: {
      auto v = arg::i32(o, f.name);
      if (!v) return raised();
      if (f.kind == ValueKind::I32) member<std::int32_t>(value, f) = *v;
      if (f.kind == ValueKind::OptI32) member<decode::OptI32>(value, f) = decode::OptI32::of(*v);
      if (f.kind == ValueKind::OptDate) member<std::optional<std::int32_t>>(value, f) = *v;
      return {};
    }
    case ValueKind::I64: {
      auto v = arg::i64(o, f.name);
      if (!v) return raised();
      member<std::int64_t>(value, f) = *v;
      return {};
    }
    case ValueKind::F64:
    case ValueKind::OptF64: {
      auto v = arg::f64_bare(o);
      if (auto s = noted(v); !s) return s;
      if (f.kind == ValueKind::F64) {
        member<double>(value, f) = *v;
      } else {
        member<std::optional<double>>(value, f) = *v;
      }
      return {};
    }
    case ValueKind::OptText:
    case ValueKind::Text: {
      auto v = arg::text_bare(o);
      if (auto s = noted(v); !s) return s;
      if (f.kind == ValueKind::Text) {
        member<std::string>(value, f).assign(*v);
      } else {
        member<std::optional<std::string>>(value, f).emplace(*v);
      }
      return {};
    }
  }
  return {};
}

template <class R>
PyObject* row_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr KindValues k = kind_values<R>();
  const Constructor& ctor = constructor_of(k);
  std::vector<PyObject*> given(k.fields.size());
  if (!bind_args(ctor.sig(), args, kwargs, std::span<PyObject*>(given))) return nullptr;
  TickValue<R> value{};
  for (std::size_t i = 0; i < k.fields.size(); ++i) {
    if (given[i] == nullptr) continue;
    if (!convert_field(given[i], k.fields[i], &value)) return nullptr;
  }
  auto obj = create_in(type, std::move(value));
  return obj ? obj->release() : nullptr;
}

// ---- representation -------------------------------------------------------------------------

// Whether the interpreter's Unicode database shows the character as it is: printable
// (str.isprintable) and no combining mark.
PyResult<bool> shows_plain(char32_t cp) {
  Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(cp)));
  if (!ch) return raised();
  Ref printable = Ref::steal(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
  if (!printable) return raised();
  if (printable.get() != Py_True) return false;
  Ref unicodedata = Ref::steal(PyImport_ImportModule("unicodedata"));
  if (!unicodedata) return raised();
  Ref category = Ref::steal(PyObject_CallMethod(unicodedata.get(), "category", "O", ch.get()));
  if (!category) return raised();
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(category.get(), &n);
  if (c == nullptr) return raised();
  return n == 0 || c[0] != 'M';
}

// A text field between double quotes, escaped for reading; the interpreter's Unicode database
// judges the characters outside ASCII.
PyResult<std::string> repr_text(std::string_view s) {
  bool failed = false;
  std::string out = text::quoted(s, [&](char32_t cp) {
    if (failed) return false;
    auto plain = shows_plain(cp);
    failed = !plain;
    return plain && *plain;
  });
  if (failed) return raised();
  return out;
}

PyResult<std::string> repr_value(const void* value, const ValueField& f) {
  switch (f.kind) {
    case ValueKind::I32:
      return fmt::format("{}", member<std::int32_t>(value, f));
    case ValueKind::I64:
      return fmt::format("{}", member<std::int64_t>(value, f));
    case ValueKind::F64:
      return text::shortest_decimal(member<double>(value, f));
    case ValueKind::OptI32: {
      const auto& v = member<decode::OptI32>(value, f);
      return v.present ? fmt::format("{}", v.value) : std::string("None");
    }
    case ValueKind::Text:
      return repr_text(member<std::string>(value, f));
    default:  // the contract tail is never shown
      return std::string();
  }
}

template <class R>
PyObject* row_repr(PyObject* self) {
  constexpr KindValues k = kind_values<R>();
  const TickValue<R>& v = value_of<TickValue<R>>(self);
  std::string out(k.class_name);
  out += '(';
  std::size_t shown = 0;
  for (const ValueField& f : k.fields) {
    if (f.contract_tail() || shown == 6) break;
    auto text = repr_value(&v, f);
    if (!text) return nullptr;
    if (shown++ > 0) out += ", ";
    out += f.name;
    out += '=';
    out += *text;
  }
  out += ')';
  return to_str(out).release();
}

// ---- notebook display -----------------------------------------------------------------------

// A value as a notebook's table shows it: a text as it is, anything else as its repr.
PyResult<std::string> cell_text(PyObject* o) {
  Ref text = PyUnicode_Check(o) ? Ref::borrow(o) : Ref::steal(PyObject_Repr(o));
  if (!text) return raised();
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (c == nullptr) return raised();
  return std::string(c, static_cast<std::size_t>(n));
}

PyResult<std::string> field_text(const void* value, const ValueField& f) {
  Ref o = Ref::steal(field_object(value, f));
  if (!o) return raised();
  return cell_text(o.get());
}

// A row in a notebook: its fields and their values, one a line.
template <class R>
PyObject* row_repr_html(PyObject* self) {
  constexpr KindValues k = kind_values<R>();
  const TickValue<R>& v = value_of<TickValue<R>>(self);
  HtmlTable t{std::string(k.class_name), {"field", "value"}, {}, {}};
  for (const ValueField& f : k.fields) {
    auto text = field_text(&v, f);
    if (!text) return nullptr;
    t.rows.push_back({std::string(f.name), std::move(*text)});
  }
  return to_str(html_table(t)).release();
}

// ---- class ----------------------------------------------------------------------------------

// "timestamp_ms" for "ms_of_day", "created_timestamp_ms" for "created_ms_of_day"; empty for any
// other field.
std::string timestamp_name(std::string_view field) {
  constexpr std::string_view kTime = "ms_of_day";
  if (field.size() < kTime.size() || field.substr(field.size() - kTime.size()) != kTime) return {};
  const std::string_view head = field.substr(0, field.size() - kTime.size());
  if (!head.empty() && head.back() != '_') return {};
  return std::string(head) + "timestamp_ms";
}

template <class R>
ClassSpec row_spec() {
  constexpr KindValues k = kind_values<R>();
  const TickClassDoc& doc = kTickClassDocs[static_cast<std::size_t>(k.kind)];
  ClassSpec spec;
  spec.name = std::string(k.class_name);
  spec.text_signature = constructor_of(k).sig().text(k.class_name);
  spec.doc = std::string(doc.description);
  spec.basicsize = sizeof(Instance<TickValue<R>>);
  spec.dealloc = &dealloc<TickValue<R>, gil::Runs::OwnCodeOnly>;
  spec.slots = {slot(Py_tp_new, &tramp::new_<row_new<R>>),
                slot(Py_tp_repr, &tramp::unary<row_repr<R>>)};
  spec.methods.push_back(noargs_method<&row_repr_html<R>>(
      "_repr_html_", "The row as a notebook shows it: a table of its fields."));
  const ValueField* date = nullptr;
  for (const ValueField& f : k.fields) {
    spec.properties.push_back(
        {std::string(f.name), &get_field<R>, nullptr, {}, const_cast<ValueField*>(&f)});
    if (f.name == "date") date = &f;
  }
  static std::deque<TimestampAttr> attrs;  // referred to by the type for the process's life
  if (date != nullptr) {
    for (const ValueField& f : k.fields) {
      std::string name = timestamp_name(f.name);
      if (name.empty()) continue;
      attrs.push_back({date, &f});
      spec.properties.push_back({std::move(name), &get_timestamp<R>, nullptr,
                                 fmt::format(fmt::runtime(kTimestampDoc), f.name), &attrs.back()});
    }
  }
  if (doc.is_cancelled) {
    for (const ValueField& f : k.fields) {
      if (f.name == "condition") {
        spec.properties.push_back({"is_cancelled", &get_is_cancelled<R>, nullptr,
                                   std::string(kIsCancelledDoc), const_cast<ValueField*>(&f)});
      }
    }
  }
  return spec;
}

}  // namespace

template <class R>
TickValue<R> value_from_row(const R& row) {
  TickValue<R> value{};
  fill_value(kind_values<R>(), &row, &value);
  return value;
}

template <class R>
std::expected<R, std::string> row_from_value(const TickValue<R>& value) {
  R row{};
  if (auto ok = fill_row(kind_values<R>(), &value, &row); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return row;
}

template <class R>
TypeCell& row_type() {
  static TypeCell cell(&row_spec<R>);
  return cell;
}

template <class R>
PyResult<Ref> row_into_py(const R& row) {
  return create_object(row_type<R>(), value_from_row(row));
}

template <class R>
PyResult<std::vector<std::string>> row_cells(const R& row,
                                             std::span<const std::string> columns) {
  constexpr KindValues k = kind_values<R>();
  const TickValue<R> v = value_from_row(row);
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const std::string& column : columns) {
    std::string text;
    for (const ValueField& f : k.fields) {
      if (f.column != column) continue;
      auto cell = field_text(&v, f);
      if (!cell) return raised();
      text = std::move(*cell);
      break;
    }
    out.push_back(std::move(text));
  }
  return out;
}

#define VELQOR_INSTANTIATE(Kind, RowT, name, FIELDS, engine, row_bytes) \
  template PyResult<std::vector<std::string>> row_cells(                \
      const decode::RowT&, std::span<const std::string>);               \
  template TickValue<decode::RowT> value_from_row(const decode::RowT&); \
  template std::expected<decode::RowT, std::string> row_from_value(     \
      const TickValue<decode::RowT>&);                                  \
  template TypeCell& row_type<decode::RowT>();                          \
  template PyResult<Ref> row_into_py(const decode::RowT&);
VELQOR_TICK_KINDS(VELQOR_INSTANTIATE)
#undef VELQOR_INSTANTIATE

}  // namespace velqor::py
