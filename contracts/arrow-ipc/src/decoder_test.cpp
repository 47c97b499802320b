#include "arrow_ipc/decoder.hpp"

#include <gtest/gtest.h>
#include <lz4frame.h>
// A test rewrites a zstd frame header, which ZSTD_getFrameHeader reads.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "arrow_ipc/readers.hpp"
#include "between_blocks.hpp"
#include "block_pool.hpp"
#include "oz_test/ipc_writer.hpp"

namespace arrow_ipc {
namespace {

using namespace arrow_ipc::testing;

std::span<const uint8_t> span_of(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

Result<SchemaPtr> schema_of(const std::vector<FieldFn>& fields, const SchemaOptions& options = {}) {
  return decode_encapsulated_schema(span_of(encapsulate(schema_message(fields, options))));
}

// Decodes the schema, then one batch message with its body.
Result<std::optional<RecordBatch>> decode_batch(const std::vector<FieldFn>& fields,
                                                const std::vector<uint8_t>& batch, const Buffer& body,
                                                const SchemaOptions& schema_options = {}) {
  StreamDecoder decoder;
  auto schema = schema_message(fields, schema_options);
  auto first = decoder.decode(span_of(schema), Buffer());
  if (!first) return first;
  return decoder.decode(span_of(batch), body);
}

template <class T>
T value_at(const ArrayPtr& a, size_t buffer, int64_t i) {
  T v;
  std::memcpy(&v, a->buffers[buffer].data() + i * static_cast<int64_t>(sizeof(T)), sizeof v);
  return v;
}

TEST(Error, DisplayAndErrorNumbersByKind) {
  struct Case {
    Error error;
    const char* display;
    int code;
  } cases[] = {
      {Error::invalid("x"), "Invalid argument error: x", 22},
      {Error::parse("x"), "Parser error: x", 22},
      {Error::ipc("x"), "Ipc error: x", 22},
      {Error::not_implemented("x"), "Not yet implemented: x", 78},
      {Error::memory("x"), "Memory error: x", 12},
      {Error::io("x"), "Io error: x", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.display);
    EXPECT_EQ(c.error.errno_code(), c.code);
  }
}

TEST(Schema, TypesAndTheirParameters) {
  struct Case {
    FieldFn field;
    const char* format;
  } cases[] = {
      {field("n", fb::Type::Null, empty_type()), "n"},
      {field("b", fb::Type::Bool, empty_type()), "b"},
      {int_field("i", 16, false), "S"},
      {field("f", fb::Type::FloatingPoint,
             [](Fbb& b) { return fb::CreateFloatingPoint(b, fb::Precision::HALF).Union(); }),
       "e"},
      {field("d", fb::Type::Decimal, [](Fbb& b) { return fb::CreateDecimal(b, 9, 2, 32).Union(); }), "d:9,2,32"},
      {field("d", fb::Type::Decimal, [](Fbb& b) { return fb::CreateDecimal(b, 38, 10).Union(); }), "d:38,10"},
      {field("dt", fb::Type::Date, [](Fbb& b) { return fb::CreateDate(b).Union(); }), "tdm"},
      {field("t", fb::Type::Time, [](Fbb& b) { return fb::CreateTime(b, fb::TimeUnit::NANOSECOND, 64).Union(); }),
       "ttn"},
      {field("ts", fb::Type::Timestamp,
             [](Fbb& b) {
               return fb::CreateTimestamp(b, fb::TimeUnit::MICROSECOND, b.CreateString("Asia/Tokyo")).Union();
             }),
       "tsu:Asia/Tokyo"},
      {field("ts", fb::Type::Timestamp, [](Fbb& b) { return fb::CreateTimestamp(b).Union(); }), "tss:"},
      {field("du", fb::Type::Duration, [](Fbb& b) { return fb::CreateDuration(b).Union(); }), "tDm"},
      {field("iv", fb::Type::Interval,
             [](Fbb& b) { return fb::CreateInterval(b, fb::IntervalUnit::YEAR_MONTH).Union(); }),
       "tiM"},
      {field("iv", fb::Type::Interval,
             [](Fbb& b) { return fb::CreateInterval(b, fb::IntervalUnit::DAY_TIME).Union(); }),
       "tiD"},
      {field("fsb", fb::Type::FixedSizeBinary, [](Fbb& b) { return fb::CreateFixedSizeBinary(b, 16).Union(); }),
       "w:16"},
      {field("v", fb::Type::Utf8View, empty_type()), "vu"},
      {field("fsl", fb::Type::FixedSizeList, [](Fbb& b) { return fb::CreateFixedSizeList(b, 3).Union(); },
             {int_field("item")}),
       "+w:3"},
      {field("u", fb::Type::Union,
             [](Fbb& b) {
               return fb::CreateUnion(b, fb::UnionMode::Dense, b.CreateVector(std::vector<int32_t>{4, 2})).Union();
             },
             {int_field("a"), utf8_field("b")}),
       "+ud:4,2"},
      {field("u", fb::Type::Union, [](Fbb& b) { return fb::CreateUnion(b).Union(); }, {int_field("a"), utf8_field("b")}),
       "+us:0,1"},
  };
  for (const Case& c : cases) {
    auto schema = schema_of({c.field});
    ASSERT_TRUE(schema) << c.format << ": " << schema.error().text();
    EXPECT_EQ(format_string((*schema)->fields[0].type), c.format);
  }
}

FieldFn timestamp_field(std::string name, std::string timezone) {
  return field(std::move(name), fb::Type::Timestamp, [timezone](Fbb& b) {
    return fb::CreateTimestamp(b, fb::TimeUnit::MICROSECOND, b.CreateString(timezone)).Union();
  });
}

TEST(Schema, FieldsMetadataAndDictionaries) {
  auto schema = schema_of({field("d", fb::Type::Utf8, empty_type(), {}, false, DictSpec{7, 16, false, true},
                                 {{"k", "v"}})},
                          schema_options(fb::MetadataVersion::V5, fb::Endianness::Little, {{"a", "b"}}));
  ASSERT_TRUE(schema) << schema.error().text();
  const Field& f = (*schema)->fields[0];
  EXPECT_EQ(f.name, "d");
  EXPECT_FALSE(f.nullable);
  ASSERT_TRUE(f.dictionary);
  EXPECT_EQ(f.dictionary->id, 7);
  EXPECT_EQ(format_string(f.dictionary->index_type), "S");
  EXPECT_TRUE(f.dictionary->ordered);
  EXPECT_EQ(f.metadata, (KeyValueMetadata{{"k", "v"}}));
  EXPECT_EQ((*schema)->metadata, (KeyValueMetadata{{"a", "b"}}));

  // Metadata is length-prefixed in the C interface, which carries a NUL in it
  // as it is; a time zone in UTF-8 reads.
  const std::string key("k\0", 2), value("\0v\0", 3);
  auto kept = schema_of({field("m", fb::Type::Utf8, empty_type(), {}, true, {}, {{key, value}}),
                         timestamp_field("ts", "Europe/Zürich")},
                        schema_options(fb::MetadataVersion::V5, fb::Endianness::Little, {{value, key}}));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ((*kept)->fields[0].metadata, (KeyValueMetadata{{key, value}}));
  EXPECT_EQ((*kept)->metadata, (KeyValueMetadata{{value, key}}));
  EXPECT_EQ((*kept)->fields[1].type.timezone, "Europe/Zürich");
}

TEST(Schema, RejectedSchemas) {
  struct Case {
    const char* what;
    std::vector<FieldFn> fields;
    SchemaOptions options;
    ErrorCode code;
    const char* text;
  };
  auto bad_type = [](Fbb& b) { return fb::CreateNull(b).Union(); };
  Case cases[] = {
      {"big-endian", {int_field("a")}, schema_options(fb::MetadataVersion::V5, fb::Endianness::Big), ErrorCode::NotImplemented,
       "Not yet implemented: big-endian data is not supported; the stream must be little-endian"},
      {"old version", {int_field("a")}, schema_options(fb::MetadataVersion::V3), ErrorCode::NotImplemented,
       "Not yet implemented: metadata version V3 is not supported; expected V4 or V5"},
      {"unknown type", {field("x", static_cast<fb::Type>(40), bad_type)}, {}, ErrorCode::NotImplemented,
       "Not yet implemented: field 'x': field 'x' has type number 40, which this reader does not know"},
      {"int width", {int_field("a", 12)}, {}, ErrorCode::Ipc,
       "Ipc error: field 'a': expected an integer width of 8, 16, 32 or 64 bits but found 12"},
      {"time width",
       {field("t", fb::Type::Time, [](Fbb& b) { return fb::CreateTime(b, fb::TimeUnit::SECOND, 64).Union(); })},
       {}, ErrorCode::Ipc, "Ipc error: field 't': expected a time width of 32 bits for its unit but found 64"},
      {"decimal precision",
       {field("d", fb::Type::Decimal, [](Fbb& b) { return fb::CreateDecimal(b, 10, 2, 32).Union(); })}, {},
       ErrorCode::Ipc, "Ipc error: field 'd': expected a decimal precision between 1 and 9 for 32 bits but found 10"},
      {"list without child", {field("l", fb::Type::List, empty_type())}, {}, ErrorCode::Ipc,
       "Ipc error: field 'l': expected 1 child field(s) for a list field but found 0"},
      {"no type", {field("x", fb::Type::NONE, [](Fbb&) { return flatbuffers::Offset<void>(0); })}, {},
       ErrorCode::Ipc, "Ipc error: field 'x': field 'x' has no type"},
      {"repeated union ids",
       {field("u", fb::Type::Union,
              [](Fbb& b) {
                return fb::CreateUnion(b, fb::UnionMode::Sparse, b.CreateVector(std::vector<int32_t>{1, 1})).Union();
              },
              {int_field("a"), int_field("b")})},
       {}, ErrorCode::Ipc, "Ipc error: field 'u': union type id 1 is out of range or repeated"},
      {"a name that is not UTF-8", {int_field("a\xff")}, {}, ErrorCode::Ipc,
       "Ipc error: expected a field name in UTF-8 but found \"a\\xff\""},
      {"a child's name that is not UTF-8", {field("s", fb::Type::Struct_, empty_type(), {int_field("\xc3(")})}, {},
       ErrorCode::Ipc, "Ipc error: expected a field name in UTF-8 but found \"\\xc3(\""},
      // The C interface would cut these at the NUL.
      {"a name that holds a NUL", {int_field(std::string("ints\0x", 6))}, {}, ErrorCode::Ipc,
       "Ipc error: expected a field name without a NUL byte but found \"ints\\x00x\""},
      // A digit after the NUL is a character of its own, not part of an escape.
      {"a name that holds a NUL and a digit", {int_field(std::string("a\0" "1", 3))}, {}, ErrorCode::Ipc,
       "Ipc error: expected a field name without a NUL byte but found \"a\\x001\""},
      {"a name of a NUL alone", {field("s", fb::Type::Struct_, empty_type(), {int_field(std::string(1, '\0'))})}, {},
       ErrorCode::Ipc, "Ipc error: expected a field name without a NUL byte but found \"\\x00\""},
      {"a time zone that is not UTF-8", {timestamp_field("ts", "Europe/\xff" "aris")}, {}, ErrorCode::Ipc,
       "Ipc error: field 'ts': expected a time zone in UTF-8 but found \"Europe/\\xffaris\""},
      {"a time zone that holds a NUL", {timestamp_field("ts", std::string("UTC\0+1", 6))}, {}, ErrorCode::Ipc,
       "Ipc error: field 'ts': expected a time zone without a NUL byte but found \"UTC\\x00+1\""},
      {"a field's metadata key that is not UTF-8",
       {field("m", fb::Type::Utf8, empty_type(), {}, true, {}, {{"k\xff", "v"}})}, {}, ErrorCode::Ipc, "Ipc error: field 'm': expected a metadata key in UTF-8 but found \"k\\xff\""},
      {"a field's metadata value that is not UTF-8",
       {field("m", fb::Type::Utf8, empty_type(), {}, true, {}, {{"k", "v\xc3"}})}, {}, ErrorCode::Ipc,
       "Ipc error: field 'm': expected a metadata value in UTF-8 but found \"v\\xc3\""},
      {"an extension type name that is not UTF-8",
       {field("e", fb::Type::Utf8, empty_type(), {}, true, {}, {{"ARROW:extension:name", "my\xfftype"}})}, {},
       ErrorCode::Ipc, "Ipc error: field 'e': expected an extension type name in UTF-8 but found \"my\\xfftype\""},
      {"a schema metadata key that is not UTF-8", {int_field("a")},
       schema_options(fb::MetadataVersion::V5, fb::Endianness::Little, {{"\xe2\x82", "v"}}), ErrorCode::Ipc,
       "Ipc error: expected a schema metadata key in UTF-8 but found \"\\xe2\\x82\""},
      {"a schema metadata value that is not UTF-8", {int_field("a")},
       schema_options(fb::MetadataVersion::V5, fb::Endianness::Little, {{"k", "\xed\xa0\x80"}}), ErrorCode::Ipc,
       "Ipc error: expected a schema metadata value in UTF-8 but found \"\\xed\\xa0\\x80\""},
      {"run ends of floats",
       {field("r", fb::Type::RunEndEncoded, empty_type(),
              {field("e", fb::Type::FloatingPoint, [](Fbb& b) { return fb::CreateFloatingPoint(b).Union(); }),
               int_field("v")})},
       {}, ErrorCode::Ipc,
       "Ipc error: field 'r': expected the run ends of a run-end encoded field to be int16, int32 or int64"},
  };
  for (const Case& c : cases) {
    auto schema = schema_of(c.fields, c.options);
    if (schema) {
      ADD_FAILURE() << c.what << ": read";
      continue;
    }
    EXPECT_EQ(schema.error().code(), c.code) << c.what;
    EXPECT_EQ(schema.error().text(), c.text) << c.what;
  }
}

// A schema's strings are looked at a word of 8 bytes at a time: a NUL or a
// byte past ASCII at every place of names of 1 to 19 bytes, in the words and
// in the bytes after them, is seen as there; a NUL in a metadata value is
// kept, UTF-8 past ASCII read.
TEST(Schema, EveryByteOfAStringIsChecked) {
  for (size_t n = 1; n < 20; ++n) {
    for (size_t at = 0; at < n; ++at) {
      SCOPED_TRACE(std::to_string(n) + " bytes, at " + std::to_string(at));
      std::string name(n, 'a');
      for (auto [byte, refused] : {std::pair{'\0', "without a NUL byte"}, {'\xff', "in UTF-8"}, {'\x7f', ""}}) {
        name[at] = byte;
        auto schema = schema_of({int_field(name)});
        if (*refused) {
          const std::string want = std::string("expected a field name ") + refused + " but found ";
          EXPECT_EQ(schema ? "read" : schema.error().message().substr(0, want.size()), want);
        } else {
          EXPECT_TRUE(schema) << schema.error().text();
        }
      }
      std::string accented = std::string(at, 'a') + "\xc3\xa9" + std::string(n - at, 'b');
      std::string value = std::string(at, 'v') + '\0' + std::string(n - at, 'w');
      auto schema = schema_of({field(accented, fb::Type::Utf8, empty_type(), {}, true, {}, {{accented, value}})});
      ASSERT_TRUE(schema) << schema.error().text();
      EXPECT_EQ((*schema)->fields[0].name, accented);
      EXPECT_EQ((*schema)->fields[0].metadata[0].second, value);
    }
  }
}

TEST(Schema, DeepNestingIsRefused) {
  FieldFn f = int_field("leaf");
  for (int i = 0; i < 80; ++i) f = field("l", fb::Type::List, empty_type(), {f});
  auto schema = schema_of({f});
  ASSERT_FALSE(schema);
  EXPECT_NE(schema.error().message().find("nested deeper than 64"), std::string::npos);
}

// Schemas whose offsets reach one string or one table many times, as
// flatbuffers allow: a message of a few kilobytes that names `times` fields
// (or entries) all pointing at the same bytes.
enum class Shared { FieldNames, FieldMetadata, SchemaMetadata, ChildNames, Timezones, NestedTables };

std::vector<uint8_t> shared_schema(Shared shape, int times, size_t string_bytes) {
  Fbb b;
  const std::string text(string_bytes, 'n');
  using FieldOffset = flatbuffers::Offset<fb::Field>;
  auto int_table = [&] { return fb::CreateInt(b, 32, true).Union(); };
  auto kv_vector = [&] {
    auto kv = fb::CreateKeyValue(b, b.CreateString("k"), b.CreateString(text));
    return b.CreateVector(std::vector<flatbuffers::Offset<fb::KeyValue>>(static_cast<size_t>(times), kv));
  };
  std::vector<FieldOffset> fields;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> schema_metadata = 0;
  switch (shape) {
    case Shared::FieldNames: {
      auto f = fb::CreateField(b, b.CreateString(text), true, fb::Type::Int, int_table());
      fields.assign(static_cast<size_t>(times), f);
      break;
    }
    case Shared::FieldMetadata: {
      auto kvs = kv_vector();
      fields.push_back(fb::CreateField(b, b.CreateString("a"), true, fb::Type::Int, int_table(), 0, 0, kvs));
      break;
    }
    case Shared::SchemaMetadata:
      schema_metadata = kv_vector();
      fields.push_back(fb::CreateField(b, b.CreateString("a"), true, fb::Type::Int, int_table()));
      break;
    case Shared::ChildNames: {
      auto child = fb::CreateField(b, b.CreateString(text), true, fb::Type::Int, int_table());
      auto kids = b.CreateVector(std::vector<FieldOffset>(static_cast<size_t>(times), child));
      fields.push_back(fb::CreateField(b, b.CreateString("s"), true, fb::Type::Struct_, fb::CreateStruct_(b).Union(),
                                       0, kids));
      break;
    }
    case Shared::Timezones: {
      auto ts = fb::CreateTimestamp(b, fb::TimeUnit::SECOND, b.CreateString(text)).Union();
      fields.assign(static_cast<size_t>(times), fb::CreateField(b, b.CreateString("t"), true, fb::Type::Timestamp, ts));
      break;
    }
    case Shared::NestedTables: {
      // No long string at all: `times` struct children, each with `times`
      // children of its own, all one table.
      auto leaf = fb::CreateField(b, 0, true, fb::Type::Int, int_table());
      auto leaves = b.CreateVector(std::vector<FieldOffset>(static_cast<size_t>(times), leaf));
      auto inner = fb::CreateField(b, 0, true, fb::Type::Struct_, fb::CreateStruct_(b).Union(), 0, leaves);
      auto inners = b.CreateVector(std::vector<FieldOffset>(static_cast<size_t>(times), inner));
      fields.push_back(fb::CreateField(b, 0, true, fb::Type::Struct_, fb::CreateStruct_(b).Union(), 0, inners));
      break;
    }
  }
  auto schema = fb::CreateSchema(b, fb::Endianness::Little, b.CreateVector(fields), schema_metadata);
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::Schema, schema.Union(), 0));
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// What a schema copies out of its message is bounded by the message: each
// case would copy about 64 MiB (or make 90,000 fields) out of a few kilobytes.
TEST(Schema, SharedStringsAndTablesAreRefused) {
  struct Case {
    const char* what;
    Shared shape;
    int times;
    size_t string_bytes;
  } cases[] = {
      {"field names", Shared::FieldNames, 1000, 64 << 10},
      {"field metadata", Shared::FieldMetadata, 1000, 64 << 10},
      {"schema metadata", Shared::SchemaMetadata, 1000, 64 << 10},
      {"child names", Shared::ChildNames, 1000, 64 << 10},
      {"timezones", Shared::Timezones, 1000, 64 << 10},
      {"nested tables", Shared::NestedTables, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto message = shared_schema(c.shape, c.times, c.string_bytes);
    ASSERT_LT(message.size(), (c.string_bytes + 4096) * 2);
    const std::string text = "Ipc error: invalid schema: its names, metadata and fields come to more than the " +
                             std::to_string(message.size()) + " bytes of its message (one string or table is " +
                             "listed many times)";
    auto encapsulated = encapsulate(message);
    auto decoded = decode_encapsulated_schema(span_of(encapsulated));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().code(), ErrorCode::Ipc);
    EXPECT_EQ(decoded.error().text(), text);
    // The same as the first message of a stream.
    StreamDecoder decoder;
    auto streamed = decoder.decode(span_of(message), Buffer());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().text(), text);
    EXPECT_FALSE(decoder.schema());
  }
  // Once each, the same strings and tables are read as ever.
  for (Shared shape : {Shared::FieldNames, Shared::FieldMetadata, Shared::SchemaMetadata, Shared::ChildNames,
                       Shared::Timezones, Shared::NestedTables}) {
    auto once = encapsulate(shared_schema(shape, 1, 64 << 10));
    auto decoded = decode_encapsulated_schema(span_of(once));
    EXPECT_TRUE(decoded) << static_cast<int>(shape) << ": " << decoded.error().text();
  }
}

// Honest writers lay out every field and string once, however small: such a
// schema is read whole, its strings filling the message nearly to the byte.
TEST(Schema, ManySmallFieldsAndStringsAreRead) {
  std::vector<FieldFn> fields;
  for (int i = 0; i < 20000; ++i) fields.push_back(field("", fb::Type::Null, empty_type()));
  std::vector<FieldFn> children;
  for (int i = 0; i < 2000; ++i) children.push_back(field(std::to_string(i), fb::Type::Null, empty_type()));
  fields.push_back(field("s", fb::Type::Struct_, empty_type(), children, true, std::nullopt, {{"", ""}, {"k", "v"}}));
  std::vector<std::pair<std::string, std::string>> metadata;
  for (int i = 0; i < 2000; ++i) metadata.emplace_back("", std::string(static_cast<size_t>(i % 7), 'v'));
  metadata.emplace_back("big", std::string(1 << 20, 'b'));
  auto schema = schema_of(fields, schema_options(fb::MetadataVersion::V5, fb::Endianness::Little, metadata));
  ASSERT_TRUE(schema) << schema.error().text();
  EXPECT_EQ((*schema)->fields.size(), 20001u);
  EXPECT_EQ((*schema)->fields.back().type.children.size(), 2000u);
  EXPECT_EQ((*schema)->metadata.back().second.size(), size_t{1} << 20);
}

TEST(Schema, EncapsulationErrors) {
  auto schema = encapsulate(schema_message({int_field("a")}));
  std::vector<uint8_t> legacy(schema.begin() + 4, schema.end());
  EXPECT_TRUE(decode_encapsulated_schema(span_of(legacy)));

  auto batch = encapsulate(record_batch_message(0, {}, Body{}));
  auto not_schema = decode_encapsulated_schema(span_of(batch));
  ASSERT_FALSE(not_schema);
  EXPECT_EQ(not_schema.error().text(), "Parser error: Unable to convert flight info to a schema");

  // A valid flatbuffer cut short fails verification rather than being read.
  for (size_t cut = 9; cut + 1 < schema.size(); cut += 7) {
    std::vector<uint8_t> bytes(schema.begin(), schema.begin() + static_cast<std::ptrdiff_t>(cut));
    int32_t length = static_cast<int32_t>(cut - 8);
    std::memcpy(bytes.data() + 4, &length, 4);
    auto r = decode_encapsulated_schema(span_of(bytes));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().code(), ErrorCode::Parse);
  }
}

TEST(RecordBatch, PrimitivesWithNulls) {
  Body body;
  body.add_bits({true, false, true});
  body.add_values(std::vector<int32_t>{5, 0, -7});
  auto batch = decode_batch({int_field("a")}, record_batch_message(3, {{3, 1}}, body), body.buffer());
  ASSERT_TRUE(batch) << batch.error().text();
  ASSERT_TRUE(*batch);
  ASSERT_EQ((*batch)->columns.size(), 1u);
  const ArrayPtr& a = (*batch)->columns[0];
  EXPECT_EQ(a->length, 3);
  EXPECT_EQ(a->null_count, 1);
  EXPECT_EQ(value_at<int32_t>(a, 1, 2), -7);
}

TEST(RecordBatch, IntervalsOfEveryUnit) {
  auto interval = [](fb::IntervalUnit unit) {
    return field("iv", fb::Type::Interval, [unit](Fbb& b) { return fb::CreateInterval(b, unit).Union(); });
  };
  struct Case {
    fb::IntervalUnit unit;
    size_t width;
  } cases[] = {{fb::IntervalUnit::YEAR_MONTH, 4}, {fb::IntervalUnit::DAY_TIME, 8}, {fb::IntervalUnit::MONTH_DAY_NANO, 16}};
  for (const Case& c : cases) {
    Body body;
    body.add_empty();
    std::vector<uint8_t> values(2 * c.width, 0x11);
    body.add(values.data(), values.size());
    auto ok = decode_batch({interval(c.unit)}, record_batch_message(2, {{2, 0}}, body), body.buffer());
    EXPECT_TRUE(ok) << ok.error().text();
    // One byte short of two values.
    Body short_body;
    short_body.add_empty();
    short_body.add(values.data(), values.size() - 1);
    auto bad = decode_batch({interval(c.unit)}, record_batch_message(2, {{2, 0}}, short_body), short_body.buffer());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("bytes but at least " + std::to_string(2 * c.width)), std::string::npos);
  }
}

TEST(RecordBatch, ZeroLengthStringsWithoutOffsets) {
  Body body;
  body.add_empty();
  body.add_empty();
  body.add_empty();
  auto batch = decode_batch({utf8_field("s")}, record_batch_message(0, {{0, 0}}, body), body.buffer());
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ((*batch)->columns[0]->length, 0);
  EXPECT_TRUE((*batch)->columns[0]->buffers[1].empty());  // exported as a zero offset
}

TEST(RecordBatch, MisalignedBodyBuffersAreCopiedToAlignedMemory) {
  Body body;
  body.add_empty();
  body.add_values(std::vector<int64_t>{1, 2, 3});
  std::vector<uint8_t> shifted(1, 0);
  shifted.insert(shifted.end(), body.bytes.begin(), body.bytes.end());
  auto owner = std::make_shared<std::vector<uint8_t>>(shifted);
  Buffer misaligned(owner, owner->data() + 1, static_cast<int64_t>(body.bytes.size()));
  ASSERT_NE(reinterpret_cast<uintptr_t>(misaligned.data()) % 8, 0u);
  auto batch = decode_batch({int_field("a", 64)}, record_batch_message(3, {{3, 0}}, body), misaligned);
  ASSERT_TRUE(batch) << batch.error().text();
  const ArrayPtr& a = (*batch)->columns[0];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a->buffers[1].data()) % 8, 0u);
  EXPECT_EQ(value_at<int64_t>(a, 1, 2), 3);
}

// Entries misaligned alike point into one aligned copy of the body, however
// many there are: an entry listed twice is copied once.
TEST(RecordBatch, MisalignedEntriesShareOneCopy) {
  Body body;
  body.add_empty();
  body.add_values(std::vector<int64_t>{1, 2, 3});
  body.add_empty();
  body.add_values(std::vector<int64_t>{4, 5, 6});
  body.buffers.push_back(body.buffers[0]);
  body.buffers.push_back(body.buffers[1]);
  std::vector<uint8_t> shifted(1, 0);
  shifted.insert(shifted.end(), body.bytes.begin(), body.bytes.end());
  auto owner = std::make_shared<std::vector<uint8_t>>(shifted);
  Buffer misaligned(owner, owner->data() + 1, static_cast<int64_t>(body.bytes.size()));
  std::vector<FieldFn> fields = {int_field("a", 64), int_field("b", 64), int_field("c", 64)};
  std::vector<uint8_t> header = record_batch_message(3, {{3, 0}, {3, 0}, {3, 0}}, body);
  auto batch = decode_batch(fields, header, misaligned);
  ASSERT_TRUE(batch) << batch.error().text();
  const auto& columns = (*batch)->columns;
  for (const ArrayPtr& a : columns) EXPECT_EQ(reinterpret_cast<uintptr_t>(a->buffers[1].data()) % 8, 0u);
  EXPECT_EQ(value_at<int64_t>(columns[1], 1, 2), 6);
  EXPECT_EQ(value_at<int64_t>(columns[2], 1, 0), 1);
  EXPECT_EQ(columns[1]->buffers[1].data() - columns[0]->buffers[1].data(), 24);
  EXPECT_EQ(columns[2]->buffers[1].data(), columns[0]->buffers[1].data());
}

TEST(RecordBatch, StructuralFaults) {
  auto i32 = [] {
    Body body;
    body.add_empty();
    body.add_values(std::vector<int32_t>{1, 2});
    return body;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    Body body;
    const char* text;
  };
  Body out_of_range = i32();
  out_of_range.buffers[1] = fb::Buffer(8, 1000);
  Body negative = i32();
  negative.buffers[1] = fb::Buffer(-8, 8);
  Body one_buffer = i32();
  one_buffer.buffers.pop_back();
  Case cases[] = {
      {"buffer outside the body", record_batch_message(2, {{2, 0}}, out_of_range), out_of_range,
       "Ipc error: buffer 1 (offset 8, length 1000) lies outside the message body of 8 bytes"},
      {"negative buffer offset", record_batch_message(2, {{2, 0}}, negative), negative,
       "Ipc error: buffer 1 (offset -8, length 8) lies outside the message body of 8 bytes"},
      {"missing buffer", record_batch_message(2, {{2, 0}}, one_buffer), one_buffer,
       "Ipc error: the record batch has too few buffers: field 'a' needs buffer 1 but there are 1"},
      {"missing node", record_batch_message(2, {}, i32()), i32(),
       "Ipc error: the record batch has too few field nodes: field 'a' needs node 0 but there are 0"},
      {"node and batch lengths differ", record_batch_message(1, {{2, 0}}, i32()), i32(),
       "Ipc error: column 'a' has 2 rows but the record batch has 1"},
      {"negative batch length", record_batch_message(-1, {{2, 0}}, i32()), i32(),
       "Ipc error: negative record batch length -1"},
      {"nulls without a bitmap", record_batch_message(2, {{2, 1}}, i32()), i32(),
       "Ipc error: invalid array for field 'a' (int32): 1 nulls but no validity bitmap"},
      {"body shorter than declared", record_batch_message(2, {{2, 0}}, i32(), batch_options(fb::MetadataVersion::V5, std::nullopt, 17)), i32(),
       "Ipc error: expected a body of 17 bytes but found 8"},
  };
  for (const Case& c : cases) {
    auto batch = decode_batch({int_field("a")}, c.message, c.body.buffer());
    ASSERT_FALSE(batch) << c.what;
    EXPECT_EQ(batch.error().text(), c.text) << c.what;
  }
}

TEST(RecordBatch, MessagesOutOfOrderOrUnsupported) {
  StreamDecoder decoder;
  Body body;
  auto early = decoder.decode(span_of(record_batch_message(0, {}, body)), Buffer());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "Ipc error: expected a Schema message first but found a RecordBatch message");
  auto tensor = decoder.decode(span_of(tensor_message()), Buffer());
  ASSERT_FALSE(tensor);
  EXPECT_EQ(tensor.error().code(), ErrorCode::NotImplemented);
  EXPECT_TRUE(decoder.decode({}, Buffer()));  // an empty header is no message
  EXPECT_FALSE(decoder.schema());
}

TEST(RecordBatch, HeaderAndTypeTablesThatAreMissing) {
  for (auto kind : {fb::MessageHeader::Schema, fb::MessageHeader::RecordBatch, fb::MessageHeader::DictionaryBatch}) {
    Fbb b;
    b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, kind, 0, 0));
    std::vector<uint8_t> header(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    StreamDecoder decoder;
    if (kind != fb::MessageHeader::Schema) {
      ASSERT_TRUE(decoder.decode(span_of(schema_message({int_field("a")})), Buffer()));
    }
    auto r = decoder.decode(span_of(header), Buffer());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("message has no header table"), std::string::npos);
  }
  auto typeless = schema_of({field("x", fb::Type::Decimal, [](Fbb&) { return flatbuffers::Offset<void>(0); })});
  ASSERT_FALSE(typeless);
  EXPECT_EQ(typeless.error().text(), "Ipc error: field 'x': field 'x' has no type table");
}

TEST(RecordBatch, NestedChildLengths) {
  // struct<a: int32> of length 3 whose child has only 2 values.
  Body body;
  body.add_empty();
  body.add_empty();
  body.add_values(std::vector<int32_t>{1, 2});
  auto s = field("s", fb::Type::Struct_, empty_type(), {int_field("a")});
  auto batch = decode_batch({s}, record_batch_message(3, {{3, 0}, {2, 0}}, body), body.buffer());
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().text(),
            "Ipc error: invalid array for field 's' (struct): child 0 has 2 values but at least 3 are needed");

  // fixed_size_list<int32>[2] of length 2 needs 4 child values.
  Body fsl_body;
  fsl_body.add_empty();
  fsl_body.add_empty();
  fsl_body.add_values(std::vector<int32_t>{1, 2, 3});
  auto fsl = field("f", fb::Type::FixedSizeList, [](Fbb& b) { return fb::CreateFixedSizeList(b, 2).Union(); },
                   {int_field("item")});
  auto bad = decode_batch({fsl}, record_batch_message(2, {{2, 0}, {3, 0}}, fsl_body), fsl_body.buffer());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("child 0 has 3 values but at least 4 are needed"), std::string::npos);
}

TEST(RecordBatch, DenseUnionOffsetsAndV4Validity) {
  auto u = field("u", fb::Type::Union,
                 [](Fbb& b) { return fb::CreateUnion(b, fb::UnionMode::Dense).Union(); }, {int_field("a")});
  auto make = [](int32_t offset, bool v4) {
    Body body;
    if (v4) body.add_empty();  // the old version's union validity buffer
    body.add_values(std::vector<int8_t>{0, 0});
    body.add_values(std::vector<int32_t>{0, offset});
    body.add_empty();
    body.add_values(std::vector<int32_t>{10, 20});
    return body;
  };
  for (bool v4 : {false, true}) {
    BatchOptions options = batch_options(v4 ? fb::MetadataVersion::V4 : fb::MetadataVersion::V5);
    SchemaOptions schema_opts = schema_options(options.version);
    Body good = make(1, v4);
    auto ok = decode_batch({u}, record_batch_message(2, {{2, 0}, {2, 0}}, good, options), good.buffer(),
                           schema_opts);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ((*ok)->columns[0]->buffers.size(), 2u);  // type ids and offsets only
    Body bad = make(2, v4);
    auto err = decode_batch({u}, record_batch_message(2, {{2, 0}, {2, 0}}, bad, options), bad.buffer(),
                            schema_opts);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().message().find("slot 1 has offset 2 outside child 0 of length 2"), std::string::npos);
  }
}

TEST(RecordBatch, RunEnds) {
  auto ree = field("r", fb::Type::RunEndEncoded, empty_type(), {int_field("run_ends", 32, true, false),
                                                               int_field("values")});
  auto make = [](std::vector<int32_t> ends) {
    Body body;
    body.add_empty();
    body.add_values(ends);
    body.add_empty();
    body.add_values(std::vector<int32_t>(ends.size(), 9));
    return body;
  };
  struct Case {
    std::vector<int32_t> ends;
    int64_t length;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{2, 5}, 5, nullptr},
      {{2, 2}, 5, "run end 1 (2) is not above the one before it (2)"},
      {{0, 5}, 5, "run end 0 (0) is not above the one before it (0)"},
      {{2, 4}, 5, "the runs cover 4 values but the array has 5"},
  };
  for (const Case& c : cases) {
    Body body = make(c.ends);
    int64_t n = static_cast<int64_t>(c.ends.size());
    auto r = decode_batch({ree}, record_batch_message(c.length, {{c.length, 0}, {n, 0}, {n, 0}}, body), body.buffer());
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(RecordBatch, ListViewsInsideTheirChild) {
  auto lv = field("lv", fb::Type::ListView, empty_type(), {int_field("item")});
  auto make = [](int32_t offset, int32_t size) {
    Body body;
    body.add_empty();
    body.add_values(std::vector<int32_t>{0, offset});
    body.add_values(std::vector<int32_t>{1, size});
    body.add_empty();
    body.add_values(std::vector<int32_t>{1, 2, 3});
    return body;
  };
  Body good = make(1, 2);
  EXPECT_TRUE(decode_batch({lv}, record_batch_message(2, {{2, 0}, {3, 0}}, good), good.buffer()));
  Body bad = make(2, 2);
  auto r = decode_batch({lv}, record_batch_message(2, {{2, 0}, {3, 0}}, bad), bad.buffer());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("list view 1 (offset 2, size 2) lies outside the child of length 3"),
            std::string::npos);
}

// A view's prefix is its data's first 4 bytes and an inline view's bytes past
// its size are zero, in every slot that holds a value; a null slot is not
// looked into beyond its bounds.
TEST(RecordBatch, ViewPrefixesAndInlinePadding) {
  auto v = field("v", fb::Type::Utf8View, empty_type());
  const std::string data = "abcdefghijklmnopq";
  struct Case {
    const char* what;
    size_t at;  // the byte of the views changed
    uint8_t value;
    bool second_null;
    const char* error;
  };
  for (const Case& c : {Case{"as written", 0, 0, false, nullptr},
                        Case{"prefix", 16 + 7, 'X', false, "view 1 has the prefix 0x61626358 but its data starts with "
                                                           "0x61626364"},
                        Case{"padding", 4 + 2, 1, false, "view 0 is inline with size 2 but its padding is not all zero"},
                        Case{"last padding byte", 15, 0x80, false,
                             "view 0 is inline with size 2 but its padding is not all zero"},
                        Case{"prefix of a null slot", 16 + 7, 'X', true, nullptr}}) {
    SCOPED_TRACE(c.what);
    // View 0 holds "hi" inline; view 1 all of the data, out of line.
    std::vector<uint8_t> views(32, 0);
    const int32_t inline_size = 2, size = static_cast<int32_t>(data.size());
    std::memcpy(views.data(), &inline_size, 4);
    std::memcpy(views.data() + 4, "hi", 2);
    std::memcpy(views.data() + 16, &size, 4);
    std::memcpy(views.data() + 20, data.data(), 4);
    if (c.at > 0) views[c.at] = c.value;
    Body body;
    if (c.second_null) {
      body.add_bits({true, false});
    } else {
      body.add_empty();
    }
    body.add(views.data(), views.size());
    body.add(data.data(), data.size());
    BatchOptions options;
    options.variadic_counts = {1};
    auto r = decode_batch({v}, record_batch_message(2, {{2, c.second_null ? 1 : 0}}, body, options), body.buffer());
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), std::string("Ipc error: invalid array for field 'v' (utf8_view): ") + c.error);
    }
  }
}

// The checksums a frame may declare; pyarrow's declare none, another
// library's writer may (the lz4 tool's frames carry that of their content).
enum class Check { None, Content, Blocks };

// One frame of `raw`, declaring the checksums `check` names (zstd has only
// that of its content).
std::vector<uint8_t> frame_of(fb::CompressionType codec, const void* raw, size_t n, Check check = Check::None) {
  std::vector<uint8_t> out;
  if (codec == fb::CompressionType::ZSTD) {
    out.resize(ZSTD_compressBound(n));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, check != Check::None);
    out.resize(ZSTD_compress2(cctx, out.data(), out.size(), raw, n));
    ZSTD_freeCCtx(cctx);
  } else {
    LZ4F_preferences_t prefs{};
    if (check == Check::Content) prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    if (check == Check::Blocks) prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
    out.resize(LZ4F_compressFrameBound(n, &prefs));
    out.resize(LZ4F_compressFrame(out.data(), out.size(), raw, n, &prefs));
  }
  return out;
}

// A buffer of `values` as a compressed batch holds it: the uncompressed
// length, then one frame.
template <class T>
std::vector<uint8_t> compressed_buffer(fb::CompressionType codec, const std::vector<T>& values,
                                       Check check = Check::None) {
  size_t raw = values.size() * sizeof(T);
  std::vector<uint8_t> out(8);
  int64_t declared = static_cast<int64_t>(raw);
  std::memcpy(out.data(), &declared, 8);
  auto frame = frame_of(codec, values.data(), raw, check);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

template <class T>
std::vector<uint8_t> zstd_buffer(const std::vector<T>& values) {
  return compressed_buffer(fb::CompressionType::ZSTD, values);
}

TEST(Compression, ZstdBuffersAndTheirLimits) {
  std::vector<int64_t> values(1000, 42);
  Body body;
  body.add_empty();
  auto compressed = zstd_buffer(values);
  body.add(compressed.data(), compressed.size());
  BatchOptions options = batch_options(fb::MetadataVersion::V5, fb::CompressionType::ZSTD);
  auto message = record_batch_message(1000, {{1000, 0}}, body, options);
  auto batch = decode_batch({int_field("a", 64)}, message, body.buffer());
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(value_at<int64_t>((*batch)->columns[0], 1, 999), 42);

  DecodeOptions small;
  small.max_decompressed_buffer = 7999;
  StreamDecoder limited(small);
  ASSERT_TRUE(limited.decode(span_of(schema_message({int_field("a", 64)})), Buffer()));
  auto refused = limited.decode(span_of(message), body.buffer());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::Memory);

  // The raw marker: -1 means the bytes after the prefix are stored as they are.
  Body raw;
  raw.add_empty();
  std::vector<uint8_t> stored(8 + 16);
  int64_t marker = -1;
  std::memcpy(stored.data(), &marker, 8);
  int64_t two[2] = {7, 8};
  std::memcpy(stored.data() + 8, two, 16);
  raw.add(stored.data(), stored.size());
  auto plain = decode_batch({int_field("a", 64)}, record_batch_message(2, {{2, 0}}, raw, options), raw.buffer());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(value_at<int64_t>((*plain)->columns[0], 1, 1), 8);

  Body prefix_only;
  prefix_only.add_empty();
  prefix_only.add(stored.data(), 5);
  auto short_prefix = decode_batch({int_field("a", 64)}, record_batch_message(0, {{0, 0}}, prefix_only, options),
                                   prefix_only.buffer());
  ASSERT_FALSE(short_prefix);
  EXPECT_EQ(short_prefix.error().text(),
            "Ipc error: buffer 1: a compressed buffer needs an 8-byte length prefix but has 5 bytes");
}

// A batch of `rows` rows of one int32 column without nulls whose data is
// `buffer`, compressed as `options` say.
Result<std::optional<RecordBatch>> int32_batch(const std::vector<uint8_t>& buffer, int64_t rows,
                                               const BatchOptions& options) {
  Body body;
  body.add_empty();
  body.add(buffer.data(), buffer.size());
  return decode_batch({int_field("a", 32)}, record_batch_message(rows, {{rows, 0}}, body, options), body.buffer());
}

// A peer may list one region many times, or list entries no field takes:
// only the entries the fields use are decompressed, a region listed twice
// once, and of a buffer of a fixed size no more than its fields need at
// their lengths, however much more it declares.
TEST(Compression, EntriesCostOnceAndNoMoreThanTheFieldsCanUse) {
  std::vector<int64_t> values(1000, 42);
  auto frame = zstd_buffer(values);
  BatchOptions options = batch_options(fb::MetadataVersion::V5, fb::CompressionType::ZSTD);
  // Column a's data, then that of child b of a struct, which may be longer
  // than the struct: the same frame, which is decompressed as far as the
  // entry that can use most of it needs, whichever comes first.
  for (int64_t rows : {1000, 10}) {
    SCOPED_TRACE(rows);
    Body body;
    body.add_empty();
    body.add(frame.data(), frame.size());
    body.buffers.push_back(body.buffers[0]);
    body.buffers.push_back(body.buffers[0]);
    body.buffers.push_back(body.buffers[1]);
    auto damaged = frame;
    damaged[20] ^= 0xFF;
    body.add(damaged.data(), damaged.size());  // an entry no field takes
    auto batch = decode_batch({int_field("a", 64), field("st", fb::Type::Struct_, empty_type(), {int_field("b", 64)})},
                              record_batch_message(rows, {{rows, 0}, {rows, 0}, {1000, 0}}, body, options),
                              body.buffer());
    ASSERT_TRUE(batch) << batch.error().text();
    const ArrayPtr& a = (*batch)->columns[0];
    const ArrayPtr& b = (*batch)->columns[1]->children[0];
    EXPECT_EQ(value_at<int64_t>(b, 1, 999), 42);
    EXPECT_EQ(a->buffers[1].data(), b->buffers[1].data());
    EXPECT_EQ(b->buffers[1].size(), 8000);
  }
  // Regions that overlap without being the same: a frame behind skippable
  // frames could be decompressed once for each.
  for (int64_t shorter : {1, 8}) {
    Body body;
    body.add_empty();
    body.add(frame.data(), frame.size());
    body.buffers.push_back(body.buffers[0]);
    body.buffers.push_back(fb::Buffer(body.buffers[1].offset() + (shorter == 8 ? 8 : 0),
                                      body.buffers[1].length() - shorter));
    auto batch = decode_batch({int_field("a", 64), int_field("b", 64)},
                              record_batch_message(1000, {{1000, 0}, {1000, 0}}, body, options), body.buffer());
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().text(), "Ipc error: compressed buffers 1 and 3 overlap in the message body");
  }
  // The int32 values in the data buffer of a column of 10 rows, which needs
  // 40 bytes, or of none, which uses none of them.
  for (int64_t rows : {10, 0}) {
    for (int64_t n : {10, 32, 34, 1 << 20}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(n) + " values");
      auto batch = int32_batch(zstd_buffer(std::vector<int32_t>(static_cast<size_t>(n), 7)), rows, options);
      ASSERT_TRUE(batch) << batch.error().text();
      const Buffer& values = (*batch)->columns[0]->buffers[1];
      EXPECT_EQ(values.size(), rows * 4);
      EXPECT_NE(values.data(), nullptr);
      if (rows > 0) EXPECT_EQ(value_at<int32_t>((*batch)->columns[0], 1, 9), 7);
    }
  }
  // The data of strings is bounded by its offsets, not by the row count.
  Body strings;
  strings.add_empty();
  auto offsets = zstd_buffer(std::vector<int32_t>{0, 5000, 10000});
  auto bytes = zstd_buffer(std::vector<uint8_t>(10000, 'x'));
  strings.add(offsets.data(), offsets.size());
  strings.add(bytes.data(), bytes.size());
  auto batch = decode_batch({utf8_field("s")}, record_batch_message(2, {{2, 0}}, strings, options), strings.buffer());
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ((*batch)->columns[0]->buffers[2].size(), 10000);
}

// A frame cut short yields its first bytes whatever it holds after them:
// within its first block, at a block's end (zstd's blocks hold 128 KiB) and
// just past it, near its end; a frame that ends before the bytes the rows
// use is an error.
TEST(Compression, FramesLongerThanTheirRowsNeedYieldTheirFirstBytes) {
  const int64_t n = 300000;  // 1.2 MB of int32 values: several zstd blocks
  std::vector<int32_t> values(n);
  for (int64_t i = 0; i < n; ++i) values[i] = static_cast<int32_t>(i * 7919 % 100003);
  for (auto [codec, check] : {std::pair{fb::CompressionType::ZSTD, Check::None},
                              {fb::CompressionType::ZSTD, Check::Content},
                              {fb::CompressionType::LZ4_FRAME, Check::None},
                              {fb::CompressionType::LZ4_FRAME, Check::Content}}) {
    const auto frame = compressed_buffer(codec, values, check);
    BatchOptions options = batch_options(fb::MetadataVersion::V5, codec);
    for (int64_t rows : {int64_t{1}, int64_t{32767}, int64_t{32768}, int64_t{32769}, n - 1, n}) {
      SCOPED_TRACE(std::string(codec == fb::CompressionType::ZSTD ? "ZSTD, " : "LZ4, ") +
                   (check == Check::None ? "" : "with a checksum, ") + std::to_string(rows));
      auto batch = int32_batch(frame, rows, options);
      ASSERT_TRUE(batch) << batch.error().text();
      const Buffer& data = (*batch)->columns[0]->buffers[1];
      ASSERT_EQ(data.size(), rows * 4);
      EXPECT_EQ(std::memcmp(data.data(), values.data(), static_cast<size_t>(rows * 4)), 0);
    }
    // The frame holds n values but declares more: the rows that reach past
    // what it holds find it short.
    auto longer = frame;
    const int64_t declared = n * 4 + 8;
    std::memcpy(longer.data(), &declared, 8);
    auto whole = int32_batch(longer, n, options);
    ASSERT_TRUE(whole) << whole.error().text();
    auto past = int32_batch(longer, n + 1, options);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text(), "Ipc error: buffer 1: expected " + std::to_string(declared) +
                                       " bytes after decompression but found " + std::to_string(n * 4));
  }
}

// A frame that declares a checksum is read to its end, however few of its
// bytes the rows use, so that a byte it says is corrupt is never a value:
// 4 int64 rows whose data buffer holds 8, one byte flipped in the frame,
// inside the rows' bytes or past them. A frame without a checksum is read as
// far as the rows reach, as is a frame that starts past them.
TEST(Compression, FramesThatDeclareAChecksumAreCheckedToTheirEnd) {
  // Bytes that no codec shortens, so that each is found as such in the frame.
  std::vector<uint8_t> raw(64);
  uint32_t x = 12345;
  for (uint8_t& b : raw) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  constexpr fb::CompressionType kZstd = fb::CompressionType::ZSTD, kLz4 = fb::CompressionType::LZ4_FRAME;
  struct Case {
    fb::CompressionType codec;
    Check check;
    size_t flipped;  // the byte of the content changed; 64 for none
    size_t split;    // the content's bytes in a first frame without a checksum, 0 for one frame
    const char* error;
    int64_t declared = 64;  // the buffer's uncompressed length
  };
  const char* zstd_says = "zstd decompression failed: Restored data doesn't match checksum";
  const char* lz4_says = "lz4 decompression failed: ERROR_contentChecksum_invalid";
  const char* lz4_block_says = "lz4 decompression failed: ERROR_blockChecksum_invalid";
  for (const Case& c : {Case{kZstd, Check::Content, 64, 0, nullptr}, Case{kZstd, Check::Content, 0, 0, zstd_says},
                        Case{kZstd, Check::Content, 40, 0, zstd_says}, Case{kZstd, Check::None, 40, 0, nullptr},
                        Case{kZstd, Check::Content, 40, 16, zstd_says}, Case{kZstd, Check::Content, 56, 48, nullptr},
                        Case{kLz4, Check::Content, 64, 0, nullptr}, Case{kLz4, Check::Content, 0, 0, lz4_says},
                        Case{kLz4, Check::Content, 40, 0, lz4_says}, Case{kLz4, Check::Blocks, 40, 0, lz4_block_says},
                        Case{kLz4, Check::None, 40, 0, nullptr}, Case{kLz4, Check::Content, 40, 16, lz4_says},
                        Case{kLz4, Check::Content, 56, 48, nullptr},
                        // Read to its end, a frame shows it holds more than the buffer declares.
                        Case{kZstd, Check::Content, 64, 0, "expected 40 bytes after decompression but found 64", 40},
                        Case{kLz4, Check::Content, 64, 0, "expected 40 bytes after decompression but found 64", 40},
                        Case{kZstd, Check::None, 64, 0, nullptr, 40}}) {
    SCOPED_TRACE(std::string(c.codec == kZstd ? "ZSTD" : "LZ4") + ", check " + std::to_string(int(c.check)) +
                 ", byte " + std::to_string(c.flipped) + ", split at " + std::to_string(c.split) + ", declared " +
                 std::to_string(c.declared));
    std::vector<uint8_t> buffer(8);
    std::memcpy(buffer.data(), &c.declared, 8);
    size_t flip_at = 0;
    for (auto [from, to, check] : {std::tuple{size_t{0}, c.split, Check::None}, {c.split, size_t{64}, c.check}}) {
      if (from == to) continue;
      auto frame = frame_of(c.codec, raw.data() + from, to - from, check);
      auto found = std::search(frame.begin(), frame.end(), raw.begin() + from, raw.begin() + to);
      ASSERT_NE(found, frame.end()) << "the content is not stored as it is";
      if (c.flipped >= from && c.flipped < to) flip_at = buffer.size() + (found - frame.begin()) + (c.flipped - from);
      buffer.insert(buffer.end(), frame.begin(), frame.end());
    }
    if (c.flipped < 64) buffer[flip_at] ^= 0x40;
    Body body;
    body.add_empty();
    body.add(buffer.data(), buffer.size());
    BatchOptions options = batch_options(fb::MetadataVersion::V5, c.codec);
    auto batch = decode_batch({int_field("a", 64)}, record_batch_message(4, {{4, 0}}, body, options), body.buffer());
    if (c.error) {
      EXPECT_EQ(batch ? "read" : batch.error().text(), std::string("Ipc error: buffer 1: ") + c.error);
    } else {
      ASSERT_TRUE(batch) << batch.error().text();
      const Buffer& data = (*batch)->columns[0]->buffers[1];
      ASSERT_EQ(data.size(), 32);
      EXPECT_EQ(std::memcmp(data.data(), raw.data(), 32), 0);
    }
  }
}

// A zstd frame that declares a checksum is read past the rows' bytes for it
// only where the decoder holds no more than 8 MiB for its window (the window,
// or the content where the frame declares less); one that needs more is read
// as far as the rows need, which takes no window, unchecked: a wrong
// checksum shows only where the frame is checked, and no window is refused.
TEST(Compression, ChecksummedZstdFramesAreCheckedWithinASmallWindow) {
  std::vector<int32_t> values(2000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i * 3);
  const char* wrong = "Ipc error: buffer 1: zstd decompression failed: Restored data doesn't match checksum";
  struct Case {
    int window_log;
    bool content_size;  // declares its 8,000 bytes
    bool checked;
  };
  for (const Case& c : {Case{20, false, true}, Case{23, false, true}, Case{24, false, false},
                        Case{31, false, false}, Case{31, true, true}}) {
    for (bool damaged : {false, true}) {
      SCOPED_TRACE(std::to_string(c.window_log) + (c.content_size ? ", its content size declared" : "") +
                   (damaged ? ", its checksum wrong" : ""));
      auto buffer = compressed_buffer(fb::CompressionType::ZSTD, values, Check::Content);
      // The header, rewritten: no single segment, a window of 2^window_log
      // bytes, a checksum, and the content size or none.
      ZSTD_frameHeader header;
      ASSERT_EQ(ZSTD_getFrameHeader(&header, buffer.data() + 8, buffer.size() - 8), 0u);
      std::vector<uint8_t> out(buffer.begin(), buffer.begin() + 12);
      out.push_back(c.content_size ? 0x84 : 0x04);
      out.push_back(static_cast<uint8_t>((c.window_log - 10) << 3));
      if (c.content_size) {
        const uint32_t size = 8000;
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4);
      }
      out.insert(out.end(), buffer.begin() + 8 + header.headerSize, buffer.end());
      if (damaged) out.back() ^= 0x01;
      auto batch = int32_batch(out, 100, batch_options(fb::MetadataVersion::V5, fb::CompressionType::ZSTD));
      if (damaged && c.checked) {
        EXPECT_EQ(batch ? "read" : batch.error().text(), wrong);
      } else {
        ASSERT_TRUE(batch) << batch.error().text();
        EXPECT_EQ(value_at<int32_t>((*batch)->columns[0], 1, 10), 30);
      }
    }
  }
}

// A frame that declares a checksum is read past its rows for it only as far
// as the message's budget goes: what its buffers may decode past their rows
// (each its declared length beyond them), in message order, within 4 bytes a
// byte of the body or 4 MiB. Beyond the budget a frame is read as far as its
// rows need, unchecked. Frames of zeros whose checksum is wrong: one refused
// is one checked.
TEST(Compression, FramesAreCheckedPastTheirRowsWithinTheMessagesBudget) {
  constexpr int64_t kFloor = int64_t{4} << 20;
  struct Case {
    std::vector<int64_t> past;  // each column's bytes past its 4 rows
    int64_t padding;            // bytes of the body that no field takes
    std::vector<bool> checked;
  };
  const std::vector<Case> cases = {
      {{kFloor}, 0, {true}},
      {{kFloor + 1}, 0, {false}},
      {{kFloor / 2, kFloor / 2}, 0, {true, true}},
      {{kFloor / 2 + 1, kFloor / 2}, 0, {true, false}},
      {{kFloor + 1, 64}, 0, {false, true}},
      {{3 * kFloor}, kFloor, {true}},
  };
  for (auto codec : {fb::CompressionType::ZSTD, fb::CompressionType::LZ4_FRAME}) {
    for (const Case& c : cases) {
      for (size_t wrong = 0; wrong < c.past.size(); ++wrong) {
        std::string trace = codec == fb::CompressionType::ZSTD ? "ZSTD" : "LZ4";
        for (int64_t p : c.past) trace += ", " + std::to_string(p);
        SCOPED_TRACE(trace + ", padding " + std::to_string(c.padding) + ", wrong checksum in column " +
                     std::to_string(wrong));
        Body body;
        std::vector<FieldFn> fields;
        std::vector<fb::FieldNode> nodes;
        for (size_t i = 0; i < c.past.size(); ++i) {
          auto buffer = compressed_buffer(codec, std::vector<uint8_t>(static_cast<size_t>(32 + c.past[i])),
                                          Check::Content);
          if (i == wrong) buffer.back() ^= 0x01;
          body.add_empty();
          body.add(buffer.data(), buffer.size());
          fields.push_back(int_field("c" + std::to_string(i), 64));
          nodes.emplace_back(4, 0);
        }
        if (c.padding > 0) body.add(std::vector<uint8_t>(static_cast<size_t>(c.padding), 1).data(), c.padding);
        BatchOptions options = batch_options(fb::MetadataVersion::V5, codec);
        auto batch = decode_batch(fields, record_batch_message(4, nodes, body, options), body.buffer());
        if (c.checked[wrong]) {
          ASSERT_FALSE(batch);
          EXPECT_NE(batch.error().text().find("buffer " + std::to_string(2 * wrong + 1) + ": "), std::string::npos)
              << batch.error().text();
          EXPECT_NE(batch.error().text().find("hecksum"), std::string::npos) << batch.error().text();
        } else {
          ASSERT_TRUE(batch) << batch.error().text();
          EXPECT_EQ(value_at<int64_t>((*batch)->columns[wrong], 1, 3), 0);
        }
      }
    }
  }
}

// A frame that declares a checksum and ends before it is refused, wherever it
// is cut: inside the rows' bytes, where they end (an uncompressed block hands
// out its bytes before its checksum) or past them, as a frame read to its end
// would be. Of bytes no codec shortens, stored as they are, and of bytes that
// compress; as one frame the whole reads.
TEST(Compression, ChecksummedFramesCutAnywhereAreRefused) {
  std::vector<uint8_t> noise(64), pattern(64);
  uint32_t x = 12345;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>("abcdefgh"[i % 8]);
  constexpr fb::CompressionType kZstd = fb::CompressionType::ZSTD, kLz4 = fb::CompressionType::LZ4_FRAME;
  for (auto [codec, check] : {std::pair{kZstd, Check::Content}, {kLz4, Check::Content}, {kLz4, Check::Blocks}}) {
    for (const auto* raw : {&noise, &pattern}) {
      for (int64_t declared : {int64_t{64}, int64_t{1} << 40}) {
        std::vector<uint8_t> buffer(8);
        std::memcpy(buffer.data(), &declared, 8);
        const auto frame = frame_of(codec, raw->data(), raw->size(), check);
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        // Past the budget only a frame that ends where the rows' bytes do is
        // seen to end short: those are the cuts to try there.
        size_t rows_end = 0;
        if (raw == &noise) {
          rows_end = 8 + (std::search(frame.begin(), frame.end(), raw->begin(), raw->end()) - frame.begin()) + 32;
        }
        for (size_t cut = 8; cut <= buffer.size(); ++cut) {
          if (declared > 64 && cut != rows_end && cut != buffer.size()) continue;
          SCOPED_TRACE(std::string(codec == kZstd ? "ZSTD" : "LZ4") + ", check " + std::to_string(int(check)) +
                       (raw == &noise ? ", stored" : ", compressed") + ", declared " + std::to_string(declared) +
                       ", cut at " + std::to_string(cut) + " of " + std::to_string(buffer.size()));
          std::vector<uint8_t> cut_buffer(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(cut));
          Body body;
          body.add_empty();
          body.add(cut_buffer.data(), cut_buffer.size());
          BatchOptions options = batch_options(fb::MetadataVersion::V5, codec);
          auto batch = decode_batch({int_field("a", 64)}, record_batch_message(4, {{4, 0}}, body, options), body.buffer());
          if (cut == buffer.size()) {
            ASSERT_TRUE(batch) << batch.error().text();
            EXPECT_EQ(std::memcmp((*batch)->columns[0]->buffers[1].data(), raw->data(), 32), 0);
          } else {
            EXPECT_FALSE(batch) << "read";
          }
        }
      }
    }
  }
}

TEST(Compression, LargeMessagesDecompressOnSeveralThreads) {
  // Helper threads join in by the size of what comes out: incompressible
  // values, and values that compress to a few KiB.
  const int64_t n = 100000;
  for (bool compressible : {false, true}) {
    SCOPED_TRACE(compressible ? "compressible" : "incompressible");
    std::vector<int64_t> a(n), b(n);
    uint64_t x = 88172645463325252ull;
    for (int64_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      a[i] = compressible ? i : static_cast<int64_t>(x);
      b[i] = compressible ? i % 1000 : static_cast<int64_t>(x * 31);
    }
    auto ca = zstd_buffer(a), cb = zstd_buffer(b);
    ASSERT_EQ(ca.size() + cb.size() < size_t{1} << 20, compressible);
    BatchOptions options = batch_options(fb::MetadataVersion::V5, fb::CompressionType::ZSTD);
    std::vector<FieldFn> fields = {int_field("a", 64), int_field("b", 64)};
    for (int threads : {1, 3}) {
      DecodeOptions decode_options;
      decode_options.decompression_threads = threads;
      StreamDecoder decoder(decode_options);
      ASSERT_TRUE(decoder.decode(span_of(schema_message(fields)), Buffer()));
      for (int round = 0; round < 3; ++round) {
        Body body;
        body.add_empty();
        body.add(ca.data(), ca.size());
        body.add_empty();
        body.add(cb.data(), cb.size());
        if (round == 2) body.bytes[body.buffers[3].offset() + 20] ^= 0xFF;  // damage b's frame
        auto batch = decoder.decode(span_of(record_batch_message(n, {{n, 0}, {n, 0}}, body, options)), body.buffer());
        if (round == 2) {
          ASSERT_FALSE(batch);
          EXPECT_NE(batch.error().message().find("buffer 3: zstd decompression failed"), std::string::npos)
              << batch.error().message();
          continue;
        }
        ASSERT_TRUE(batch) << batch.error().text();
        EXPECT_EQ(value_at<int64_t>((*batch)->columns[0], 1, n - 1), a[n - 1]);
        EXPECT_EQ(value_at<int64_t>((*batch)->columns[1], 1, 12345), b[12345]);
      }
    }
  }
}

TEST(Compression, OffsetsCheckedWhereDecompressedFailAsUncompressed) {
  // Offsets of 8004 bytes: enough to be checked where they are decompressed.
  const int64_t n = 2000;
  std::vector<int32_t> offsets(n + 1);
  for (int64_t i = 0; i <= n; ++i) offsets[i] = static_cast<int32_t>(3 * i);
  std::vector<uint8_t> data(3 * n, 'x');
  struct Case {
    int64_t at;  // the offset changed, -1 for none
    int32_t value;
    const char* error;
  };
  for (const Case& c : {Case{-1, 0, nullptr}, Case{1500, 1, "offset 1500 (1) is below the one before it (4497)"},
                        Case{n, 6001, "the last offset 6001 is past the end of the data (6000)"}}) {
    std::vector<int32_t> changed = offsets;
    if (c.at >= 0) changed[c.at] = c.value;
    for (bool compressed : {false, true}) {
      Body body;
      body.add_empty();
      if (compressed) {
        auto o = zstd_buffer(changed), d = zstd_buffer(data);
        body.add(o.data(), o.size());
        body.add(d.data(), d.size());
      } else {
        body.add_values(changed);
        body.add_values(data);
      }
      BatchOptions options = compressed ? batch_options(fb::MetadataVersion::V5, fb::CompressionType::ZSTD)
                                        : batch_options();
      auto batch = decode_batch({utf8_field("s")}, record_batch_message(n, {{n, 0}}, body, options), body.buffer());
      if (!c.error) {
        ASSERT_TRUE(batch) << batch.error().text();
        EXPECT_EQ(value_at<int32_t>((*batch)->columns[0], 1, n), 3 * n);
      } else {
        ASSERT_FALSE(batch) << c.error;
        EXPECT_NE(batch.error().message().find(c.error), std::string::npos) << batch.error().message();
      }
    }
  }
}

// Large zstd messages of two incompressible int64 columns, each with its own
// values, so that a batch decoded from the wrong message or from a reused
// block shows.
struct LargeMessages {
  static constexpr int64_t n = 100000;
  std::vector<FieldFn> fields = {int_field("a", 64), int_field("b", 64)};
  std::vector<std::vector<int64_t>> a, b;
  std::vector<std::vector<uint8_t>> headers;
  std::vector<Buffer> bodies;

  // Message `i` has a damaged frame in column b when `damaged` holds it.
  explicit LargeMessages(int count, std::vector<int> damaged = {}) {
    uint64_t x = 88172645463325252ull;
    for (int m = 0; m < count; ++m) {
      a.emplace_back(n);
      b.emplace_back(n);
      for (int64_t i = 0; i < n; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        a[m][i] = static_cast<int64_t>(x);
        b[m][i] = static_cast<int64_t>(x * 31);
      }
      Body body;
      body.add_empty();
      auto ca = zstd_buffer(a[m]);
      body.add(ca.data(), ca.size());
      body.add_empty();
      auto cb = zstd_buffer(b[m]);
      body.add(cb.data(), cb.size());
      if (std::find(damaged.begin(), damaged.end(), m) != damaged.end()) {
        body.bytes[body.buffers[3].offset() + 20] ^= 0xFF;
      }
      BatchOptions options = batch_options(fb::MetadataVersion::V5, fb::CompressionType::ZSTD);
      headers.push_back(record_batch_message(n, {{n, 0}, {n, 0}}, body, options));
      bodies.push_back(body.buffer());
    }
  }
  std::span<const uint8_t> header(int m) const { return span_of(headers[m]); }

  // Whether `batch` holds exactly the values of message `m`.
  bool holds(const RecordBatch& batch, int m) const {
    auto same = [](const ArrayPtr& column, const std::vector<int64_t>& values) {
      return column->buffers[1].size() == n * 8 && std::memcmp(column->buffers[1].data(), values.data(), n * 8) == 0;
    };
    return batch.length == n && same(batch.columns[0], a[m]) && same(batch.columns[1], b[m]);
  }
};

TEST(Compression, MessagesAnnouncedAheadDecodeAsWithout) {
  LargeMessages messages(4, {2});
  DecodeOptions options;
  options.decompression_threads = 3;
  std::optional<RecordBatch> kept;
  {
    StreamDecoder decoder(options);
    ASSERT_TRUE(decoder.decode(span_of(schema_message(messages.fields)), Buffer()));
    // In order, each announced before the one before it is decoded.
    decoder.prepare(messages.header(0), messages.bodies[0]);
    decoder.prepare(messages.header(1), messages.bodies[1]);
    auto first = decoder.decode(messages.header(0), messages.bodies[0]);
    ASSERT_TRUE(first && *first) << first.error().text();
    EXPECT_TRUE(messages.holds(**first, 0));
    decoder.prepare(messages.header(2), messages.bodies[2]);
    auto second = decoder.decode(messages.header(1), messages.bodies[1]);
    ASSERT_TRUE(second && *second) << second.error().text();
    EXPECT_TRUE(messages.holds(**second, 1));
    // A failure found ahead is reported by decode, in its turn.
    auto damaged = decoder.decode(messages.header(2), messages.bodies[2]);
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().message().find("buffer 3: zstd decompression failed"), std::string::npos);

    // A message decoded without being announced, while another one is ahead;
    // then a block of a released batch is reused for the next message.
    decoder.prepare(messages.header(3), messages.bodies[3]);
    auto unannounced = decoder.decode(messages.header(0), messages.bodies[0]);
    ASSERT_TRUE(unannounced && *unannounced);
    EXPECT_TRUE(messages.holds(**unannounced, 0));
    first.value().reset();
    unannounced.value().reset();
    auto last = decoder.decode(messages.header(3), messages.bodies[3]);
    ASSERT_TRUE(last && *last);
    EXPECT_TRUE(messages.holds(**last, 3));
    kept = std::move(*last);

    // A third announcement drops the oldest; decoding a later message skips
    // those announced before it.
    decoder.prepare(messages.header(0), messages.bodies[0]);
    decoder.prepare(messages.header(1), messages.bodies[1]);
    decoder.prepare(messages.header(3), messages.bodies[3]);
    auto skipping = decoder.decode(messages.header(3), messages.bodies[3]);
    ASSERT_TRUE(skipping && *skipping);
    EXPECT_TRUE(messages.holds(**skipping, 3));
    auto after = decoder.decode(messages.header(1), messages.bodies[1]);
    ASSERT_TRUE(after && *after);
    EXPECT_TRUE(messages.holds(**after, 1));

    // Announcements that are never decoded, and one with a body that cannot
    // hold it, are dropped with the decoder.
    decoder.prepare(messages.header(1), messages.bodies[1]);
    decoder.prepare(messages.header(0), Buffer());
  }
  EXPECT_TRUE(messages.holds(*kept, 3));  // batches outlive their decoder
}

// What the thread that decodes a read ahead sees between the blocks of its
// frames, while a test watches: at the first block it tells the test and
// waits until its read is dropped; then it counts the blocks it is asked to
// go on to.
struct BlockWatch {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<int> after_drop{0};

  static BlockWatch* current;
  static void between_blocks(const std::atomic<bool>& dropped) {
    BlockWatch& w = *current;
    {
      std::lock_guard<std::mutex> lock(w.mu);
      if (w.started) {
        if (dropped.load()) ++w.after_drop;
        return;
      }
      w.started = true;
    }
    w.cv.notify_all();
    // A bound of a hang: the test drops the read as soon as it is told.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!dropped.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ++w.after_drop;
  }
};
BlockWatch* BlockWatch::current = nullptr;

// A read that is dropped while a helper decodes the message it announced
// stops that work at the next block, not at the frame's end: two columns of
// 512 KiB of rows, each of a zstd frame of 1 MiB (8 blocks), read ahead.
TEST(Compression, ADroppedReadAheadStopsAtTheNextBlock) {
  std::vector<int64_t> values(1 << 17);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * 7919 % 100003);
  const auto frame = zstd_buffer(values);
  Body body;
  for (int i = 0; i < 2; ++i) {
    body.add_empty();
    body.add(frame.data(), frame.size());
  }
  const int64_t rows = 1 << 16;
  std::vector<FieldFn> fields = {int_field("a", 64), int_field("b", 64)};
  auto message = record_batch_message(rows, {{rows, 0}, {rows, 0}}, body,
                                      batch_options(fb::MetadataVersion::V5, fb::CompressionType::ZSTD));
  BlockWatch watch;
  BlockWatch::current = &watch;
  detail::set_between_blocks(&BlockWatch::between_blocks);
  {
    DecodeOptions options;
    options.decompression_threads = 2;
    StreamDecoder decoder(options);
    ASSERT_TRUE(decoder.decode(span_of(schema_message(fields)), Buffer()));
    decoder.prepare(span_of(message), body.buffer());
    std::unique_lock<std::mutex> lock(watch.mu);
    EXPECT_TRUE(watch.cv.wait_for(lock, std::chrono::seconds(120), [&] { return watch.started; }));
  }
  detail::set_between_blocks(nullptr);
  EXPECT_EQ(watch.after_drop.load(), 1);
}

TEST(Readers, LargeCompressedMessagesReadAheadInOrder) {
  LargeMessages messages(4, {1});
  std::vector<IpcMessage> list;
  list.push_back({*Buffer::copy_of(schema_message(messages.fields)), Buffer()});
  for (int m = 0; m < 4; ++m) list.push_back({*Buffer::copy_of(messages.headers[m]), messages.bodies[m]});
  DecodeOptions options;
  options.decompression_threads = 2;
  auto reader = open_message_reader(std::move(list), options);
  ASSERT_TRUE(reader) << reader.error().text();
  for (int m = 0; m < 4; ++m) {
    auto next = (*reader)->next();
    if (m == 1) {
      ASSERT_FALSE(next);
      EXPECT_NE(next.error().message().find("zstd decompression failed"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(next && *next) << m;
    EXPECT_TRUE(messages.holds(**next, m)) << m;
  }
  auto end = (*reader)->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// A field of strings encoded by dictionary 3, with int8 indices.
FieldFn dictionary_field(std::string name) {
  return field(std::move(name), fb::Type::Utf8, empty_type(), {}, true, DictSpec{3, 8, true, false});
}

struct DictionaryStream {
  StreamDecoder decoder;

  explicit DictionaryStream(const std::vector<FieldFn>& fields = {dictionary_field("d")}) {
    EXPECT_TRUE(decoder.decode(span_of(schema_message(fields)), Buffer()));
  }

  Status dictionary(const std::vector<std::optional<std::string>>& values, bool delta) {
    Body body;
    std::vector<bool> valid;
    std::vector<int32_t> offsets{0};
    std::string data;
    for (const auto& v : values) {
      valid.push_back(v.has_value());
      if (v) data += *v;
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
    int64_t nulls = static_cast<int64_t>(std::count(valid.begin(), valid.end(), false));
    body.add_bits(valid);
    body.add_values(offsets);
    body.add(data.data(), data.size());
    int64_t n = static_cast<int64_t>(values.size());
    auto r = decoder.decode(span_of(dictionary_message(3, delta, n, {{n, nulls}}, body)), body.buffer());
    if (!r) return fail(r.error());
    return {};
  }

  Result<std::optional<RecordBatch>> batch(const std::vector<int8_t>& indices) {
    Body body;
    body.add_empty();
    body.add_values(indices);
    int64_t n = static_cast<int64_t>(indices.size());
    return decoder.decode(span_of(record_batch_message(n, {{n, 0}}, body)), body.buffer());
  }
};

std::vector<std::string> strings_of(const ArrayPtr& a) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < a->length; ++i) {
    bool valid = a->null_count == 0 || ((a->buffers[0].data()[i / 8] >> (i % 8)) & 1);
    int32_t begin = value_at<int32_t>(a, 1, i), end = value_at<int32_t>(a, 1, i + 1);
    out.push_back(valid ? std::string(reinterpret_cast<const char*>(a->buffers[2].data()) + begin,
                                      static_cast<size_t>(end - begin))
                        : "<null>");
  }
  return out;
}

TEST(Dictionaries, DeltasAndReplacementsKeepEarlierBatchesIntact) {
  DictionaryStream s;
  auto none = s.batch({0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Ipc error: field 'd': no dictionary with id 3 was received before this batch");
  auto early_delta = s.dictionary({"x"}, true);
  ASSERT_FALSE(early_delta);
  EXPECT_EQ(early_delta.error().text(), "Ipc error: delta for dictionary 3 before its first batch");

  ASSERT_TRUE(s.dictionary({"a", std::nullopt}, false));
  auto first = s.batch({0, 1});
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(s.dictionary({"bb", "c"}, true));
  auto second = s.batch({3, 2, 0});
  ASSERT_TRUE(second && *second) << second.error().text();
  ASSERT_TRUE(s.dictionary({"z"}, false));
  auto third = s.batch({0});
  ASSERT_TRUE(third && *third);

  EXPECT_EQ(strings_of((*first)->columns[0]->dictionary), (std::vector<std::string>{"a", "<null>"}));
  EXPECT_EQ(strings_of((*second)->columns[0]->dictionary), (std::vector<std::string>{"a", "<null>", "bb", "c"}));
  EXPECT_EQ(strings_of((*third)->columns[0]->dictionary), (std::vector<std::string>{"z"}));

  auto out_of_range = s.batch({0, 1});
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().text(),
            "Ipc error: invalid array for field 'd' (utf8): dictionary index 1 at slot 1 is outside the dictionary "
            "of 1 values");
}

// The value kinds a dictionary may grow by: each value is a number, held as
// the kind holds it (bool: its lowest bit; strings: its decimal digits).
enum class DeltaKind { Int32, Bool, Utf8, LargeUtf8 };

// The body of a dictionary batch of `values`, laid out as a peer may: the
// bitmap's padding bits set, garbage under the null slots, and string offsets
// that start past some bytes that belong to no value.
Body values_body(DeltaKind kind, const std::vector<std::optional<int64_t>>& values) {
  Body body;
  const size_t n = values.size();
  std::vector<uint8_t> valid((n + 7) / 8, 0xFF);
  for (size_t i = 0; i < n; ++i) {
    if (!values[i]) valid[i / 8] = static_cast<uint8_t>(valid[i / 8] & ~(1u << (i % 8)));
  }
  body.add(valid.data(), valid.size());
  switch (kind) {
    case DeltaKind::Int32: {
      std::vector<int32_t> v;
      for (const auto& x : values) v.push_back(x ? static_cast<int32_t>(*x) : 0x77777777);
      body.add_values(v);
      break;
    }
    case DeltaKind::Bool: {
      std::vector<uint8_t> bits((n + 7) / 8, 0xFF);
      for (size_t i = 0; i < n; ++i) {
        if (values[i] && !(*values[i] & 1)) bits[i / 8] = static_cast<uint8_t>(bits[i / 8] & ~(1u << (i % 8)));
      }
      body.add(bits.data(), bits.size());
      break;
    }
    case DeltaKind::Utf8:
    case DeltaKind::LargeUtf8: {
      std::string data = "junk";
      std::vector<int64_t> offsets{static_cast<int64_t>(data.size())};
      for (const auto& x : values) {
        if (x) data += std::to_string(*x);
        offsets.push_back(static_cast<int64_t>(data.size()));
      }
      if (kind == DeltaKind::Utf8) body.add_values(std::vector<int32_t>(offsets.begin(), offsets.end()));
      else body.add_values(offsets);
      body.add(data.data(), data.size());
      break;
    }
  }
  return body;
}

std::vector<std::optional<int64_t>> values_of(DeltaKind kind, const ArrayPtr& a) {
  std::vector<std::optional<int64_t>> out;
  for (int64_t i = 0; i < a->length; ++i) {
    if (a->null_count != 0 && !((a->buffers[0].data()[i / 8] >> (i % 8)) & 1)) {
      out.emplace_back();
      continue;
    }
    switch (kind) {
      case DeltaKind::Int32: out.emplace_back(value_at<int32_t>(a, 1, i)); break;
      case DeltaKind::Bool: out.emplace_back((a->buffers[1].data()[i / 8] >> (i % 8)) & 1); break;
      case DeltaKind::Utf8:
      case DeltaKind::LargeUtf8: {
        bool large = kind == DeltaKind::LargeUtf8;
        int64_t begin = large ? value_at<int64_t>(a, 1, i) : value_at<int32_t>(a, 1, i);
        int64_t end = large ? value_at<int64_t>(a, 1, i + 1) : value_at<int32_t>(a, 1, i + 1);
        out.emplace_back(std::stoll(std::string(reinterpret_cast<const char*>(a->buffers[2].data()) + begin,
                                                static_cast<size_t>(end - begin))));
        break;
      }
    }
  }
  return out;
}

// Dictionaries grown by many deltas, of lengths that end anywhere in a byte
// of their bitmaps, without nulls at first and with them later, replaced and
// grown again: every batch reads the dictionary as it was when the batch came,
// after all the deltas that followed it.
TEST(Dictionaries, EachBatchKeepsItsDictionaryWhileLaterDeltasGrowIt) {
  struct Kind {
    const char* name;
    DeltaKind kind;
    fb::Type type;
    TypeFn type_fn;
  } kinds[] = {
      {"int32", DeltaKind::Int32, fb::Type::Int, int_type(32, true)},
      {"bool", DeltaKind::Bool, fb::Type::Bool, empty_type()},
      {"utf8", DeltaKind::Utf8, fb::Type::Utf8, empty_type()},
      {"large_utf8", DeltaKind::LargeUtf8, fb::Type::LargeUtf8, empty_type()},
  };
  struct Step {
    bool delta;
    int count;
    bool nulls;  // every third value (by number) is null
  } steps[] = {
      {false, 3, false}, {true, 1, false}, {true, 7, false}, {true, 0, false}, {true, 9, true},
      {true, 16, false}, {true, 5, true},  {true, 64, true}, {true, 3, false}, {false, 2, true},
      {true, 6, false},  {true, 1, true},  {false, 0, false}, {true, 4, false}, {true, 13, false},
  };
  auto check = [](DeltaKind kind, const RecordBatch& batch, const std::vector<std::optional<int64_t>>& want) {
    const ArrayPtr& dict = batch.columns[0]->dictionary;
    EXPECT_EQ(values_of(kind, dict), want);
    EXPECT_EQ(dict->null_count, std::count(want.begin(), want.end(), std::nullopt));
  };
  // Batches held to the end, and batches dropped as soon as they are read
  // (the dictionaries they held are then gone when the next delta comes).
  for (bool hold : {true, false}) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(::testing::Message() << k.name << (hold ? ", batches held" : ", batches dropped"));
      StreamDecoder decoder;
      ASSERT_TRUE(decoder.decode(
          span_of(schema_message({field("d", k.type, k.type_fn, {}, true, DictSpec{3, 16, true, false})})),
          Buffer()));
      std::vector<std::optional<int64_t>> dictionary;
      std::vector<std::pair<RecordBatch, std::vector<std::optional<int64_t>>>> batches;
      int64_t number = 0;
      for (const Step& step : steps) {
        std::vector<std::optional<int64_t>> values;
        for (int i = 0; i < step.count; ++i, ++number) {
          if (step.nulls && number % 3 == 0) values.emplace_back();
          else values.emplace_back(k.kind == DeltaKind::Bool ? number & 1 : number);
        }
        Body body = values_body(k.kind, values);
        int64_t n = step.count;
        int64_t nulls = std::count(values.begin(), values.end(), std::nullopt);
        auto d = decoder.decode(span_of(dictionary_message(3, step.delta, n, {{n, nulls}}, body)), body.buffer());
        ASSERT_TRUE(d) << d.error().text();
        if (!step.delta) dictionary.clear();
        dictionary.insert(dictionary.end(), values.begin(), values.end());

        // A batch that uses every value of the dictionary.
        Body indices;
        indices.add_empty();
        std::vector<int16_t> all(dictionary.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int16_t>(all.size() - 1 - i);
        indices.add_values(all);
        int64_t length = static_cast<int64_t>(all.size());
        auto batch =
            decoder.decode(span_of(record_batch_message(length, {{length, 0}}, indices)), indices.buffer());
        ASSERT_TRUE(batch && *batch) << (batch ? "no batch" : batch.error().text());
        check(k.kind, **batch, dictionary);
        if (hold) batches.emplace_back(std::move(**batch), dictionary);
      }
      for (size_t b = 0; b < batches.size(); ++b) {
        SCOPED_TRACE(::testing::Message() << "batch " << b);
        check(k.kind, batches[b].first, batches[b].second);
      }
    }
  }
}

// Fields that name one id share its dictionary: each batch's columns take
// the one in force, grown by its deltas, and each column's indices are
// checked against it. Fields whose values differ in type cannot share one.
TEST(Dictionaries, FieldsThatShareAnIdTakeOneDictionary) {
  DictionaryStream s({dictionary_field("d"), field("st", fb::Type::Struct_, empty_type(), {dictionary_field("e")})});
  // Column d, then the struct and its child e, none with nulls.
  auto batch = [&s](const std::vector<int8_t>& d, const std::vector<int8_t>& e) {
    Body body;
    body.add_empty();
    body.add_values(d);
    body.add_empty();
    body.add_empty();
    body.add_values(e);
    int64_t n = static_cast<int64_t>(d.size());
    return s.decoder.decode(span_of(record_batch_message(n, {{n, 0}, {n, 0}, {n, 0}}, body)), body.buffer());
  };
  ASSERT_TRUE(s.dictionary({"a", "b"}, false));
  auto first = batch({0, 1}, {1, 1});
  ASSERT_TRUE(first && *first) << first.error().text();
  ASSERT_TRUE(s.dictionary({"c"}, true));
  auto second = batch({2, 0}, {0, 2});
  ASSERT_TRUE(second && *second) << second.error().text();
  for (const RecordBatch* b : {&**first, &**second}) {
    const auto& columns = b->columns;
    EXPECT_EQ(columns[0]->dictionary, columns[1]->children[0]->dictionary);
  }
  EXPECT_EQ(strings_of((*first)->columns[1]->children[0]->dictionary), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(strings_of((*second)->columns[1]->children[0]->dictionary), (std::vector<std::string>{"a", "b", "c"}));
  auto outside = batch({0, 0}, {0, 3});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "Ipc error: invalid array for field 'e' (utf8): dictionary index 3 at slot 1 is "
                                    "outside the dictionary of 3 values");

  StreamDecoder conflicting;
  auto ints = field("i", fb::Type::Int, int_type(32, true), {}, true, DictSpec{3, 8, true, false});
  auto refused = conflicting.decode(span_of(schema_message({dictionary_field("d"), ints})), Buffer());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Ipc error: fields 'd' and 'i' share dictionary 3 but their values differ in type: utf8 and int32");
}

// The values of a dictionary that holds dictionaries inside are decoded once,
// with the nested ids of the first field that names it: every other field of
// that id must name the same nested ids at the same places, or its column
// would show the first field's nested values in place of its own.
TEST(Dictionaries, FieldsThatShareAnIdNameTheSameNestedIds) {
  auto encoded = [](std::string name, int64_t id) {
    return field(std::move(name), fb::Type::Utf8, empty_type(), {}, true, DictSpec{id, 8, true, false});
  };
  auto encoded_struct = [](std::string name, int64_t id, std::vector<FieldFn> children) {
    return field(std::move(name), fb::Type::Struct_, empty_type(), std::move(children), true,
                 DictSpec{id, 8, true, false});
  };
  auto strukt = [](std::string name, std::vector<FieldFn> children) {
    return field(std::move(name), fb::Type::Struct_, empty_type(), std::move(children));
  };
  auto list = [](std::string name, FieldFn item) {
    return field(std::move(name), fb::Type::List, empty_type(), {std::move(item)});
  };
  struct Case {
    const char* name;
    std::vector<FieldFn> fields;
    const char* outcome;
  } cases[] = {
      {"a child's dictionary",
       {encoded_struct("a", 0, {encoded("x", 1)}), encoded_struct("b", 0, {encoded("y", 2)})},
       "Ipc error: fields 'a' and 'b' share dictionary 0 but their values take different dictionaries: 'x' "
       "takes 1 and 'y' takes 2"},
      {"the children's dictionaries swapped",
       {encoded_struct("a", 0, {encoded("x", 1), encoded("w", 2)}),
        encoded_struct("b", 0, {encoded("x", 2), encoded("w", 1)})},
       "Ipc error: fields 'a' and 'b' share dictionary 0 but their values take different dictionaries: 'x' "
       "takes 1 and 'x' takes 2"},
      {"a dictionary deep in a list",
       {encoded_struct("a", 0, {list("l", strukt("item", {encoded("x", 1)}))}),
        encoded_struct("b", 0, {list("l", strukt("item", {encoded("x", 2)}))})},
       "Ipc error: fields 'a' and 'b' share dictionary 0 but their values take different dictionaries: 'x' "
       "takes 1 and 'x' takes 2"},
      {"a dictionary inside the nested dictionary's values",
       {encoded_struct("a", 0, {encoded_struct("x", 1, {encoded("z", 3)})}),
        encoded_struct("b", 0, {encoded_struct("x", 1, {encoded("z", 4)})})},
       "Ipc error: fields 'a' and 'b' share dictionary 0 but their values take different dictionaries: 'z' "
       "takes 3 and 'z' takes 4"},
      {"the second field inside a struct",
       {encoded_struct("a", 0, {encoded("x", 1)}), strukt("s", {encoded_struct("b", 0, {encoded("x", 2)})})},
       "Ipc error: fields 'a' and 'b' share dictionary 0 but their values take different dictionaries: 'x' "
       "takes 1 and 'x' takes 2"},
      {"the same nested ids",
       {encoded_struct("a", 0, {encoded("x", 1), encoded_struct("w", 2, {encoded("z", 3)})}),
        strukt("s", {encoded_struct("b", 0, {encoded("y", 1), encoded_struct("v", 2, {encoded("z", 3)})})})},
       "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDecoder decoder;
    auto r = decoder.decode(span_of(schema_message(c.fields)), Buffer());
    EXPECT_EQ(r ? "read" : r.error().text(), c.outcome);
  }
}

TEST(Dictionaries, UnknownIdAndBadValues) {
  DictionaryStream s;
  Body body;
  auto unknown = s.decoder.decode(span_of(dictionary_message(99, false, 0, {{0, 0}}, body)), body.buffer());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Ipc error: dictionary batch for id 99, which no field of the schema uses");

  Body bad;
  bad.add_empty();
  bad.add_values(std::vector<int32_t>{0, 50});
  bad.add_values(std::vector<uint8_t>{'a'});
  auto r = s.decoder.decode(span_of(dictionary_message(3, false, 1, {{1, 0}}, bad)), bad.buffer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Ipc error: dictionary 3: invalid array for field 'd' (utf8): the last offset 50 is past the end of the "
            "data (1)");
}

// The bitmap of `length` bits with the slots in `nulls` unset; the bits past
// the length set when `padding_set`, so that neither value of them counts.
std::vector<uint8_t> bitmap(int64_t length, const std::vector<int64_t>& nulls, bool padding_set) {
  std::vector<uint8_t> bits(static_cast<size_t>((length + 7) / 8), padding_set ? 0xFF : 0);
  for (int64_t i = 0; i < length; ++i) bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
  for (int64_t i : nulls) bits[i / 8] = static_cast<uint8_t>(bits[i / 8] & ~(1u << (i % 8)));
  return bits;
}

TEST(RecordBatch, NullCountsAgainstTheirBitmaps) {
  struct Case {
    int64_t length;
    std::vector<int64_t> nulls;  // the slots the bitmap holds as null
    int64_t claimed;             // the field node's null count
    bool padding_set;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {3, {1}, 3, false, "expected 3 nulls by the null count but found 1 in the validity bitmap"},
      {3, {1}, 2, false, "expected 2 nulls by the null count but found 1 in the validity bitmap"},
      {3, {1}, 1, false, nullptr},
      {3, {1}, 0, false, nullptr},  // a count of 0 makes the bitmap moot
      {3, {0, 1, 2}, 3, false, nullptr},
      {3, {}, 1, true, "expected 1 nulls by the null count but found 0 in the validity bitmap"},
      {70, {0, 69}, 2, false, nullptr},
      {70, {0, 69}, 2, true, nullptr},
      {70, {0, 69}, 1, false, "expected 1 nulls by the null count but found 2 in the validity bitmap"},
      {70, {0, 69}, 3, true, "expected 3 nulls by the null count but found 2 in the validity bitmap"},
      {130, {5, 63, 64, 127, 129}, 5, true, nullptr},
      {130, {5, 63, 64, 127, 129}, 4, false, "expected 4 nulls by the null count but found 5 in the validity bitmap"},
      {130, {5, 63, 64, 127, 129}, 6, true, "expected 6 nulls by the null count but found 5 in the validity bitmap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " values, " << c.nulls.size() << " nulls, " << c.claimed
                                    << " claimed");
    Body body;
    auto bits = bitmap(c.length, c.nulls, c.padding_set);
    body.add(bits.data(), bits.size());
    body.add_values(std::vector<int32_t>(static_cast<size_t>(c.length), 7));
    auto batch = decode_batch({int_field("a")}, record_batch_message(c.length, {{c.length, c.claimed}}, body),
                              body.buffer());
    if (!c.error) {
      ASSERT_TRUE(batch) << batch.error().text();
      EXPECT_EQ((*batch)->columns[0]->null_count, c.claimed);
    } else {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error().text(), std::string("Ipc error: invalid array for field 'a' (int32): ") + c.error);
    }
  }

  // The count of a child, of a nested array's own bitmap and of dictionary
  // values is held to its bitmap as well.
  auto s = field("s", fb::Type::Struct_, empty_type(), {int_field("a")});
  Body nested;
  auto one_null = bitmap(3, {1}, false);
  nested.add(one_null.data(), one_null.size());
  nested.add(one_null.data(), one_null.size());
  nested.add_values(std::vector<int32_t>{1, 2, 3});
  auto child = decode_batch({s}, record_batch_message(3, {{3, 1}, {3, 3}}, nested), nested.buffer());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text(), "Ipc error: invalid array for field 'a' (int32): expected 3 nulls by the null "
                                  "count but found 1 in the validity bitmap");
  auto parent = decode_batch({s}, record_batch_message(3, {{3, 2}, {3, 1}}, nested), nested.buffer());
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().text(), "Ipc error: invalid array for field 's' (struct): expected 2 nulls by the null "
                                   "count but found 1 in the validity bitmap");

  DictionaryStream d;
  Body values;
  values.add(one_null.data(), one_null.size());
  values.add_values(std::vector<int32_t>{0, 1, 1, 2});
  values.add_values(std::vector<uint8_t>{'a', 'c'});
  auto r = d.decoder.decode(span_of(dictionary_message(3, false, 3, {{3, 2}}, values)), values.buffer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Ipc error: dictionary 3: invalid array for field 'd' (utf8): expected 2 nulls by "
                              "the null count but found 1 in the validity bitmap");
}

// A consumer takes a map's entries and keys to hold no null (pyarrow aborts
// the process on one), wherever it lies: one no map reaches counts too. A null
// value is the map's own business.
TEST(RecordBatch, MapKeysAndEntriesHoldNoNull) {
  auto map_of = [](FieldFn key) {
    auto entries = field("entries", fb::Type::Struct_, empty_type(), {std::move(key), int_field("value")}, false);
    return field("m", fb::Type::Map, [](Fbb& b) { return fb::CreateMap(b).Union(); }, {entries});
  };
  auto validity = [](Body& body, const std::vector<int64_t>& nulls) {
    if (nulls.empty()) return body.add_empty();
    auto bits = bitmap(2, nulls, false);
    body.add(bits.data(), bits.size());
  };
  struct Case {
    const char* what;
    std::vector<int32_t> offsets;  // of the two maps over the two entries
    std::vector<int64_t> null_entries, null_keys, null_values;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"no nulls", {0, 1, 2}, {}, {}, {}, nullptr},
      {"a null value", {0, 1, 2}, {}, {}, {1}, nullptr},
      {"a null key", {0, 1, 2}, {}, {1}, {}, "expected no null keys but found 1"},
      {"two null keys", {0, 1, 2}, {}, {0, 1}, {}, "expected no null keys but found 2"},
      {"a null entry", {0, 1, 2}, {0}, {}, {}, "expected no null entries but found 1"},
      {"a null key past the last offset", {0, 1, 1}, {}, {1}, {}, "expected no null keys but found 1"},
      {"a null entry before the first offset", {1, 1, 2}, {0}, {}, {}, "expected no null entries but found 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Body body;
    body.add_empty();
    body.add_values(c.offsets);
    validity(body, c.null_entries);
    validity(body, c.null_keys);
    body.add_values(std::vector<int32_t>{0, 1, 2});
    body.add_values(std::vector<uint8_t>{'a', 'b'});
    validity(body, c.null_values);
    body.add_values(std::vector<int32_t>{1, 2});
    auto nulls = [](const std::vector<int64_t>& v) { return static_cast<int64_t>(v.size()); };
    auto batch = decode_batch(
        {map_of(field("key", fb::Type::Utf8, empty_type(), {}, false))},
        record_batch_message(2, {{2, 0}, {2, nulls(c.null_entries)}, {2, nulls(c.null_keys)}, {2, nulls(c.null_values)}},
                             body),
        body.buffer());
    if (!c.error) {
      EXPECT_TRUE(batch) << batch.error().text();
    } else {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error().text(), std::string("Ipc error: invalid array for field 'm' (map): ") + c.error);
    }
  }

  // Keys of the null type are null, every one, whatever their node counts.
  for (int64_t entries : {0, 2}) {
    SCOPED_TRACE(entries);
    Body body;
    body.add_empty();
    body.add_values(std::vector<int32_t>{0, 0, static_cast<int32_t>(entries)});
    body.add_empty();
    body.add_empty();
    body.add_values(std::vector<int32_t>(static_cast<size_t>(entries), 7));
    auto batch = decode_batch({map_of(field("key", fb::Type::Null, empty_type(), {}, false))},
                              record_batch_message(2, {{2, 0}, {entries, 0}, {entries, 0}, {entries, 0}}, body),
                              body.buffer());
    if (entries == 0) {
      EXPECT_TRUE(batch) << batch.error().text();
    } else {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error().text(), "Ipc error: invalid array for field 'm' (map): expected no null keys but found 2");
    }
  }
}

// Metadata V4 gives a union a validity bitmap of its own, which the C
// interface has no place for: a union whose null count says a slot is null is
// refused (read as it stands, the slot would show its child's value); one
// that counts none reads, whatever the bitmap, as does a V5 union's node,
// which has no bitmap to count.
TEST(RecordBatch, UnionsOwnNullsAreRefused) {
  struct Case {
    bool dense;
    fb::MetadataVersion version;
    int64_t claimed;
    std::optional<std::vector<int64_t>> nulls;  // the bitmap's null slots; none: an empty entry
    bool refused;
  } cases[] = {
      {false, fb::MetadataVersion::V4, 1, std::vector<int64_t>{1}, true},
      {true, fb::MetadataVersion::V4, 1, std::vector<int64_t>{1}, true},
      {false, fb::MetadataVersion::V4, 2, std::vector<int64_t>{0, 1}, true},
      {false, fb::MetadataVersion::V4, 1, std::nullopt, true},
      {true, fb::MetadataVersion::V4, 1, std::vector<int64_t>{}, true},
      {false, fb::MetadataVersion::V4, 0, std::vector<int64_t>{1}, false},
      {true, fb::MetadataVersion::V4, 0, std::nullopt, false},
      {false, fb::MetadataVersion::V5, 1, std::nullopt, false},
      {true, fb::MetadataVersion::V5, 1, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const bool v4 = c.version == fb::MetadataVersion::V4;
    SCOPED_TRACE(::testing::Message() << (c.dense ? "dense" : "sparse") << (v4 ? " V4 " : " V5 ") << c.claimed);
    auto mode = c.dense ? fb::UnionMode::Dense : fb::UnionMode::Sparse;
    auto u = field("u", fb::Type::Union, [mode](Fbb& b) { return fb::CreateUnion(b, mode).Union(); }, {int_field("a")});
    Body body;
    if (v4 && c.nulls) {
      auto bits = bitmap(2, *c.nulls, false);
      body.add(bits.data(), bits.size());
    } else if (v4) {
      body.add_empty();
    }
    body.add_values(std::vector<int8_t>{0, 0});
    if (c.dense) body.add_values(std::vector<int32_t>{0, 1});
    body.add_empty();
    body.add_values(std::vector<int32_t>{10, 20});
    auto batch = decode_batch({u}, record_batch_message(2, {{2, c.claimed}, {2, 0}}, body, batch_options(c.version)),
                              body.buffer(), schema_options(c.version));
    if (!c.refused) {
      ASSERT_TRUE(batch) << batch.error().text();
      EXPECT_EQ((*batch)->columns[0]->null_count, 0);
    } else {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error().text(), std::string("Ipc error: invalid array for field 'u' (") +
                                          (c.dense ? "dense" : "sparse") + "_union): expected a null count of 0 but " +
                                          "found " + std::to_string(c.claimed) +
                                          " (a V4 union's own nulls have no place in the C data interface)");
    }
  }
}

// Lengths a peer may declare near the top of int64: every size computed from
// them (bitmap bytes, data bytes, offsets) must be computed without overflow,
// so that each is an error of the stream and never a read past the buffer.
TEST(RecordBatch, HostileLengthsAreStreamErrors) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t lengths[] = {kMax, kMax - 6, kMax - 7, int64_t{1} << 62, -1};
  // A 5-byte validity bitmap with one null among its 40 bits.
  const std::vector<uint8_t> five = {0xFF, 0xFF, 0xFE, 0xFF, 0xFF};
  auto dict_field = field("a", fb::Type::Utf8, empty_type(), {}, true, DictSpec{3, 8, true, false});
  struct Kind {
    const char* name;
    FieldFn field;
    int children;  // field nodes after the column's own (each of length 2)
    std::function<void(Body&)> rest;  // the buffers after the column's validity
  } kinds[] = {
      {"int32", int_field("a"), 0, [](Body& b) { b.add_values(std::vector<int32_t>{1, 2}); }},
      {"bool", field("a", fb::Type::Bool, empty_type()), 0, [&](Body& b) { b.add(five.data(), five.size()); }},
      {"struct", field("a", fb::Type::Struct_, empty_type(), {int_field("x")}), 1,
       [](Body& b) {
         b.add_empty();
         b.add_values(std::vector<int32_t>{1, 2});
       }},
      {"string", utf8_field("a"), 0,
       [](Body& b) {
         b.add_values(std::vector<int32_t>{0, 1, 2});
         b.add_values(std::vector<uint8_t>{'x', 'y'});
       }},
      {"list", field("a", fb::Type::List, empty_type(), {int_field("item")}), 1,
       [](Body& b) {
         b.add_values(std::vector<int32_t>{0, 1, 2});
         b.add_empty();
         b.add_values(std::vector<int32_t>{1, 2});
       }},
      {"dictionary", dict_field, 0, [](Body& b) { b.add_values(std::vector<int8_t>{0, 0, 0, 0, 0, 0, 0, 0}); }},
  };
  for (const Kind& k : kinds) {
    for (int64_t length : lengths) {
      for (int64_t nulls : {int64_t{1}, int64_t{0}}) {
        SCOPED_TRACE(::testing::Message() << k.name << ", length " << length << ", null count " << nulls);
        StreamDecoder decoder;
        ASSERT_TRUE(decoder.decode(span_of(schema_message({k.field})), Buffer()));
        if (k.name == std::string("dictionary")) {
          Body values;
          values.add_empty();
          values.add_values(std::vector<int32_t>{0, 1});
          values.add_values(std::vector<uint8_t>{'v'});
          ASSERT_TRUE(decoder.decode(span_of(dictionary_message(3, false, 1, {{1, 0}}, values)), values.buffer()));
        }
        Body body;
        body.add(five.data(), five.size());
        k.rest(body);
        std::vector<fb::FieldNode> nodes{{length, nulls}};
        for (int i = 0; i < k.children; ++i) nodes.emplace_back(2, 0);
        auto batch = decoder.decode(span_of(record_batch_message(length, nodes, body)), body.buffer());
        ASSERT_FALSE(batch);
        EXPECT_EQ(batch.error().code(), ErrorCode::Ipc) << batch.error().text();
        if (length >= 0) {
          EXPECT_EQ(batch.error().message().rfind("invalid array for field 'a'", 0), 0u) << batch.error().text();
        }
      }
    }
  }
  // The bitmap's size at the top, and at its neighbour whose sum never overflowed.
  struct Needed {
    int64_t length;
    const char* bytes;
  } needed[] = {{kMax, "1152921504606846976"}, {kMax - 6, "1152921504606846976"}, {kMax - 7, "1152921504606846975"}};
  for (auto [length, bytes] : needed) {
    Body body;
    body.add(five.data(), five.size());
    body.add_values(std::vector<int32_t>{1, 2});
    auto batch = decode_batch({int_field("a")}, record_batch_message(length, {{length, 1}}, body), body.buffer());
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().text(), std::string("Ipc error: invalid array for field 'a' (int32): the validity buffer "
                                                "has 5 bytes but at least ") + bytes + " are needed");
  }

  // A dictionary batch that declares such a length for its values.
  for (int64_t length : lengths) {
    SCOPED_TRACE(::testing::Message() << "dictionary values, length " << length);
    DictionaryStream s;
    Body values;
    values.add(five.data(), five.size());
    values.add_values(std::vector<int32_t>{0, 1});
    values.add_values(std::vector<uint8_t>{'v'});
    auto r = s.decoder.decode(span_of(dictionary_message(3, false, length, {{length, 1}}, values)), values.buffer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Ipc) << r.error().text();
  }
}

TEST(Readers, ContiguousStreamWithEndMarker) {
  std::vector<uint8_t> bytes = encapsulate(schema_message({int_field("a")}));
  Body body;
  body.add_empty();
  body.add_values(std::vector<int32_t>{1, 2});
  auto batch = encapsulate(record_batch_message(2, {{2, 0}}, body));
  for (int i = 0; i < 2; ++i) {
    bytes.insert(bytes.end(), batch.begin(), batch.end());
    bytes.insert(bytes.end(), body.bytes.begin(), body.bytes.end());
  }
  // The end marker, then bytes that are never read.
  for (uint8_t byte : {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 2, 3}) bytes.push_back(byte);
  auto reader = open_stream_reader(*Buffer::copy_of(bytes));
  ASSERT_TRUE(reader) << reader.error().text();
  int batches = 0;
  for (;;) {
    auto next = (*reader)->next();
    ASSERT_TRUE(next) << next.error().text();
    if (!*next) break;
    ++batches;
  }
  EXPECT_EQ(batches, 2);
}

TEST(BlockPool, ReleasedBlocksAreReusedForAWhileThenGivenBack) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  auto take = [](int64_t size) {
    uint8_t* out = nullptr;
    auto block = Buffer::allocate_for_overwrite(size, &out);
    EXPECT_TRUE(block.has_value());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % 64, 0u);
    std::memset(out, 0x5A, static_cast<size_t>(size));  // all of it is writable
    return *block;
  };
  const uint8_t* first = nullptr;
  {
    Buffer a = take(3 * kMiB + 17);
    first = a.data();
  }
  EXPECT_GE(detail::idle_block_bytes(), static_cast<size_t>(3 * kMiB));
  {
    Buffer smaller = take(kMiB);  // far smaller takes no large block
    EXPECT_NE(smaller.data(), first);
    Buffer again = take(3 * kMiB);  // a little smaller fits the same block
    EXPECT_EQ(again.data(), first);
    Buffer small = take(1000);  // not pooled at all
    EXPECT_NE(small.data(), nullptr);
  }
  // Idle blocks go back to the kernel soon after their last release.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (detail::idle_block_bytes() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(detail::idle_block_bytes(), 0u);
  uint8_t* out = nullptr;
  EXPECT_FALSE(Buffer::allocate_for_overwrite(-1, &out).has_value());
}

TEST(BlockPool, BlocksOfASizeStillAskedForAreKeptPastTheIdleTime) {
  // A result read again takes the blocks of the last one one after another;
  // reading it may take longer than the idle time (a second), and its last
  // blocks must still be there. Sizes nobody asks for go back meanwhile.
  constexpr int64_t kSize = (int64_t{7} << 20) + 123;  // a size no other test uses
  constexpr int kBlocks = 6;
  std::set<const uint8_t*> released;
  {
    std::vector<Buffer> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      uint8_t* out = nullptr;
      blocks.push_back(*Buffer::allocate_for_overwrite(kSize, &out));
      released.insert(out);
    }
    uint8_t* out = nullptr;
    auto other = Buffer::allocate_for_overwrite(int64_t{5} << 20, &out);
    ASSERT_TRUE(other.has_value());
  }
  std::vector<Buffer> taken;
  for (int i = 0; i < kBlocks; ++i) {
    // A quarter of a second apart: the last is taken well after its release
    // was a second old, but never a second after the take before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_GE(detail::idle_block_bytes(), static_cast<size_t>((kBlocks - i) * kSize)) << "take " << i;
    uint8_t* out = nullptr;
    taken.push_back(*Buffer::allocate_for_overwrite(kSize, &out));
    EXPECT_EQ(released.count(out), 1u) << "take " << i;
  }
  // Nothing of the other size was asked for: it has gone back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (detail::idle_block_bytes() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(detail::idle_block_bytes(), 0u);
}

}  // namespace
}  // namespace arrow_ipc
