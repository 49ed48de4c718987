#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alloc_tally.hpp"
#include "array_view.hpp"
#include "core/arrow/stream.hpp"
#include "core/arrow/tick_batch.hpp"

namespace velqor::arrow {
namespace {

using decode::OptI32;
using testing::ColumnView;
using testing::Tally;

// Five columns of four kinds of layout: text with nulls, plain Int32, Int32 with a bitmap,
// Float64 and the leading symbol.
std::vector<decode::TradeTick> sample_rows() {
  std::vector<decode::TradeTick> rows(20);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].ms_of_day = static_cast<std::int32_t>(i);
    rows[i].condition = i % 3 == 0 ? OptI32::absent() : OptI32::of(static_cast<std::int32_t>(i));
    rows[i].price = 0.5 * static_cast<double>(i);
    rows[i].right = i % 2 == 0 ? 'C' : 0;
  }
  return rows;
}

RecordBatch sample_batch(const std::vector<decode::TradeTick>& rows) {
  auto b = tick_record_batch(
      std::span<const decode::TradeTick>(rows),
      columns::ColumnSet{{"ms_of_day", "condition", "price", "right"},
                         {decode::SymbolColumn::Uniform{"a symbol too long for SSO"}}});
  EXPECT_TRUE(b);
  return std::move(*b);
}

ArrowArrayStream two_batch_stream(const std::vector<decode::TradeTick>& rows) {
  RecordBatch first = sample_batch(rows);
  const auto schema = first.shared_schema();
  std::vector<RecordBatch> batches;
  batches.push_back(std::move(first));
  batches.push_back(sample_batch(rows));
  ArrowArrayStream stream{};
  EXPECT_TRUE(export_stream(schema, std::move(batches), &stream));
  return stream;
}

std::int64_t buffers_of(const ArrowArray& a) {
  std::int64_t n = 0;
  for (std::int64_t k = 0; k < a.n_buffers; ++k) n += a.buffers[k] != nullptr;
  return n;
}

// Reads a moved-out child completely, so that a freed buffer would show under a sanitizer.
void read_all(const ArrowArray& a, std::size_t column) {
  ColumnView v(a);
  for (std::int64_t i = 0; i < a.length; ++i) {
    switch (column) {
      case 0:
        EXPECT_EQ(v.str(i), "a symbol too long for SSO");
        break;
      case 1:
        EXPECT_EQ(v.i32(i), i);
        break;
      case 2:
        EXPECT_EQ(v.is_null(i), i % 3 == 0);
        break;
      case 3:
        EXPECT_EQ(v.f64(i), 0.5 * static_cast<double>(i));
        break;
      default:
        EXPECT_EQ(v.is_null(i), i % 2 != 0);
        break;
    }
  }
}

// A consumer takes the columns out of the struct array and releases each on its own, in any
// order, before or after the struct itself: every release frees exactly its own buffers.
TEST(Release, ChildrenInAnyOrderBeforeOrAfterTheParent) {
  const auto rows = sample_rows();
  // Orders of the five columns; -1 stands for the parent.
  const std::vector<std::vector<int>> orders = {
      {-1, 0, 1, 2, 3, 4}, {4, 3, 2, 1, 0, -1}, {2, -1, 4, 0, 3, 1},
      {1, 3, -1, 0, 2, 4}, {0, 4, 1, 3, 2, -1},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    {
      Tally tally;
      ArrowArray parent{};
      std::move(sample_batch(rows)).export_array(&parent);
      ASSERT_EQ(parent.n_children, 5);
      std::vector<ArrowArray> taken(5);
      for (std::size_t c = 0; c < 5; ++c) {
        taken[c] = *parent.children[c];
        parent.children[c]->release = nullptr;
      }
      for (int step : order) {
        const std::int64_t before = Tally::live_aligned();
        if (step < 0) {
          parent.release(&parent);
          EXPECT_EQ(parent.release, nullptr);
          EXPECT_EQ(Tally::live_aligned(), before);  // the columns' buffers are theirs
          continue;
        }
        ArrowArray& child = taken[static_cast<std::size_t>(step)];
        read_all(child, static_cast<std::size_t>(step));
        const std::int64_t own = buffers_of(child);
        child.release(&child);
        EXPECT_EQ(child.release, nullptr);
        EXPECT_EQ(Tally::live_aligned(), before - own);
      }
    }
    EXPECT_EQ(Tally::live(), 0);
  }
}

// Releasing the parent releases the children still in it, and only those.
TEST(Release, ParentReleasesTheChildrenLeftInIt) {
  const auto rows = sample_rows();
  {
    Tally tally;
    ArrowArray parent{};
    std::move(sample_batch(rows)).export_array(&parent);
    ArrowArray kept = *parent.children[3];
    parent.children[3]->release = nullptr;
    parent.release(&parent);
    EXPECT_EQ(Tally::live_aligned(), buffers_of(kept));
    read_all(kept, 3);
    kept.release(&kept);
  }
  EXPECT_EQ(Tally::live(), 0);
}

TEST(Release, AStreamYieldsItsBatchesThenTheEnd) {
  const auto rows = sample_rows();
  {
    Tally tally;
    ArrowArrayStream stream = two_batch_stream(rows);

    // The schema may be asked for more than once; each copy is the caller's.
    for (int i = 0; i < 2; ++i) {
      ArrowSchema s{};
      ASSERT_EQ(stream.get_schema(&stream, &s), 0);
      ASSERT_EQ(s.n_children, 5);
      EXPECT_STREQ(s.children[0]->name, "symbol");
      EXPECT_STREQ(s.children[4]->name, "right");
      s.release(&s);
    }
    ArrowArray a{}, b{}, end{};
    ASSERT_EQ(stream.get_next(&stream, &a), 0);
    ASSERT_EQ(stream.get_next(&stream, &b), 0);
    ASSERT_NE(a.release, nullptr);
    ASSERT_NE(b.release, nullptr);
    EXPECT_EQ(a.length, 20);
    for (int i = 0; i < 3; ++i) {  // the end stays the end
      end.release = reinterpret_cast<void (*)(ArrowArray*)>(1);
      ASSERT_EQ(stream.get_next(&stream, &end), 0);
      EXPECT_EQ(end.release, nullptr);
    }
    EXPECT_EQ(stream.get_last_error(&stream), nullptr);
    // Batches taken from the stream outlive it.
    stream.release(&stream);
    EXPECT_EQ(stream.release, nullptr);
    read_all(*a.children[1], 1);
    read_all(*b.children[4], 4);
    a.release(&a);
    b.release(&b);
  }
  EXPECT_EQ(Tally::live(), 0);
}

TEST(Release, AStreamReleasedUnreadOrHalfReadFreesWhatItHolds) {
  const auto rows = sample_rows();
  for (int read : {0, 1}) {
    SCOPED_TRACE(read);
    {
      Tally tally;
      ArrowArrayStream stream = two_batch_stream(rows);
      ArrowArray taken{};
      if (read == 1) {
        ASSERT_EQ(stream.get_next(&stream, &taken), 0);
      }
      stream.release(&stream);
      if (read == 1) {
        ASSERT_NE(taken.release, nullptr);
        read_all(*taken.children[0], 0);
        taken.release(&taken);
      }
    }
    EXPECT_EQ(Tally::live(), 0);
  }
  {
    Tally tally;
    ArrowArrayStream stream{};
    ASSERT_TRUE(export_stream(sample_batch(rows), &stream));
    stream.release(&stream);
  }
  EXPECT_EQ(Tally::live(), 0);
}

// A source that counts its makes and tells its destruction, and makes what it is told.
struct Counted {
  int makes = 0;
  bool destroyed = false;
};
enum class Makes { Batch, OtherSchema, Invalid, OutOfMemory };

class CountedSource final : public BatchSource {
 public:
  CountedSource(const std::vector<decode::TradeTick>& rows, Counted& counted, Makes what)
      : rows_(rows), counted_(counted), what_(what) {}
  ~CountedSource() override { counted_.destroyed = true; }
  BatchResult<std::vector<RecordBatch>> make() noexcept override {
    ++counted_.makes;
    const auto one = [](BatchResult<RecordBatch> b) -> BatchResult<std::vector<RecordBatch>> {
      if (!b) return std::unexpected(std::move(b.error()));
      std::vector<RecordBatch> out;
      out.push_back(std::move(*b));
      return out;
    };
    switch (what_) {
      case Makes::Batch:
        return one(sample_batch(rows_));
      case Makes::OtherSchema:
        return one(text_record_batch("symbol", std::vector<std::string>(rows_.size(), "S")));
      case Makes::Invalid:
        return std::unexpected(BatchError::invalid("column \"x\" needs too much text"));
      case Makes::OutOfMemory:
        break;
    }
    return std::unexpected(BatchError::out_of_memory());
  }

 private:
  const std::vector<decode::TradeTick>& rows_;
  Counted& counted_;
  Makes what_;
};

ArrowArrayStream source_stream(const std::vector<decode::TradeTick>& rows, Counted& counted,
                               Makes what) {
  ArrowArrayStream stream{};
  EXPECT_TRUE(export_source_stream(sample_batch(rows).shared_schema(),
                                   std::make_unique<CountedSource>(rows, counted, what), &stream));
  return stream;
}

// The batch is made at the first read, not before, and once; the release destroys the source,
// read or not, and frees everything the stream made.
TEST(Release, ASourceStreamMakesItsBatchAtTheFirstReadOnly) {
  const auto rows = sample_rows();
  for (int reads : {0, 1, 3}) {
    SCOPED_TRACE(reads);
    Counted counted;
    {
      Tally tally;
      ArrowArrayStream stream = source_stream(rows, counted, Makes::Batch);
      ArrowSchema schema{};
      ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
      ASSERT_EQ(schema.n_children, 5);
      EXPECT_STREQ(schema.children[0]->name, "symbol");
      schema.release(&schema);
      EXPECT_EQ(counted.makes, 0);
      ArrowArray first{};
      for (int i = 0; i < reads; ++i) {
        ArrowArray a{};
        a.release = reinterpret_cast<void (*)(ArrowArray*)>(1);
        ASSERT_EQ(stream.get_next(&stream, &a), 0);
        if (i == 0) {
          ASSERT_NE(a.release, nullptr);
          EXPECT_EQ(a.length, 20);
          first = a;
        } else {
          EXPECT_EQ(a.release, nullptr);  // the end, for good
        }
      }
      EXPECT_EQ(counted.makes, reads > 0 ? 1 : 0);
      EXPECT_EQ(stream.get_last_error(&stream), nullptr);
      EXPECT_FALSE(counted.destroyed);
      stream.release(&stream);
      EXPECT_EQ(stream.release, nullptr);
      EXPECT_TRUE(counted.destroyed);
      if (reads > 0) {  // the batch taken outlives the stream
        read_all(*first.children[3], 3);
        first.release(&first);
      }
    }
    EXPECT_EQ(Tally::live(), 0);
  }
}

// A failed make fails that read and every later one, with the code and text it had; a batch of
// another schema than the stream reported never reaches the consumer.
TEST(Release, ASourceStreamsFailedReadStaysFailed) {
  const auto rows = sample_rows();
  struct Case {
    Makes what;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {Makes::Invalid, EINVAL, "column \"x\" needs too much text"},
      {Makes::OutOfMemory, ENOMEM, "out of memory making the record batch"},
      {Makes::OtherSchema, EINVAL, "internal: the record batch does not have the stream's schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Counted counted;
    {
      Tally tally;
      ArrowArrayStream stream = source_stream(rows, counted, c.what);
      for (int i = 0; i < 2; ++i) {
        ArrowArray a{};
        EXPECT_EQ(stream.get_next(&stream, &a), c.code);
        EXPECT_EQ(a.release, nullptr);
        ASSERT_NE(stream.get_last_error(&stream), nullptr);
        EXPECT_STREQ(stream.get_last_error(&stream), c.text);
      }
      EXPECT_EQ(counted.makes, 1);
      stream.release(&stream);
      EXPECT_TRUE(counted.destroyed);
    }
    EXPECT_EQ(Tally::live(), 0);
  }
}

// A stream of batches checks each batch as a list's stream checks its one: those before a batch
// of another schema reach the consumer, that one and everything after it do not.
TEST(Release, AStreamOfBatchesStopsAtABatchOfAnotherSchema) {
  const auto rows = sample_rows();
  {
    Tally tally;
    RecordBatch first = sample_batch(rows);
    const auto schema = first.shared_schema();
    std::vector<RecordBatch> batches;
    batches.push_back(std::move(first));
    batches.push_back(text_record_batch("symbol", std::vector<std::string>(3, "S")).value());
    batches.push_back(sample_batch(rows));
    ArrowArrayStream stream{};
    ASSERT_TRUE(export_stream(schema, std::move(batches), &stream));
    ArrowArray a{};
    ASSERT_EQ(stream.get_next(&stream, &a), 0);
    ASSERT_NE(a.release, nullptr);
    a.release(&a);
    for (int i = 0; i < 2; ++i) {
      ArrowArray b{};
      EXPECT_EQ(stream.get_next(&stream, &b), EINVAL);
      EXPECT_EQ(b.release, nullptr);
      ASSERT_NE(stream.get_last_error(&stream), nullptr);
      EXPECT_STREQ(stream.get_last_error(&stream),
                   "internal: the record batch does not have the stream's schema");
    }
    stream.release(&stream);
  }
  EXPECT_EQ(Tally::live(), 0);
}

// Both kinds of stream fail the same way: a schema export that runs out of memory at any of its
// allocations fails that call alone, with the same code and text, frees what it had made and
// leaves the stream readable.
TEST(Release, BothKindsOfStreamReportASchemaExportOutOfMemoryAlike) {
  const auto rows = sample_rows();
  std::int64_t allocations = 0;  // of one schema export
  {
    Tally tally;
    const RecordBatch batch = sample_batch(rows);
    const std::int64_t before = tally.made();
    ArrowSchema s{};
    ASSERT_TRUE(export_schema(batch.schema(), &s));
    allocations = tally.made() - before;
    s.release(&s);
  }
  ASSERT_GT(allocations, 1);
  for (const bool of_a_source : {false, true}) {
    for (std::int64_t k = 1; k <= allocations; ++k) {
      SCOPED_TRACE(::testing::Message() << (of_a_source ? "source" : "batches") << ", k=" << k);
      Counted counted;
      {
        Tally tally;
        ArrowArrayStream stream{};
        if (of_a_source) {
          stream = source_stream(rows, counted, Makes::Batch);
        } else {
          ASSERT_TRUE(export_stream(sample_batch(rows), &stream));
        }
        ArrowSchema s{};
        s.release = reinterpret_cast<void (*)(ArrowSchema*)>(1);
        tally.fail_at(k);
        EXPECT_EQ(stream.get_schema(&stream, &s), ENOMEM);
        tally.fail_at(0);
        EXPECT_EQ(s.release, nullptr);
        const char* text = stream.get_last_error(&stream);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "out of memory exporting the schema");
        // The stream is whole: its schema and its batch come as before.
        ASSERT_EQ(stream.get_schema(&stream, &s), 0);
        EXPECT_EQ(s.n_children, 5);
        s.release(&s);
        ArrowArray a{};
        ASSERT_EQ(stream.get_next(&stream, &a), 0);
        ASSERT_NE(a.release, nullptr);
        EXPECT_EQ(a.length, 20);
        a.release(&a);
        stream.release(&stream);
      }
      EXPECT_EQ(Tally::live(), 0);
    }
  }
}

// Running out of memory making the batch is reported with its text though memory is still out:
// recording it takes none.
TEST(Release, AReadOutOfMemoryKeepsItsTextWithoutMemory) {
  const auto rows = sample_rows();
  Counted counted;
  {
    Tally tally;
    ArrowArrayStream stream = source_stream(rows, counted, Makes::OutOfMemory);
    const std::int64_t before = tally.made();
    tally.fail_at(1);  // the next allocation fails, as every one would
    ArrowArray a{};
    EXPECT_EQ(stream.get_next(&stream, &a), ENOMEM);
    const std::int64_t made = tally.made() - before;
    tally.fail_at(0);
    EXPECT_EQ(made, 0);
    const char* text = stream.get_last_error(&stream);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "out of memory making the record batch");
    stream.release(&stream);
  }
  EXPECT_EQ(Tally::live(), 0);
}

}  // namespace
}  // namespace velqor::arrow
