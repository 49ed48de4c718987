#include "core/arrow/tick_columns.hpp"

namespace velqor::arrow {
namespace {

// The contract tail is an expiration date, a strike and a right; a strike is gated by the
// expiration of its own row.
constexpr bool tails_are_contracts() {
  for (const decode::KindSpec& k : decode::kKindSpecs) {
    for (const decode::FieldSpec& f : k.fields) {
      if (f.need != decode::Need::Exact) continue;
      if (f.type != decode::FieldType::Date && f.type != decode::FieldType::F64 &&
          f.type != decode::FieldType::Right) {
        return false;
      }
      if (f.type == decode::FieldType::F64 && !contract_expiration_offset(k)) return false;
    }
  }
  return true;
}
static_assert(tails_are_contracts(), "a contract tail field the Arrow rules do not cover");

}  // namespace

Schema tick_schema(decode::TickKind kind) {
  Schema schema;
  const auto fields = decode::kind_spec(kind).fields;
  schema.fields.reserve(fields.size());
  for (const decode::FieldSpec& f : fields) {
    const TickColumn c = tick_column(f);
    schema.fields.push_back(Field{std::string(c.name), c.type, c.nullable});
  }
  return schema;
}

std::optional<Schema> tick_arrow_schema(std::string_view class_name) {
  for (const decode::KindSpec& k : decode::kKindSpecs) {
    if (k.row_type == class_name) return tick_schema(k.kind);
  }
  return std::nullopt;
}

}  // namespace velqor::arrow
