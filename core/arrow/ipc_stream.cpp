#include "core/arrow/ipc_stream.hpp"

#include <bit>
#include <cstring>
#include <functional>
#include <memory>

#include "core/util/text.hpp"

namespace velqor::arrow::ipc {
namespace {

constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;
constexpr std::int16_t kMetadataV5 = 4;
constexpr std::uint8_t kHeaderSchema = 1, kHeaderRecordBatch = 3;
constexpr std::uint8_t kTypeInt = 2, kTypeFloatingPoint = 3, kTypeUtf8 = 5;
constexpr std::int16_t kPrecisionDouble = 2;

std::size_t pad8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// --- a flatbuffer written front to back ------------------------------------------------------
//
// A table is laid out as its vtable, then the table itself (its offset to the vtable, then its
// scalar fields, each on its own size's boundary from the buffer's start), then the objects its
// offset fields name, each after the field that names it (flatbuffer offsets point forwards).

class Builder;

struct Table {
  struct Scalar {
    int id;
    std::size_t size;
    std::uint64_t bits;
  };
  struct Ref {
    int id;
    std::function<std::size_t(Builder&)> write;  // writes the object, returns its position
  };
  std::vector<Scalar> scalars;
  std::vector<Ref> refs;

  template <class T>
  Table& scalar(int id, T v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    scalars.push_back({id, sizeof v, bits});
    return *this;
  }
  Table& ref(int id, std::function<std::size_t(Builder&)> write) {
    refs.push_back({id, std::move(write)});
    return *this;
  }
};

class Builder {
 public:
  std::vector<std::uint8_t> bytes;

  std::size_t pos() const { return bytes.size(); }
  void align(std::size_t a) {
    while (bytes.size() % a != 0) bytes.push_back(0);
  }
  template <class T>
  void put_at(std::size_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
  }
  // GCC 12 at -O3 with the sanitizers' instrumentation follows the first push of a message, onto
  // a vector it knows is empty, down the vector's growth and reports a write of one byte past
  // the room that growth made ("writing 1 byte into a region of size 0"): a false positive, the
  // room being exactly what the value fills. (Appending the value's bytes instead has the same
  // compiler report a write past the end of the copy without the sanitizers.) Clang has no such
  // warning, and would take the name for an unknown one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  template <class T>
  std::size_t push(T v) {
    const std::size_t at = pos();
    bytes.resize(at + sizeof v);
    put_at(at, v);
    return at;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  void patch_offset(std::size_t field, std::size_t target) {
    put_at(field, static_cast<std::uint32_t>(target - field));
  }

  std::size_t string(std::string_view s) {
    align(4);
    const std::size_t at = push(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    return at;
  }

  // A vector of structs of `size` bytes each, on an 8-byte boundary.
  std::size_t struct_vector(std::span<const std::uint8_t> raw, std::size_t count) {
    align(4);
    if ((pos() + 4) % 8 != 0) push(std::uint32_t{0});
    const std::size_t at = push(static_cast<std::uint32_t>(count));
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return at;
  }

  std::size_t table_vector(std::vector<Table>& tables) {
    align(4);
    const std::size_t at = push(static_cast<std::uint32_t>(tables.size()));
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < tables.size(); ++i) slots.push_back(push(std::uint32_t{0}));
    for (std::size_t i = 0; i < tables.size(); ++i) patch_offset(slots[i], table(tables[i]));
    return at;
  }

  std::size_t table(Table& t) {
    int fields = 0;
    for (const auto& s : t.scalars) fields = std::max(fields, s.id + 1);
    for (const auto& r : t.refs) fields = std::max(fields, r.id + 1);
    // The table's layout relative to its start, which is put on an 8-byte boundary.
    std::vector<std::uint16_t> slot(static_cast<std::size_t>(fields), 0);
    std::size_t size = 4;
    auto place = [&](int id, std::size_t width) {
      size = (size + width - 1) / width * width;
      slot[static_cast<std::size_t>(id)] = static_cast<std::uint16_t>(size);
      size += width;
    };
    for (const auto& s : t.scalars) place(s.id, s.size);
    for (const auto& r : t.refs) place(r.id, 4);
    align(2);
    const std::size_t vtable = push(static_cast<std::uint16_t>(4 + 2 * fields));
    push(static_cast<std::uint16_t>(size));
    for (std::uint16_t s : slot) push(s);
    align(8);
    const std::size_t start = pos();
    bytes.resize(start + size, 0);
    put_at(start, static_cast<std::int32_t>(start - vtable));
    for (const auto& s : t.scalars) {
      std::memcpy(bytes.data() + start + slot[static_cast<std::size_t>(s.id)], &s.bits, s.size);
    }
    for (auto& r : t.refs) {
      const std::size_t field = start + slot[static_cast<std::size_t>(r.id)];
      patch_offset(field, r.write(*this));
    }
    return start;
  }
};

// KeyValue tables of `metadata`, in order.
std::vector<Table> key_values(const KeyValues& metadata) {
  std::vector<Table> pairs;
  for (const auto& entry : metadata) {
    Table kv;
    kv.ref(0, [k = entry.first](Builder& b) { return b.string(k); })
        .ref(1, [v = entry.second](Builder& b) { return b.string(v); });
    pairs.push_back(std::move(kv));
  }
  return pairs;
}

// The flatbuffer of a Message around `header`, with `custom` as its custom metadata, framed as an
// encapsulated message.
std::vector<std::uint8_t> message(std::uint8_t header_type, Table header, std::int64_t body,
                                  const KeyValues& custom) {
  Table msg;
  msg.scalar<std::int16_t>(0, kMetadataV5)
      .scalar<std::uint8_t>(1, header_type)
      .scalar<std::int64_t>(3, body)
      .ref(2, [&](Builder& b) { return b.table(header); });
  std::vector<Table> pairs = key_values(custom);
  if (!pairs.empty()) msg.ref(4, [&](Builder& b) { return b.table_vector(pairs); });
  Builder b;
  b.push(kContinuation);
  b.push(std::uint32_t{0});  // the metadata's length, below
  const std::size_t root = b.push(std::uint32_t{0});
  b.patch_offset(root, b.table(msg));
  b.align(8);
  b.put_at(4, static_cast<std::uint32_t>(b.pos() - 8));
  return std::move(b.bytes);
}

Table type_table(DataType t, std::uint8_t& type_type) {
  Table type;
  switch (t) {
    case DataType::Int32:
      type_type = kTypeInt;
      type.scalar<std::int32_t>(0, 32).scalar<std::uint8_t>(1, 1);
      break;
    case DataType::Int64:
      type_type = kTypeInt;
      type.scalar<std::int32_t>(0, 64).scalar<std::uint8_t>(1, 1);
      break;
    case DataType::UInt64:
      type_type = kTypeInt;
      type.scalar<std::int32_t>(0, 64).scalar<std::uint8_t>(1, 0);
      break;
    case DataType::Float64:
      type_type = kTypeFloatingPoint;
      type.scalar<std::int16_t>(0, kPrecisionDouble);
      break;
    case DataType::Utf8:
      type_type = kTypeUtf8;
      break;
  }
  return type;
}

std::size_t width_of(DataType t) {
  switch (t) {
    case DataType::Int32:
      return 4;
    case DataType::Int64:
    case DataType::UInt64:
    case DataType::Float64:
      return 8;
    case DataType::Utf8:
      break;
  }
  return 4;  // the offsets
}

}  // namespace

std::vector<std::uint8_t> schema_message(const Schema& schema, const KeyValues& metadata,
                                         const KeyValues& message_metadata) {
  std::vector<Table> fields;
  for (const Field& f : schema.fields) {
    std::uint8_t type_type = 0;
    auto type = std::make_shared<Table>(type_table(f.type, type_type));
    Table field;
    field.scalar<std::uint8_t>(1, f.nullable ? 1 : 0)
        .scalar<std::uint8_t>(2, type_type)
        .ref(0, [name = f.name](Builder& b) { return b.string(name); })
        .ref(3, [type](Builder& b) { return b.table(*type); })
        .ref(5, [](Builder& b) {
          std::vector<Table> none;
          return b.table_vector(none);
        });
    fields.push_back(std::move(field));
  }
  std::vector<Table> pairs = key_values(metadata);
  Table header;
  header.scalar<std::int16_t>(0, 0)  // little-endian
      .ref(1, [&](Builder& b) { return b.table_vector(fields); })
      .ref(2, [&](Builder& b) { return b.table_vector(pairs); });
  return message(kHeaderSchema, std::move(header), 0, message_metadata);
}

MessageParts batch_message_parts(const Schema& schema, const ArrowArray& batch,
                                 const KeyValues& message_metadata) {
  static constexpr std::uint8_t kZeros[8] = {};
  std::vector<std::int64_t> nodes, buffers;
  MessageParts out;
  std::size_t body = 0;
  auto add = [&](const void* data, std::size_t size) {
    if (data == nullptr) size = 0;
    buffers.push_back(static_cast<std::int64_t>(body));
    buffers.push_back(static_cast<std::int64_t>(size));
    if (size != 0) out.body.emplace_back(static_cast<const std::uint8_t*>(data), size);
    if (pad8(size) != size) out.body.emplace_back(kZeros, pad8(size) - size);
    body += pad8(size);
  };
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const ArrowArray& c = *batch.children[i];
    const auto n = static_cast<std::size_t>(c.length);
    nodes.push_back(c.length);
    nodes.push_back(c.null_count);
    add(c.null_count != 0 ? c.buffers[0] : nullptr, (n + 7) / 8);
    const DataType t = schema.fields[i].type;
    if (t == DataType::Utf8) {
      add(c.buffers[1], (n + 1) * 4);
      std::int32_t end = 0;
      if (c.buffers[1] != nullptr) {
        std::memcpy(&end, static_cast<const std::uint8_t*>(c.buffers[1]) + n * 4, 4);
      }
      add(c.buffers[2], static_cast<std::size_t>(end));
    } else {
      add(c.buffers[1], n * width_of(t));
    }
  }
  auto raw = [](const std::vector<std::int64_t>& v) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()),
                                         v.size() * 8);
  };
  Table header;
  header.scalar<std::int64_t>(0, batch.length)
      .ref(1, [&](Builder& b) { return b.struct_vector(raw(nodes), nodes.size() / 2); })
      .ref(2, [&](Builder& b) { return b.struct_vector(raw(buffers), buffers.size() / 2); });
  out.head = message(kHeaderRecordBatch, std::move(header), static_cast<std::int64_t>(body),
                     message_metadata);
  return out;
}

std::vector<std::uint8_t> batch_message(const Schema& schema, const ArrowArray& batch,
                                        const KeyValues& message_metadata) {
  MessageParts parts = batch_message_parts(schema, batch, message_metadata);
  std::vector<std::uint8_t> out = std::move(parts.head);
  std::size_t size = out.size();
  for (const auto& p : parts.body) size += p.size();
  out.reserve(size);
  for (const auto& p : parts.body) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint8_t> end_of_stream() {
  std::vector<std::uint8_t> out(8, 0);
  std::memcpy(out.data(), &kContinuation, 4);
  return out;
}

std::string_view ColumnView::text(std::int64_t i) const {
  const auto a = value<std::int32_t>(i), b = value<std::int32_t>(i + 1);
  return {reinterpret_cast<const char*>(data) + a, static_cast<std::size_t>(b - a)};
}

// --- reading ------------------------------------------------------------------------------------

namespace {

// A flatbuffer whose every access is checked against its bytes; a failed check sets `bad`.
struct Fb {
  std::span<const std::uint8_t> b;
  bool bad = false;

  template <class T>
  T at(std::size_t pos) {
    T v{};
    if (pos > b.size() || b.size() - pos < sizeof v) {
      bad = true;
      return v;
    }
    std::memcpy(&v, b.data() + pos, sizeof v);
    return v;
  }
  // The position an offset field at `pos` names.
  std::size_t follow(std::size_t pos) { return pos + at<std::uint32_t>(pos); }
  // The position of field `id` of the table at `table`, or 0 when absent.
  std::size_t field(std::size_t table, int id) {
    const std::size_t vtable = table - static_cast<std::size_t>(at<std::int32_t>(table));
    const auto vsize = at<std::uint16_t>(vtable);
    const auto entry = static_cast<std::size_t>(4 + 2 * id);
    if (bad || entry + 2 > vsize) return 0;
    const auto off = at<std::uint16_t>(vtable + entry);
    return off == 0 ? 0 : table + off;
  }
  template <class T>
  T scalar(std::size_t table, int id, T fallback) {
    const std::size_t f = field(table, id);
    return f == 0 ? fallback : at<T>(f);
  }
  std::size_t ref(std::size_t table, int id) {
    const std::size_t f = field(table, id);
    return f == 0 ? 0 : follow(f);
  }
  std::string string(std::size_t pos) { return std::string(view(pos)); }
  std::string_view view(std::size_t pos) {
    const auto n = at<std::uint32_t>(pos);
    if (bad || pos + 4 > b.size() || b.size() - pos - 4 < n) {
      bad = true;
      return {};
    }
    return {reinterpret_cast<const char*>(b.data() + pos + 4), n};
  }
};

// The checks a flatbuffer verifier makes of a message's metadata, table by table as the format
// declares them (the tables this reader never reads among them), so that metadata the format's
// own readers refuse as damaged is refused here too: each table's vtable inside the bytes, on a
// 2-byte boundary and of an even size, each field inside and on its size's boundary, each
// offset nonzero, below 2^31 and pointing inside, each vector and string inside (a string ends
// in a zero byte), with as many tables and as deep a nesting as those readers allow.
class Verifier {
 public:
  explicit Verifier(std::span<const std::uint8_t> b) : b_(b), tables_left_(8 * b.size()) {}

  bool message() {
    std::size_t root = 0;
    if (!offset_at(0, root) || !table_start(root)) return false;
    std::size_t header = 0, metadata = 0;
    if (!scalar(root, 0, 2) || !scalar(root, 1, 1) || !offset(root, 2, header) ||
        !scalar(root, 3, 8) || !offset(root, 4, metadata)) {
      return false;
    }
    if (header != 0) {
      const std::size_t type_slot = slot(root, 1);
      const std::uint8_t type = type_slot ? read<std::uint8_t>(type_slot) : 0;
      if (type == kHeaderSchema && !schema(header)) return false;
      if (type == kHeaderRecordBatch && !record_batch(header)) return false;
    }
    return key_values(metadata) && end_table();
  }

 private:
  template <class T>
  T read(std::size_t pos) const {
    T v;
    std::memcpy(&v, b_.data() + pos, sizeof v);
    return v;
  }
  bool inside(std::size_t pos, std::size_t len) const {
    return len < b_.size() && pos <= b_.size() - len;
  }
  bool scalar_at(std::size_t pos, std::size_t size) const {
    return pos % size == 0 && inside(pos, size);
  }
  // The table an offset at `pos` names, into `target`.
  bool offset_at(std::size_t pos, std::size_t& target) const {
    if (!scalar_at(pos, 4)) return false;
    const auto o = read<std::uint32_t>(pos);
    if (o == 0 || o > 0x7FFFFFFFu || !inside(pos + o, 1)) return false;
    target = pos + o;
    return true;
  }
  bool table_start(std::size_t t) {
    if (!scalar_at(t, 4) || tables_left_ == 0 || depth_ == kMaxDepth) return false;
    --tables_left_;
    ++depth_;
    const std::size_t vtable = t - static_cast<std::size_t>(read<std::int32_t>(t));
    if (!scalar_at(vtable, 2)) return false;
    const auto vsize = read<std::uint16_t>(vtable);
    return vsize % 2 == 0 && inside(vtable, vsize);
  }
  bool end_table() {
    --depth_;
    return true;
  }
  // The position of field `id` of the table at `t` (whose start was checked), 0 when absent.
  std::size_t slot(std::size_t t, int id) const {
    const std::size_t vtable = t - static_cast<std::size_t>(read<std::int32_t>(t));
    const auto entry = static_cast<std::size_t>(4 + 2 * id);
    if (entry >= read<std::uint16_t>(vtable)) return 0;
    const auto off = read<std::uint16_t>(vtable + entry);
    return off == 0 ? 0 : t + off;
  }
  bool scalar(std::size_t t, int id, std::size_t size) const {
    const std::size_t f = slot(t, id);
    return f == 0 || scalar_at(f, size);
  }
  // An offset field; `target` 0 when absent.
  bool offset(std::size_t t, int id, std::size_t& target) const {
    target = 0;
    const std::size_t f = slot(t, id);
    return f == 0 || offset_at(f, target);
  }
  // A vector (or string) at `v` of elements of `size` bytes; `count` its length.
  bool vector(std::size_t v, std::size_t size, std::uint32_t& count) const {
    if (!scalar_at(v, 4)) return false;
    count = read<std::uint32_t>(v);
    if (count >= b_.size() / size) return false;
    return inside(v, 4 + size * count);
  }
  bool string(std::size_t s) const {
    std::uint32_t n = 0;
    return s == 0 || (vector(s, 1, n) && inside(s + 4 + n, 1) && b_[s + 4 + n] == 0);
  }
  bool vector_field(std::size_t t, int id, std::size_t size) const {
    std::size_t v = 0;
    std::uint32_t n = 0;
    return offset(t, id, v) && (v == 0 || vector(v, size, n));
  }
  bool string_field(std::size_t t, int id) const {
    std::size_t s = 0;
    return offset(t, id, s) && string(s);
  }
  // A vector of tables at `v` (0: absent), each verified by `each`.
  template <class Each>
  bool tables(std::size_t v, Each each) {
    std::uint32_t n = 0;
    if (v == 0) return true;
    if (!vector(v, 4, n)) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t at = v + 4 + 4 * std::size_t{i};
      const std::size_t t = at + read<std::uint32_t>(at);
      if (!inside(t, 1) || !each(t)) return false;
    }
    return true;
  }
  bool key_values(std::size_t v) {
    return tables(v, [this](std::size_t t) {
      return table_start(t) && string_field(t, 0) && string_field(t, 1) && end_table();
    });
  }
  // A table of scalar fields of these sizes, ids from 0.
  bool scalars(std::size_t t, std::initializer_list<std::size_t> sizes) {
    if (!table_start(t)) return false;
    int id = 0;
    for (std::size_t size : sizes) {
      if (!scalar(t, id++, size)) return false;
    }
    return end_table();
  }
  bool field(std::size_t t) {
    std::size_t type = 0, dictionary = 0, children = 0, metadata = 0;
    if (!table_start(t) || !string_field(t, 0) || !scalar(t, 1, 1) || !scalar(t, 2, 1) ||
        !offset(t, 3, type) || !offset(t, 4, dictionary) || !offset(t, 5, children) ||
        !offset(t, 6, metadata)) {
      return false;
    }
    if (type != 0) {
      const std::size_t type_slot = slot(t, 2);
      const std::uint8_t type_type = type_slot ? read<std::uint8_t>(type_slot) : 0;
      // The types this reader knows; another one it refuses whatever its table holds.
      if (type_type == kTypeInt && !scalars(type, {4, 1})) return false;
      if (type_type == kTypeFloatingPoint && !scalars(type, {2})) return false;
      if (type_type == kTypeUtf8 && !scalars(type, {})) return false;
    }
    if (dictionary != 0) {
      std::size_t index = 0;
      if (!table_start(dictionary) || !scalar(dictionary, 0, 8) ||
          !offset(dictionary, 1, index) || (index != 0 && !scalars(index, {4, 1})) ||
          !scalar(dictionary, 2, 1) || !scalar(dictionary, 3, 2) || !end_table()) {
        return false;
      }
    }
    return tables(children, [this](std::size_t c) { return field(c); }) &&
           key_values(metadata) && end_table();
  }
  bool schema(std::size_t t) {
    std::size_t fields = 0, metadata = 0;
    return table_start(t) && scalar(t, 0, 2) && offset(t, 1, fields) &&
           tables(fields, [this](std::size_t f) { return field(f); }) && offset(t, 2, metadata) &&
           key_values(metadata) && vector_field(t, 3, 8) && end_table();
  }
  bool record_batch(std::size_t t) {
    std::size_t compression = 0;
    return table_start(t) && scalar(t, 0, 8) && vector_field(t, 1, 16) && vector_field(t, 2, 16) &&
           offset(t, 3, compression) && (compression == 0 || scalars(compression, {1, 1})) &&
           vector_field(t, 4, 8) && end_table();
  }

  static constexpr int kMaxDepth = 128;
  std::span<const std::uint8_t> b_;
  std::uint64_t tables_left_;
  int depth_ = 0;
};

std::optional<DataType> read_type(Fb& fb, std::uint8_t type_type, std::size_t type) {
  if (type == 0) return std::nullopt;
  if (type_type == kTypeUtf8) return DataType::Utf8;
  if (type_type == kTypeFloatingPoint) {
    if (fb.scalar<std::int16_t>(type, 0, 0) == kPrecisionDouble) return DataType::Float64;
    return std::nullopt;
  }
  if (type_type != kTypeInt) return std::nullopt;
  const auto bits = fb.scalar<std::int32_t>(type, 0, 0);
  const bool is_signed = fb.scalar<std::uint8_t>(type, 1, 0) != 0;
  if (bits == 32 && is_signed) return DataType::Int32;
  if (bits == 64) return is_signed ? DataType::Int64 : DataType::UInt64;
  return std::nullopt;
}

Read read_schema(Fb& fb, std::size_t header) {
  SchemaRead out;
  // The bytes of the batches are little-endian, as the schema says (a reader swaps others').
  if (fb.scalar<std::int16_t>(header, 0, 0) != 0) return BadRead{"its schema is not little-endian"};
  if (const std::size_t fields = fb.ref(header, 1)) {
    const auto n = fb.at<std::uint32_t>(fields);
    if (fb.bad || n > fb.b.size() / 4) return BadRead{"its schema's field list is damaged"};
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t f = fb.follow(fields + 4 + 4 * i);
      const std::size_t name = fb.ref(f, 0);
      Field field;
      field.name = name ? fb.string(name) : std::string();
      field.nullable = fb.scalar<std::uint8_t>(f, 1, 0) != 0;
      auto type = read_type(fb, fb.scalar<std::uint8_t>(f, 2, 0), fb.ref(f, 3));
      // A column of ours is neither dictionary-encoded nor nested.
      const std::size_t children = fb.ref(f, 5);
      if (fb.field(f, 4) != 0 || (children != 0 && fb.at<std::uint32_t>(children) != 0)) {
        type.reset();
      }
      if (fb.bad) return BadRead{"its schema is damaged"};
      // The name is the file's bytes: quoted escaped and bounded.
      if (!type) {
        return BadRead{"its column " + text::quoted_excerpt(field.name) +
                       " has a type it never has"};
      }
      field.type = *type;
      out.schema.fields.push_back(std::move(field));
    }
  }
  if (const std::size_t kvs = fb.ref(header, 2)) {
    const auto n = fb.at<std::uint32_t>(kvs);
    if (fb.bad || n > fb.b.size() / 4) return BadRead{"its schema's metadata is damaged"};
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t kv = fb.follow(kvs + 4 + 4 * i);
      const std::size_t k = fb.ref(kv, 0), v = fb.ref(kv, 1);
      out.metadata.emplace_back(k ? fb.string(k) : std::string(), v ? fb.string(v) : std::string());
    }
  }
  if (fb.bad) return BadRead{"its schema is damaged"};
  return out;
}

// The bytes `count` items of `width` bytes take, or nothing when the product passes what a size
// holds: a count from a file is checked against the bytes by this, never by a product that wraps.
std::optional<std::uint64_t> bytes_for(std::uint64_t count, std::uint64_t width) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(count, width, &n)) return std::nullopt;
  return n;
}

// The nulls a bitmap marks among its first `rows` bits.
std::uint64_t nulls_in(const std::uint8_t* bitmap, std::uint64_t rows) {
  std::uint64_t set = 0;
  std::uint64_t i = 0;
  for (; i + 64 <= rows; i += 64) {
    std::uint64_t word;
    std::memcpy(&word, bitmap + i / 8, 8);
    set += static_cast<std::uint64_t>(std::popcount(word));
  }
  for (; i < rows; ++i) set += (bitmap[i >> 3] >> (i & 7)) & 1;
  return rows - set;
}

Read read_batch(Fb& fb, std::size_t header, const Schema& schema,
                std::span<const std::uint8_t> body) {
  BatchRead out;
  out.rows = fb.scalar<std::int64_t>(header, 0, 0);
  const std::size_t nodes = fb.ref(header, 1), buffers = fb.ref(header, 2);
  if (fb.bad || nodes == 0 || buffers == 0) return BadRead{"a batch's header is damaged"};
  if (fb.field(header, 3) != 0) return BadRead{"a batch is compressed"};
  if (out.rows < 0) return BadRead{"a batch's row count is negative"};
  const auto n_nodes = fb.at<std::uint32_t>(nodes), n_buffers = fb.at<std::uint32_t>(buffers);
  std::size_t per_column = 0;
  for (const Field& f : schema.fields) per_column += f.type == DataType::Utf8 ? 3 : 2;
  if (fb.bad || n_nodes != schema.fields.size() || n_buffers != per_column) {
    return BadRead{"a batch does not match its schema"};
  }
  // From here every count is at most the int64s' top, so `rows + 1` and `(rows + 7) / 8` hold.
  const auto rows = static_cast<std::uint64_t>(out.rows);
  std::size_t next_buffer = 0;
  // The next buffer, taken as the format's own reader takes it, its size into `size`; null when
  // it holds no byte. One the rows do not `use` (the bitmap of a column without nulls, the values
  // of no rows) is passed over, whatever it claims; one of no bytes is empty wherever it says it
  // is; one of some bytes starts on an 8-byte boundary and lies inside the body, its offset and
  // length each checked against the body (never their sum). It must hold `need` bytes (nothing:
  // a need past a size's top).
  auto buffer = [&](bool use, std::optional<std::uint64_t> need,
                    std::size_t& size) -> const std::uint8_t* {
    const std::size_t at = buffers + 4 + 16 * next_buffer++;
    const auto off = fb.at<std::int64_t>(at), len = fb.at<std::int64_t>(at + 8);
    size = 0;
    if (!use) return nullptr;
    const bool outside =
        off < 0 || off % 8 != 0 || static_cast<std::uint64_t>(off) > body.size() ||
        body.size() - static_cast<std::uint64_t>(off) < static_cast<std::uint64_t>(len);
    if (fb.bad || !need || len < 0 || (len != 0 && outside)) {
      fb.bad = true;
      return nullptr;
    }
    size = static_cast<std::size_t>(len);
    if (size < *need) {
      fb.bad = true;
      return nullptr;
    }
    return size == 0 ? nullptr : body.data() + off;
  };
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    ColumnView c;
    c.length = fb.at<std::int64_t>(nodes + 4 + 16 * i);
    c.null_count = fb.at<std::int64_t>(nodes + 12 + 16 * i);
    // A null count of -1 is one the writer left to the bitmap to tell.
    if (c.length != out.rows || c.null_count < -1 || c.null_count > c.length) {
      return BadRead{"a batch's column lengths disagree"};
    }
    std::size_t size = 0;
    // A column without nulls is read without its bitmap, whatever that says; one with nulls has
    // as many as its bitmap marks.
    const std::uint8_t* bitmap = buffer(c.null_count != 0, (rows + 7) / 8, size);
    if (c.null_count != 0 && !fb.bad && rows != 0) {
      const std::uint64_t nulls = nulls_in(bitmap, rows);
      if (c.null_count == -1) {
        c.null_count = static_cast<std::int64_t>(nulls);
      } else if (nulls != static_cast<std::uint64_t>(c.null_count)) {
        return BadRead{"a column's null count is not its bitmap's"};
      }
      if (c.null_count != 0) c.validity = bitmap;
    }
    if (c.null_count == -1) c.null_count = 0;
    const DataType t = schema.fields[i].type;
    if (t == DataType::Utf8) {
      c.values = buffer(true, rows == 0 ? 0 : bytes_for(rows + 1, 4), size);
      c.data = buffer(true, 0, c.data_size);
      // Every offset within the data and none falling back, and each row's text UTF-8.
      std::int32_t last = 0;
      for (std::uint64_t r = 0; rows != 0 && r <= rows && !fb.bad; ++r) {
        const auto o = c.value<std::int32_t>(static_cast<std::int64_t>(r));
        if (o < (r == 0 ? 0 : last) || static_cast<std::size_t>(o) > c.data_size) fb.bad = true;
        last = o;
      }
      for (std::uint64_t r = 0; r < rows && !fb.bad; ++r) {
        const auto row = static_cast<std::int64_t>(r);
        if (!c.is_null(row) && !text::is_valid_utf8(c.text(row))) {
          return BadRead{"a text cell is not UTF-8"};
        }
      }
    } else {
      c.values = buffer(rows != 0, bytes_for(rows, width_of(t)), size);
    }
    if (fb.bad) return BadRead{"a batch's buffers lie outside its body"};
    out.columns.push_back(c);
  }
  return out;
}

}  // namespace

Extent message_extent(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return {8, false};
  std::uint32_t marker = 0, length = 0;
  std::memcpy(&marker, bytes.data(), 4);
  std::memcpy(&length, bytes.data() + 4, 4);
  if (marker != kContinuation || length == 0 || length % 8 != 0 || length > 0x7FFFFFFFu) {
    return {8, true};
  }
  const std::uint64_t head = 8 + std::uint64_t{length};
  if (bytes.size() < head) return {head, false};
  Fb fb{bytes.subspan(8, length)};
  const auto body_length = fb.scalar<std::int64_t>(fb.follow(0), 3, 0);
  if (fb.bad || body_length < 0) return {head, true};
  // A length no file could hold is as good as cut: the rest of the stream is not there.
  const auto body = static_cast<std::uint64_t>(body_length);
  return {body > UINT64_MAX - head ? UINT64_MAX : head + body, true};
}

std::vector<MessageKeyValue> message_metadata(std::span<const std::uint8_t> bytes) {
  std::vector<MessageKeyValue> out;
  if (bytes.size() < 8) return out;
  std::uint32_t length = 0;
  std::memcpy(&length, bytes.data() + 4, 4);
  if (length > bytes.size() - 8) return out;
  Fb fb{bytes.subspan(8, length)};
  const std::size_t kvs = fb.ref(fb.follow(0), 4);
  if (kvs == 0) return out;
  const auto n = fb.at<std::uint32_t>(kvs);
  for (std::uint32_t i = 0; i < n && !fb.bad; ++i) {
    const std::size_t kv = fb.follow(kvs + 4 + 4 * std::size_t{i});
    const std::size_t k = fb.ref(kv, 0), v = fb.ref(kv, 1);
    if (fb.bad || k == 0 || v == 0) break;
    MessageKeyValue entry{fb.view(k), fb.view(v), 8 + v + 4};
    if (fb.bad) break;
    out.push_back(entry);
  }
  return out;
}

Read read_message(std::span<const std::uint8_t> bytes, const Schema* schema, std::size_t& used) {
  used = 0;
  // Too few bytes to tell a message by: a cut one begins as every message does.
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 4); ++i) {
    if (bytes[i] != 0xFF) return BadRead{"it is not an Arrow IPC stream"};
  }
  if (bytes.size() < message_extent(bytes).size) return CutRead{};
  std::uint32_t marker = 0, length = 0;
  std::memcpy(&marker, bytes.data(), 4);
  std::memcpy(&length, bytes.data() + 4, 4);
  if (marker != kContinuation) return BadRead{"it is not an Arrow IPC stream"};
  if (length == 0) {
    used = 8;
    return EndRead{};
  }
  if (length > 0x7FFFFFFFu) return BadRead{"a message's metadata length is negative"};
  if (length % 8 != 0) return BadRead{"a message's metadata is not 8-byte aligned"};
  if (!Verifier(bytes.subspan(8, length)).message()) {
    return BadRead{"a message's metadata is damaged"};
  }
  Fb fb{bytes.subspan(8, length)};
  const std::size_t msg = fb.follow(0);
  const auto version = fb.scalar<std::int16_t>(msg, 0, 0);
  const auto header_type = fb.scalar<std::uint8_t>(msg, 1, 0);
  const std::size_t header = fb.ref(msg, 2);
  const auto body_length = fb.scalar<std::int64_t>(msg, 3, 0);
  if (fb.bad || header == 0) return BadRead{"a message's metadata is damaged"};
  if (version != kMetadataV5) return BadRead{"its metadata version is not V5"};
  if (body_length < 0) return BadRead{"a message's body length is negative"};
  // Whole, as message_extent found: the body is all there.
  const std::size_t total = 8 + length;
  const auto body = bytes.subspan(total, static_cast<std::size_t>(body_length));
  Read r = BadRead{"it holds a message other than a schema or a record batch"};
  if (header_type == kHeaderSchema) {
    r = read_schema(fb, header);
  } else if (header_type == kHeaderRecordBatch) {
    if (schema == nullptr) return BadRead{"a record batch comes before its schema"};
    r = read_batch(fb, header, *schema, body);
  }
  if (!std::holds_alternative<BadRead>(r)) used = total + body.size();
  return r;
}

}  // namespace velqor::arrow::ipc
