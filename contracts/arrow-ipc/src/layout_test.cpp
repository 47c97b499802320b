// Every layout through both walks over a batch's buffer entries: the decoder
// takes exactly the entries the needs walk counted, each as the buffer the
// needs walk bounded it as, in raw and compressed (ZSTD, LZ4) batches under
// both metadata versions.

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arrow_ipc/decoder.hpp"
#include "batch_walks.hpp"
#include "oz_test/ipc_writer.hpp"

namespace arrow_ipc {
namespace {

using namespace arrow_ipc::testing;
using Bytes = std::vector<uint8_t>;

// The dictionary column's field and the dictionary message must carry the same id, as that is how
// the values are matched to the column.
constexpr int64_t kDictionaryId = 7;

// A batch as the writer lays it out: the field nodes, then the buffer
// entries in table order (uncompressed), nullopt for the validity entry that
// only V4 gives unions and run-end encoded arrays.
struct Batch {
  // Each node is {length, null count}, a parent before its children.
  std::vector<fb::FieldNode> nodes;
  std::vector<std::optional<Bytes>> buffers;
  std::vector<int64_t> variadic_counts;

  // Appends to the three lists separately, each in its own order. Called parent first and then
  // child by child, it yields the depth-first order in which the walks meet the fields.
  void append(const Batch& other) {
    nodes.insert(nodes.end(), other.nodes.begin(), other.nodes.end());
    buffers.insert(buffers.end(), other.buffers.begin(), other.buffers.end());
    variadic_counts.insert(variadic_counts.end(), other.variadic_counts.begin(), other.variadic_counts.end());
  }
};

// One column of three rows, and the values of its dictionary if it has one.
struct Column {
  std::string name;
  FieldFn field;
  Batch batch;
  // These values travel in a message of their own, so they are kept apart from `batch`, which
  // holds only the indices.
  std::optional<Batch> dictionary;
};

template <class T>
Bytes bytes_of(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An entry of zero length that is written under both versions: the validity of an array without
// nulls.
const Bytes kEmpty;
// Holds no value, unlike kEmpty: body_of writes an empty entry for it under V4 and nothing at all
// under V5.
const std::optional<Bytes> kV4Validity;
// Rows 0 and 2 valid, row 1 null.
const Bytes kOneNull = {0x05};

// The parts of child arrays without nulls: utf8 "a", "b", "c"; int32 1..n.
Batch utf8_values() { return {{{3, 0}}, {kEmpty, bytes_of<int32_t>({0, 1, 2, 3}), text("abc")}, {}}; }
Batch int32_values(int64_t n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int32_t>(i + 1);
  return {{{n, 0}}, {kEmpty, bytes_of(v)}, {}};
}

// A column of three rows with one null: its node, its validity, then `rest`.
Batch with_nulls(std::vector<Bytes> rest) {
  // The node's null count of 1 has to agree with the one cleared bit among the first three of
  // kOneNull.
  Batch b{{{3, 1}}, {kOneNull}, {}};
  for (Bytes& r : rest) b.buffers.emplace_back(std::move(r));
  return b;
}

// An array's own part of a batch, then its children's, in child order.
Batch with_children(Batch head, std::initializer_list<Batch> children) {
  // `head` is a copy, so appending to it leaves the caller's batch alone.
  for (const Batch& c : children) head.append(c);
  return head;
}

// `width` is in bytes and must match the type that `make` builds: the fixed-size binary of 5 gets
// 3 * 5 = 15 bytes. The contents are just a filler pattern from 0 to 6.
Column fixed(std::string name, fb::Type type, TypeFn make, size_t width) {
  Bytes values(3 * width);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i % 7);
  return {name, field(name, type, std::move(make)), with_nulls({values}), std::nullopt};
}

// Every column has three rows, so that they can also be joined into one record batch of length 3.
// A new column must keep to that, and its buffers must stand in table order, since the writer side
// does not consult the layout under test.
std::vector<Column> every_layout() {
  std::vector<Column> out;
  // A node and no buffers under either version: null is the one type that gets no validity entry
  // even under V4.
  out.push_back({"null", field("null", fb::Type::Null, empty_type()), {{{3, 0}}, {}, {}}, std::nullopt});
  // The same byte serves as validity and as data, so rows 0 and 2 are valid and true.
  out.push_back({"bool", field("bool", fb::Type::Bool, empty_type()), with_nulls({kOneNull}), std::nullopt});
  out.push_back(fixed("int8", fb::Type::Int, int_type(8, true), 1));
  out.push_back(fixed("uint64", fb::Type::Int, int_type(64, false), 8));
  out.push_back(fixed("float64", fb::Type::FloatingPoint,
                      [](Fbb& b) { return fb::CreateFloatingPoint(b, fb::Precision::DOUBLE).Union(); }, 8));
  out.push_back(fixed("decimal32", fb::Type::Decimal, [](Fbb& b) { return fb::CreateDecimal(b, 7, 2, 32).Union(); }, 4));
  out.push_back(fixed("decimal256", fb::Type::Decimal,
                      [](Fbb& b) { return fb::CreateDecimal(b, 40, 0, 256).Union(); }, 32));
  out.push_back(fixed("date32", fb::Type::Date, [](Fbb& b) { return fb::CreateDate(b, fb::DateUnit::DAY).Union(); }, 4));
  out.push_back(fixed("date64", fb::Type::Date, [](Fbb& b) { return fb::CreateDate(b).Union(); }, 8));
  out.push_back(fixed("time32", fb::Type::Time, [](Fbb& b) { return fb::CreateTime(b).Union(); }, 4));
  out.push_back(fixed("time64", fb::Type::Time,
                      [](Fbb& b) { return fb::CreateTime(b, fb::TimeUnit::NANOSECOND, 64).Union(); }, 8));
  out.push_back(fixed("timestamp", fb::Type::Timestamp,
                      [](Fbb& b) {
                        return fb::CreateTimestamp(b, fb::TimeUnit::MICROSECOND, b.CreateString("UTC")).Union();
                      },
                      8));
  out.push_back(fixed("duration", fb::Type::Duration, [](Fbb& b) { return fb::CreateDuration(b).Union(); }, 8));
  out.push_back(fixed("interval_ym", fb::Type::Interval,
                      [](Fbb& b) { return fb::CreateInterval(b, fb::IntervalUnit::YEAR_MONTH).Union(); }, 4));
  out.push_back(fixed("interval_dt", fb::Type::Interval,
                      [](Fbb& b) { return fb::CreateInterval(b, fb::IntervalUnit::DAY_TIME).Union(); }, 8));
  out.push_back(fixed("interval_mdn", fb::Type::Interval,
                      [](Fbb& b) { return fb::CreateInterval(b, fb::IntervalUnit::MONTH_DAY_NANO).Union(); }, 16));
  out.push_back(fixed("fsb", fb::Type::FixedSizeBinary,
                      [](Fbb& b) { return fb::CreateFixedSizeBinary(b, 5).Union(); }, 5));
  // Offsets 0, 2, 2, 5 cut "abxyz" into "ab", an empty range for the null row, and "xyz".
  for (auto [name, type] : {std::pair{"binary", fb::Type::Binary}, std::pair{"utf8", fb::Type::Utf8}}) {
    out.push_back({name, field(name, type, empty_type()),
                   with_nulls({bytes_of<int32_t>({0, 2, 2, 5}), text("abxyz")}), std::nullopt});
  }
  for (auto [name, type] :
       {std::pair{"large_binary", fb::Type::LargeBinary}, std::pair{"large_utf8", fb::Type::LargeUtf8}}) {
    out.push_back({name, field(name, type, empty_type()),
                   with_nulls({bytes_of<int64_t>({0, 2, 2, 5}), text("abxyz")}), std::nullopt});
  }
  {
    // Inline views only: no variadic buffers.
    Bytes views(48, 0);
    // A view takes 16 bytes: a 4-byte little-endian length, then a short value inline from byte 4.
    // Setting byte 0 to 2 thus makes row 0 the value "ab".
    views[0] = 2, views[4] = 'a', views[5] = 'b';
    Batch b = with_nulls({views});
    // A view array takes one count from the batch's list even when it has no variadic buffers.
    // Without this 0 the next view array's count would be read for this one.
    b.variadic_counts = {0};
    out.push_back({"binary_view", field("binary_view", fb::Type::BinaryView, empty_type()), b, std::nullopt});
  }
  {
    // Row 2 lies in the first of two variadic buffers.
    Bytes views(48, 0);
    views[0] = 2, views[4] = 'a', views[5] = 'b';
    const std::string long_value = "past the inline limit";
    // Twenty-one bytes do not fit the 12 that a view can hold inline, so row 2's view, at byte 32,
    // stores the length, the first 4 bytes of the value, a buffer index and an offset.
    int32_t size = static_cast<int32_t>(long_value.size()), index = 0, offset = 0;
    std::memcpy(views.data() + 32, &size, 4);
    std::memcpy(views.data() + 36, long_value.data(), 4);
    std::memcpy(views.data() + 40, &index, 4);
    std::memcpy(views.data() + 44, &offset, 4);
    // No view points into the second variadic buffer. It is in the table all the same, so both
    // walks have to take it.
    Batch b = with_nulls({views, text(long_value), text("unused")});
    // Must equal the number of data buffers listed after the views, here the long value and
    // "unused".
    b.variadic_counts = {2};
    out.push_back({"utf8_view", field("utf8_view", fb::Type::Utf8View, empty_type()), b, std::nullopt});
  }
  // Offsets 0, 1, 1, 3 give the rows [1], null and [2, 3]. The child's node and buffers follow the
  // list's own.
  out.push_back({"list", field("list", fb::Type::List, empty_type(), {int_field("item")}),
                 with_children(with_nulls({bytes_of<int32_t>({0, 1, 1, 3})}), {int32_values(3)}), std::nullopt});
  out.push_back({"large_list", field("large_list", fb::Type::LargeList, empty_type(), {int_field("item")}),
                 with_children(with_nulls({bytes_of<int64_t>({0, 1, 1, 3})}), {int32_values(3)}), std::nullopt});
  // The same three rows as the list, stored as a start and a size each: (0, 1), (0, 0), (1, 2).
  // Both buffers hold three values, not the four of list offsets.
  out.push_back({"list_view", field("list_view", fb::Type::ListView, empty_type(), {int_field("item")}),
                 with_children(with_nulls({bytes_of<int32_t>({0, 0, 1}), bytes_of<int32_t>({1, 0, 2})}), {int32_values(3)}),
                 std::nullopt});
  out.push_back({"large_list_view", field("large_list_view", fb::Type::LargeListView, empty_type(), {int_field("item")}),
                 with_children(with_nulls({bytes_of<int64_t>({0, 0, 1}), bytes_of<int64_t>({1, 0, 2})}), {int32_values(3)}),
                 std::nullopt});
  // The array has no buffer besides its validity. The child's length follows from the list size, 3
  // * 2 = 6, and the null row still takes up its two values.
  out.push_back({"fixed_size_list",
                 field("fixed_size_list", fb::Type::FixedSizeList,
                       [](Fbb& b) { return fb::CreateFixedSizeList(b, 2).Union(); }, {int_field("item")}),
                 with_children(with_nulls({}), {int32_values(6)}), std::nullopt});
  out.push_back({"struct", field("struct", fb::Type::Struct_, empty_type(), {int_field("x"), utf8_field("y")}),
                 with_children(with_nulls({}), {int32_values(3), utf8_values()}), std::nullopt});
  // Between the map and its keys and values lies the entries struct, which has a node and a
  // validity entry of its own; hence the extra batch ahead of the two value children. The rows
  // hold one, no and two entries, three in all.
  out.push_back({"map",
                 field("map", fb::Type::Map, [](Fbb& b) { return fb::CreateMap(b).Union(); },
                       {field("entries", fb::Type::Struct_, empty_type(), {utf8_field("key"), int_field("value")},
                              false)}),
                 with_children(with_nulls({bytes_of<int32_t>({0, 1, 1, 3})}),
                      {Batch{{{3, 0}}, {kEmpty}, {}}, utf8_values(), int32_values(3)}),
                 std::nullopt});
  // In a sparse union each child is as long as the union, so both have three values although the
  // type ids 0, 1, 0 pick only some of them.
  out.push_back({"sparse_union",
                 field("sparse_union", fb::Type::Union, [](Fbb& b) { return fb::CreateUnion(b).Union(); },
                       {int_field("i"), utf8_field("s")}),
                 with_children(Batch{{{3, 0}}, {kV4Validity, bytes_of<int8_t>({0, 1, 0})}, {}},
                      {int32_values(3), utf8_values()}),
                 std::nullopt});
  // Type ids 0, 1, 0 with offsets 0, 0, 1 send rows 0 and 2 to int values 0 and 1, and row 1 to
  // string 0. The children are therefore 2 and 1 values long, not 3.
  out.push_back({"dense_union",
                 field("dense_union", fb::Type::Union,
                       [](Fbb& b) { return fb::CreateUnion(b, fb::UnionMode::Dense).Union(); },
                       {int_field("i"), utf8_field("s")}),
                 with_children(Batch{{{3, 0}}, {kV4Validity, bytes_of<int8_t>({0, 1, 0}), bytes_of<int32_t>({0, 0, 1})}, {}},
                      {int32_values(2), Batch{{{1, 0}}, {kEmpty, bytes_of<int32_t>({0, 1}), text("a")}, {}}}),
                 std::nullopt});
  // Run ends 1 and 3 mean "p" for row 0 and "q" for rows 1 and 2. The parent's node counts 3 rows
  // while both children count 2 runs, and the parent has no buffer of its own except V4's validity
  // entry.
  out.push_back({"run_end_encoded",
                 field("run_end_encoded", fb::Type::RunEndEncoded, empty_type(),
                       {int_field("run_ends", 32, true, false), utf8_field("values")}),
                 with_children(Batch{{{3, 0}}, {kV4Validity}, {}},
                      {Batch{{{2, 0}}, {kEmpty, bytes_of<int32_t>({1, 3})}, {}},
                       Batch{{{2, 0}}, {kEmpty, bytes_of<int32_t>({0, 1, 2}), text("pq")}, {}}}),
                 std::nullopt});
  // The field's type is utf8, but its column holds one-byte indices: 0, null, 1, for "x", null,
  // "y". The utf8 offsets and data appear only in the dictionary's batch of two values.
  out.push_back({"dictionary",
                 field("dictionary", fb::Type::Utf8, empty_type(), {}, true, DictSpec{kDictionaryId, 8, true, false}),
                 with_nulls({bytes_of<int8_t>({0, 0, 1})}),
                 Batch{{{2, 0}}, {kEmpty, bytes_of<int32_t>({0, 1, 2}), text("xy")}, {}}});
  {
    // A union, a view and a list side by side in a struct: the walks go
    // through the children in order, V4's extra entry and the variadic
    // count among them.
    Batch views{{{3, 0}}, {kEmpty, Bytes(48, 0)}, {0}};
    // Under V5 this takes 10 entries: 1 for the struct, 1 for the union, and 2 each for its child,
    // the view, the list and the list's child. V4 adds the union's validity, 11 in all, which
    // shifts every later entry by one; a walk that missed it would pair the rest wrongly.
    out.push_back({"nested",
                   field("nested", fb::Type::Struct_, empty_type(),
                         {field("u", fb::Type::Union, [](Fbb& b) { return fb::CreateUnion(b).Union(); },
                                {int_field("i")}),
                          field("v", fb::Type::Utf8View, empty_type()),
                          field("l", fb::Type::List, empty_type(), {int_field("item")})}),
                   with_children(with_nulls({}),
                        {Batch{{{3, 0}}, {kV4Validity, bytes_of<int8_t>({0, 0, 0})}, {}}, int32_values(3), views,
                         Batch{{{3, 0}}, {kEmpty, bytes_of<int32_t>({0, 1, 2, 3})}, {}}, int32_values(3)}),
                   std::nullopt});
  }
  return out;
}

// A buffer as a compressed batch holds it: the uncompressed length, then one
// frame (an empty buffer stays empty).
Bytes compressed(fb::CompressionType codec, const Bytes& raw) {
  if (raw.empty()) return raw;
  const size_t n = raw.size();
  Bytes out(8);
  // The prefix is a 64-bit count of the bytes before compression, copied in host order, which
  // matches the format on little-endian machines.
  const int64_t declared = static_cast<int64_t>(n);
  std::memcpy(out.data(), &declared, 8);
  if (codec == fb::CompressionType::ZSTD) {
    // Grown to the worst case so that one call is enough, then cut to what was written. Resizing
    // keeps the 8 prefix bytes already in place.
    out.resize(8 + ZSTD_compressBound(n));
    size_t written = ZSTD_compress(out.data() + 8, out.size() - 8, raw.data(), n, 1);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_FALSE(ZSTD_isError(written));
    out.resize(8 + written);
  } else {
    out.resize(8 + LZ4F_compressFrameBound(n, nullptr));
    size_t written = LZ4F_compressFrame(out.data() + 8, out.size() - 8, raw.data(), n, nullptr);
    EXPECT_FALSE(LZ4F_isError(written));
    out.resize(8 + written);
  }
  return out;
}

// Turns the batch's buffers into body entries. The number of entries depends on the version, so
// callers read it from the resulting body and not from `batch.buffers`.
Body body_of(const Batch& batch, fb::MetadataVersion version, std::optional<fb::CompressionType> codec) {
  Body body;
  for (const std::optional<Bytes>& buffer : batch.buffers) {
    if (!buffer) {
      if (version == fb::MetadataVersion::V4) body.add_empty();
      continue;
    }
    // Each buffer is compressed on its own, before it is added, so the entry's length is that of
    // the stored bytes.
    const Bytes bytes = codec ? compressed(*codec, *buffer) : *buffer;
    body.add(bytes.data(), bytes.size());
  }
  return body;
}

std::span<const uint8_t> span_of(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// Decodes the columns' schema, their dictionaries and one batch of them,
// recording both walks of every batch.
void expect_walks_agree(const std::vector<Column>& columns, fb::MetadataVersion version,
                        std::optional<fb::CompressionType> codec) {
  std::vector<FieldFn> fields;
  Batch batch;
  std::optional<Batch> dictionary;
  for (const Column& c : columns) {
    fields.push_back(c.field);
    batch.append(c.batch);
    // Only one dictionary is kept and a later one would replace it, so at most one of the columns
    // may have a dictionary.
    if (c.dictionary) dictionary = c.dictionary;
  }
  BatchOptions options = batch_options(version, codec);
  // Has to exist before the first batch is decoded. No call hands it to the decoder, and its
  // batches are read only at the end.
  detail::BatchWalkRecord record;
  StreamDecoder decoder;
  // The schema must come first: the decoder needs its fields to make sense of the batches. Such a
  // message has no body, hence the empty buffer.
  ASSERT_TRUE(decoder.decode(span_of(schema_message(fields, schema_options(version))), Buffer()));
  std::vector<size_t> entries;  // of each batch's table
  // Sent before the record batch whose indices refer to it. `entries` is filled in the same order
  // as the messages, since the loop below pairs the two by position.
  if (dictionary) {
    Body body = body_of(*dictionary, version, codec);
    // `options` is shared by both messages, so the counts are set anew ahead of each one.
    options.variadic_counts = dictionary->variadic_counts;
    auto message = dictionary_message(kDictionaryId, false, 2, dictionary->nodes, body, options);
    auto decoded = decoder.decode(span_of(message), body.buffer());
    ASSERT_TRUE(decoded) << decoded.error().text();
    entries.push_back(body.buffers.size());
  }
  Body body = body_of(batch, version, codec);
  options.variadic_counts = batch.variadic_counts;
  auto decoded = decoder.decode(span_of(record_batch_message(3, batch.nodes, body, options)), body.buffer());
  ASSERT_TRUE(decoded) << decoded.error().text();
  // The check above says that decoding did not fail; this one says that the message also yielded
  // something.
  ASSERT_TRUE(*decoded);
  entries.push_back(body.buffers.size());

  // Fatal, because the loop indexes the recorded batches by the positions of `entries`.
  ASSERT_EQ(record.batches().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const detail::BatchWalks& walks = record.batches()[i];
    // Position 0 is the dictionary only when one was sent; otherwise it is the record batch.
    SCOPED_TRACE(i == 0 && dictionary ? "the dictionary batch" : "the record batch");
    // Every entry the writer wrote belongs to a field, and both walks took it.
    EXPECT_EQ(walks.counted.size(), entries[i]);
    // Compares the two records element by element, not just their lengths. The check against the
    // writer's count is needed as well: two walks that both skipped the same entry would still
    // agree with each other.
    EXPECT_EQ(walks.taken, walks.counted);
  }
}

// Runs two versions times three codings. Each column goes alone first, so that a failure names its
// type, and then all go together, where an entry miscounted in one column would throw off those
// after it.
TEST(Layout, TheDecoderTakesTheEntriesTheNeedsWalkCounted) {
  const std::vector<Column> columns = every_layout();
  for (fb::MetadataVersion version : {fb::MetadataVersion::V5, fb::MetadataVersion::V4}) {
    // The empty optional stands for an uncompressed batch.
    for (std::optional<fb::CompressionType> codec :
         {std::optional<fb::CompressionType>(), std::optional(fb::CompressionType::ZSTD),
          std::optional(fb::CompressionType::LZ4_FRAME)}) {
      const std::string where = std::string(version == fb::MetadataVersion::V4 ? "V4" : "V5") + ", " +
                                (!codec ? "raw" : *codec == fb::CompressionType::ZSTD ? "ZSTD" : "LZ4");
      for (const Column& c : columns) {
        SCOPED_TRACE(where + ", " + c.name);
        // A fatal assertion in there ends only that call, so the remaining columns are still
        // tried.
        expect_walks_agree({c}, version, codec);
      }
      // Here the traces of the single columns have gone out of scope, so this one alone describes
      // the joined batch.
      SCOPED_TRACE(where + ", every column in one batch");
      expect_walks_agree(columns, version, codec);
    }
  }
}

}  // namespace
}  // namespace arrow_ipc
