#include "core/arrow/schema.hpp"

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

std::string_view format_type_name(std::string_view format) noexcept {
  if (format == "i") return "int32";
  if (format == "l") return "int64";
  if (format == "g") return "double";
  if (format == "u") return "string";
  if (format == "L") return "uint64";
  if (format == "U") return "large_string";
  if (format == "vu") return "string_view";
  return {};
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

}  // namespace velqor::arrow
