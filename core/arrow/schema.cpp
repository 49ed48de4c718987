#include "core/arrow/schema.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace velqor::arrow {
namespace {

// What one exported schema node owns: its texts and its children. The format is copied too, so
// that a schema kept by a consumer refers to nothing of this library but its release code.
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
};

void release_schema(ArrowSchema* s) noexcept {
  auto* p = static_cast<SchemaPrivate*>(s->private_data);
  for (ArrowSchema* c : p->child_ptrs) {
    if (c->release != nullptr) c->release(c);
  }
  delete p;
  s->release = nullptr;
}

// Fills `out` from an owned private block; cannot fail.
void adopt(ArrowSchema* out, std::unique_ptr<SchemaPrivate> p, std::int64_t flags) noexcept {
  SchemaPrivate* raw = p.release();
  *out = ArrowSchema{
      .format = raw->format.c_str(),
      .name = raw->name.c_str(),
      .metadata = nullptr,
      .flags = flags,
      .n_children = static_cast<std::int64_t>(raw->children.size()),
      .children = raw->child_ptrs.empty() ? nullptr : raw->child_ptrs.data(),
      .dictionary = nullptr,
      .release = &release_schema,
      .private_data = raw,
  };
}

}  // namespace

std::string_view format_of(DataType type) noexcept {
  switch (type) {
    case DataType::Int32:
      return "i";
    case DataType::Int64:
      return "l";
    case DataType::Float64:
      return "g";
    case DataType::Utf8:
      return "u";
    case DataType::UInt64:
      return "L";
  }
  return "u";
}

BatchResult<void> export_schema(const Schema& schema, ArrowSchema* out) noexcept {
  std::memset(out, 0, sizeof *out);
  try {
    const std::size_t n = schema.fields.size();
    auto root = std::make_unique<SchemaPrivate>();
    root->format = "+s";
    root->children.resize(n);
    root->child_ptrs.resize(n);
    // Every child's block exists before any structure is filled, so a failure frees them all.
    std::vector<std::unique_ptr<SchemaPrivate>> leaves(n);
    for (std::size_t i = 0; i < n; ++i) {
      leaves[i] = std::make_unique<SchemaPrivate>();
      leaves[i]->format = format_of(schema.fields[i].type);
      leaves[i]->name = schema.fields[i].name;
    }
    for (std::size_t i = 0; i < n; ++i) {
      root->child_ptrs[i] = &root->children[i];
      adopt(&root->children[i], std::move(leaves[i]),
            schema.fields[i].nullable ? kFlagNullable : 0);
    }
    adopt(out, std::move(root), 0);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(BatchError::out_of_memory());
  }
}

namespace {

// The type names of the formats written here and of a few a request commonly holds instead.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypeNames = {{
    {"i", "int32"},
    {"l", "int64"},
    {"g", "double"},
    {"u", "string"},
    {"L", "uint64"},
    {"n", "null"},
    {"b", "bool"},
    {"c", "int8"},
    {"s", "int16"},
    {"C", "uint8"},
    {"S", "uint16"},
    {"I", "uint32"},
    {"f", "float"},
    {"U", "large_string"},
    {"vu", "string_view"},
    {"tdD", "date32[day]"},
    {"+s", "struct"},
}};

std::string type_name(std::string_view f) {
  for (const auto& [code, name] : kTypeNames) {
    if (code == f) return std::string(name);
  }
  return fmt::format("format \"{}\"", f);
}

std::string type_name(const char* format) {
  return format == nullptr ? std::string("no type") : type_name(std::string_view(format));
}

std::string describe_field(std::string_view name, std::string_view type, bool nullable) {
  return fmt::format("{}: {}{}", name, type, nullable ? "" : " not null");
}

}  // namespace

bool c_schema_matches(const ArrowSchema& c, const Schema& schema) noexcept {
  if (c.release == nullptr || c.format == nullptr || std::string_view(c.format) != "+s") {
    return false;
  }
  if (c.n_children < 0 || static_cast<std::size_t>(c.n_children) != schema.fields.size()) {
    return false;
  }
  if (c.n_children > 0 && c.children == nullptr) return false;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const ArrowSchema* child = c.children[i];
    const Field& f = schema.fields[i];
    if (child == nullptr || child->format == nullptr || child->name == nullptr) return false;
    if (std::string_view(child->format) != format_of(f.type)) return false;
    if (std::string_view(child->name) != f.name) return false;
    if (((child->flags & kFlagNullable) != 0) != f.nullable) return false;
    if (child->n_children != 0 || child->dictionary != nullptr) return false;
  }
  return true;
}

std::string describe_schema(const Schema& schema) {
  if (schema.fields.empty()) return "no columns";
  std::string out;
  for (const Field& f : schema.fields) {
    if (!out.empty()) out += ", ";
    out += describe_field(f.name, type_name(format_of(f.type)), f.nullable);
  }
  return out;
}

std::string describe_schema(const ArrowSchema& c) {
  if (c.release == nullptr) return "a released schema";
  if (c.format == nullptr || std::string_view(c.format) != "+s") {
    return "a single " + type_name(c.format) + " array";
  }
  if (c.n_children <= 0 || c.children == nullptr) return "no columns";
  std::string out;
  for (std::int64_t i = 0; i < c.n_children; ++i) {
    if (!out.empty()) out += ", ";
    const ArrowSchema* child = c.children[i];
    if (child == nullptr) {
      out += "(missing)";
      continue;
    }
    std::string type = type_name(child->format);
    if (child->dictionary != nullptr) {
      type = "dictionary of " + type_name(child->dictionary->format);
    }
    out += describe_field(child->name != nullptr ? child->name : "", type,
                          (child->flags & kFlagNullable) != 0);
  }
  return out;
}

}  // namespace velqor::arrow
