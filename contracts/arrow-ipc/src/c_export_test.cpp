/*
 * Exports a decoded batch through the C interface and reads it back as a consumer would. One
 * sample batch, with a dictionary column and a nested struct, feeds the tests of schemas, arrays
 * and streams; a scripted reader supplies the batches and errors for the streams. Besides the
 * values, the tests check ownership: children moved out, batches dropped and streams released
 * while exported data is still in use.
 */
#include "arrow_ipc/c_export.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "arrow_ipc/decoder.hpp"
#include "oz_test/ipc_writer.hpp"

namespace arrow_ipc {
namespace {

using namespace arrow_ipc::testing;

std::span<const uint8_t> span_of(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// Decodes: a dictionary-encoded utf8 column "d" (id 0, int8 indices) and a
// non-nullable struct "s" {a: int32, l: list<int64>}, three rows.
RecordBatch sample_batch() {
  auto s = field("s", fb::Type::Struct_, empty_type(),
                 {int_field("a"), field("l", fb::Type::List, empty_type(), {int_field("item", 64)})}, false, {},
                 {{"role", "sample"}});
  auto d = field("d", fb::Type::Utf8, empty_type(), {}, true, DictSpec{0, 8, true, true});
  StreamDecoder decoder;
  auto options = schema_options(fb::MetadataVersion::V5, fb::Endianness::Little, {{"k", "v"}});
  // The decoder has to see the schema first, then the dictionary, and then the batch whose indices
  // refer to it.
  EXPECT_TRUE(decoder.decode(span_of(schema_message({d, s}, options)), Buffer()));

  Body dict;
  dict.add_empty();
  // Offsets {0, 1, 3} cut "xyz" into two values, "x" and "yz".
  dict.add_values(std::vector<int32_t>{0, 1, 3});
  dict.add_values(std::vector<char>{'x', 'y', 'z'});
  EXPECT_TRUE(decoder.decode(span_of(dictionary_message(0, false, 2, {{2, 0}}, dict)), dict.buffer()));

  Body body;
  body.add_bits({true, false, true});  // d validity
  // With the validity bits above, the rows of d are "yz", null and "x".
  body.add_values(std::vector<int8_t>{1, 0, 0});
  body.add_empty();  // s validity
  body.add_empty();  // a validity
  body.add_values(std::vector<int32_t>{10, 20, 30});
  body.add_empty();  // l validity
  // Three lists: [1, 2], an empty one, and [3].
  body.add_values(std::vector<int32_t>{0, 2, 2, 3});
  body.add_empty();  // item validity
  body.add_values(std::vector<int64_t>{1, 2, 3});
  // One {length, null count} pair for each field, depth first: d, s, a, l, item. The null count of
  // 1 is d's second row.
  auto message = record_batch_message(3, {{3, 1}, {3, 0}, {3, 0}, {3, 0}, {3, 0}}, body);
  auto batch = decoder.decode(span_of(message), body.buffer());
  EXPECT_TRUE(batch && *batch) << (batch ? "" : batch.error().text());
  return std::move(**batch);
}

// Undoes the exporter's encoding, moving `p` past each part; a null pointer reads as no metadata.
// The lengths are copied out with memcpy because they follow texts of any size and need not be
// aligned.
std::vector<std::pair<std::string, std::string>> read_metadata(const char* p) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!p) return out;
  auto next = [&p] {
    int32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  };
  int32_t n = next();
  for (int32_t i = 0; i < n; ++i) {
    int32_t kl = next();
    std::string k(p, static_cast<size_t>(kl));
    p += kl;
    int32_t vl = next();
    std::string v(p, static_cast<size_t>(vl));
    p += vl;
    out.emplace_back(k, v);
  }
  return out;
}

TEST(ExportSchema, FormatsNamesFlagsAndMetadata) {
  RecordBatch batch = sample_batch();
  ArrowSchema schema;
  export_schema(*batch.schema, &schema);
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_EQ(read_metadata(schema.metadata), (KeyValueMetadata{{"k", "v"}}));
  ASSERT_EQ(schema.n_children, 2);

  ArrowSchema* d = schema.children[0];
  EXPECT_STREQ(d->format, "c");
  EXPECT_STREQ(d->name, "d");
  // The order flag sits on the index schema, beside the column's nullability.
  EXPECT_EQ(d->flags, ARROW_FLAG_NULLABLE | ARROW_FLAG_DICTIONARY_ORDERED);
  ASSERT_NE(d->dictionary, nullptr);
  EXPECT_STREQ(d->dictionary->format, "u");

  ArrowSchema* s = schema.children[1];
  EXPECT_STREQ(s->format, "+s");
  EXPECT_EQ(s->flags, 0);
  EXPECT_EQ(read_metadata(s->metadata), (KeyValueMetadata{{"role", "sample"}}));
  ASSERT_EQ(s->n_children, 2);
  EXPECT_STREQ(s->children[1]->format, "+l");
  EXPECT_STREQ(s->children[1]->children[0]->format, "l");
  EXPECT_STREQ(s->children[1]->children[0]->name, "item");

  // A consumer may move a child out and release it on its own.
  ArrowSchema moved = *schema.children[1];
  // Clearing `release` marks the child as moved out: the parent then frees only the child's
  // struct, and the copy must be released by itself.
  schema.children[1]->release = nullptr;
  schema.release(&schema);
  EXPECT_EQ(schema.release, nullptr);
  EXPECT_STREQ(moved.children[0]->name, "a");
  moved.release(&moved);
}

TEST(ExportArray, BuffersPointIntoTheDecodedData) {
  RecordBatch batch = sample_batch();
  ArrowArray array;
  export_record_batch(batch, &array);
  EXPECT_EQ(array.length, 3);
  EXPECT_EQ(array.n_buffers, 1);
  EXPECT_EQ(array.buffers[0], nullptr);
  ASSERT_EQ(array.n_children, 2);

  ArrowArray* d = array.children[0];
  EXPECT_EQ(d->null_count, 1);
  EXPECT_EQ(d->n_buffers, 2);
  // The same address as in the batch shows that the indices were not copied.
  EXPECT_EQ(d->buffers[1], batch.columns[0]->buffers[1].data());
  ASSERT_NE(d->dictionary, nullptr);
  EXPECT_EQ(d->dictionary->length, 2);
  EXPECT_EQ(d->dictionary->n_buffers, 3);

  ArrowArray* s = array.children[1];
  EXPECT_EQ(s->buffers[0], nullptr);  // no nulls, no bitmap
  ArrowArray* item = s->children[1]->children[0];
  int64_t third;
  // The third int64 value starts 2 * 8 = 16 bytes in.
  std::memcpy(&third, static_cast<const uint8_t*>(item->buffers[1]) + 16, 8);
  EXPECT_EQ(third, 3);

  // The export holds the buffers: dropping the batch keeps them alive.
  const void* dict_data = d->dictionary->buffers[2];
  batch = RecordBatch{};
  EXPECT_EQ(std::memcmp(dict_data, "xyz", 3), 0);

  ArrowArray moved = *array.children[1];
  array.children[1]->release = nullptr;
  array.release(&array);
  EXPECT_EQ(array.release, nullptr);
  moved.release(&moved);
}

// Replays scripted results.
class ScriptedReader : public RecordBatchReader {
 public:
  ScriptedReader(SchemaPtr schema, std::deque<Result<std::optional<RecordBatch>>> script)
      : schema_(std::move(schema)), script_(std::move(script)) {}
  SchemaPtr schema() const override { return schema_; }
  Result<std::optional<RecordBatch>> next() override {
    // An exhausted script reports the end of the stream, as often as it is asked.
    if (script_.empty()) return std::optional<RecordBatch>();
    auto r = std::move(script_.front());
    script_.pop_front();
    return r;
  }

 private:
  SchemaPtr schema_;
  std::deque<Result<std::optional<RecordBatch>>> script_;
};

TEST(ExportStream, BatchesErrorsAndTheEnd) {
  RecordBatch batch = sample_batch();
  std::deque<Result<std::optional<RecordBatch>>> script;
  script.emplace_back(std::optional<RecordBatch>(batch));
  // The length of 16 is given because a std::string made from the literal alone would stop at the
  // NUL: 10 bytes before it, the NUL, and 5 after.
  script.emplace_back(fail(Error::io(std::string("peer said \0 here", 16))));
  script.emplace_back(fail(Error::not_implemented("tensors")));
  script.emplace_back(fail(Error::memory("too big")));
  script.emplace_back(fail(Error::ipc("bad")));
  script.emplace_back(std::optional<RecordBatch>(batch));
  ArrowArrayStream stream;
  export_stream(std::make_unique<ScriptedReader>(batch.schema, std::move(script)), &stream);

  ArrowSchema schema;
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  EXPECT_EQ(schema.n_children, 2);
  schema.release(&schema);
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);

  ArrowArray array;
  ASSERT_EQ(stream.get_next(&stream, &array), 0);
  EXPECT_EQ(array.length, 3);
  array.release(&array);

  struct Expected {
    int code;
    const char* text;
  } errors[] = {
      {5, "Io error: peer said \\x00 here"},
      {78, "Not yet implemented: tensors"},
      {12, "Memory error: too big"},
      {22, "Ipc error: bad"},
  };
  for (const Expected& e : errors) {
    EXPECT_EQ(stream.get_next(&stream, &array), e.code);
    // The text has to be read before the next failing call replaces it.
    EXPECT_STREQ(stream.get_last_error(&stream), e.text);
  }
  ASSERT_EQ(stream.get_next(&stream, &array), 0);  // errors do not end the stream
  array.release(&array);
  // The script is now empty, so this call returns success with `release` null, which is how a
  // consumer tells the end from a batch.
  ASSERT_EQ(stream.get_next(&stream, &array), 0);
  EXPECT_EQ(array.release, nullptr);  // the end
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
}

TEST(ExportStream, ReleasedWithBatchesOutstanding) {
  RecordBatch batch = sample_batch();
  std::deque<Result<std::optional<RecordBatch>>> script;
  script.emplace_back(std::optional<RecordBatch>(batch));
  ArrowArrayStream stream;
  export_stream(std::make_unique<ScriptedReader>(batch.schema, std::move(script)), &stream);
  ArrowArray array;
  ASSERT_EQ(stream.get_next(&stream, &array), 0);
  // The stream goes first and the batch next, so only the array's own shares keep the columns
  // alive.
  stream.release(&stream);
  batch = RecordBatch{};
  EXPECT_EQ(array.children[0]->length, 3);  // the array outlives its stream
  array.release(&array);
}

}  // namespace
}  // namespace arrow_ipc
