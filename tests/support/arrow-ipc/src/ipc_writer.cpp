/*
 * Turns the field, type and body descriptions into finished flatbuffer messages. A flatbuffer
 * table cannot be started while another is open, so each function creates strings, vectors and
 * inner tables first and passes their offsets to the parent. Record and dictionary messages share
 * batch_table, and every message goes through finish, which wraps the header and copies the bytes
 * out of the builder.
 */
#include "oz_test/ipc_writer.hpp"

#include <cstring>

namespace arrow_ipc::testing {

FieldFn field(std::string name, fb::Type type_type, TypeFn type, std::vector<FieldFn> children, bool nullable,
              std::optional<DictSpec> dictionary, std::vector<std::pair<std::string, std::string>> metadata) {
  // Captures by value because the function runs after the arguments of field are gone. It can be
  // run against several builders; the offsets it returns belong to the builder it was given.
  return [=](Fbb& b) {
    std::vector<flatbuffers::Offset<fb::Field>> kids;
    for (const FieldFn& c : children) kids.push_back(c(b));
    auto kids_vec = b.CreateVector(kids);
    std::vector<flatbuffers::Offset<fb::KeyValue>> kvs;
    for (const auto& [k, v] : metadata) kvs.push_back(fb::CreateKeyValue(b, b.CreateString(k), b.CreateString(v)));
    // An offset of 0 leaves the field out of the table, which is not the same as writing an empty
    // vector.
    auto kvs_vec = metadata.empty() ? 0 : b.CreateVector(kvs);
    flatbuffers::Offset<fb::DictionaryEncoding> dict = 0;
    if (dictionary) {
      auto index = fb::CreateInt(b, dictionary->index_bits, dictionary->index_signed);
      dict = fb::CreateDictionaryEncoding(b, dictionary->id, index, dictionary->ordered);
    }
    auto type_offset = type(b);
    auto name_offset = b.CreateString(name);
    return fb::CreateField(b, name_offset, nullable, type_type, type_offset, dict, kids_vec, kvs_vec);
  };
}

TypeFn int_type(int bits, bool is_signed) {
  return [=](Fbb& b) { return fb::CreateInt(b, bits, is_signed).Union(); };
}

TypeFn empty_type() {
  // The kind of type is stored apart from the table, in type_type, so one table without fields can
  // stand for Utf8 or Struct_ as well as Null.
  return [](Fbb& b) { return fb::CreateNull(b).Union(); };
}

FieldFn int_field(std::string name, int bits, bool is_signed, bool nullable) {
  return field(std::move(name), fb::Type::Int, int_type(bits, is_signed), {}, nullable);
}

FieldFn utf8_field(std::string name) { return field(std::move(name), fb::Type::Utf8, empty_type()); }

namespace {

std::vector<uint8_t> finish(Fbb& b, fb::MetadataVersion version, fb::MessageHeader type, flatbuffers::Offset<void> header,
                            int64_t body_length) {
  auto message = fb::CreateMessage(b, version, type, header, body_length);
  b.Finish(message);
  // The finished bytes belong to the builder, a local of the calling function, so they must be
  // copied before it goes away.
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

flatbuffers::Offset<fb::RecordBatch> batch_table(Fbb& b, int64_t length, const std::vector<fb::FieldNode>& nodes,
                                                 const Body& body, const BatchOptions& options) {
  auto nodes_vec = b.CreateVectorOfStructs(nodes);
  auto buffers_vec = b.CreateVectorOfStructs(body.buffers);
  flatbuffers::Offset<fb::BodyCompression> compression = 0;
  if (options.codec) compression = fb::CreateBodyCompression(b, *options.codec);
  // Counts are written only if there are some; without them the message has no such vector at all.
  auto variadic = options.variadic_counts.empty() ? 0 : b.CreateVector(options.variadic_counts);
  return fb::CreateRecordBatch(b, length, nodes_vec, buffers_vec, compression, variadic);
}

}  // namespace

std::vector<uint8_t> schema_message(const std::vector<FieldFn>& fields, const SchemaOptions& options) {
  Fbb b;
  std::vector<flatbuffers::Offset<fb::Field>> offsets;
  for (const FieldFn& f : fields) offsets.push_back(f(b));
  auto fields_vec = b.CreateVector(offsets);
  std::vector<flatbuffers::Offset<fb::KeyValue>> kvs;
  for (const auto& [k, v] : options.metadata) kvs.push_back(fb::CreateKeyValue(b, b.CreateString(k), b.CreateString(v)));
  auto kvs_vec = options.metadata.empty() ? 0 : b.CreateVector(kvs);
  auto schema = fb::CreateSchema(b, options.endianness, fields_vec, kvs_vec);
  return finish(b, options.version, fb::MessageHeader::Schema, schema.Union(), 0);
}

void Body::add(const void* data, size_t size) {
  // Must come before the bytes are appended, as the current size is the new buffer's offset.
  // Adding 5 bytes and then 4 gives the descriptors (0, 5) and (8, 4), with 16 bytes in total
  // after padding.
  fb::Buffer buffer(static_cast<int64_t>(bytes.size()), static_cast<int64_t>(size));
  buffers.push_back(buffer);
  // Skipped for size 0, where `data` may be null, as add_empty passes it.
  if (size) bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  while (bytes.size() % 8) bytes.push_back(0);
}

void Body::add_bits(const std::vector<bool>& bits) {
  // Rounds up to whole bytes: 10 bits give 17 / 8 = 2 bytes. Bit 9 then lands in byte 1 under the
  // mask 1 << 1, the lowest-bit-first order Arrow uses.
  std::vector<uint8_t> packed((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | (1u << (i % 8)));
  }
  add(packed.data(), packed.size());
}

Buffer Body::buffer() const { return *Buffer::copy_of(bytes); }

std::vector<uint8_t> record_batch_message(int64_t length, const std::vector<fb::FieldNode>& nodes, const Body& body,
                                          const BatchOptions& options) {
  Fbb b;
  auto batch = batch_table(b, length, nodes, body, options);
  // The declared body length is the padded size unless the options override it.
  return finish(b, options.version, fb::MessageHeader::RecordBatch, batch.Union(),
                options.body_length.value_or(static_cast<int64_t>(body.bytes.size())));
}

std::vector<uint8_t> dictionary_message(int64_t id, bool is_delta, int64_t length,
                                        const std::vector<fb::FieldNode>& nodes, const Body& body,
                                        const BatchOptions& options) {
  Fbb b;
  auto batch = batch_table(b, length, nodes, body, options);
  // A dictionary batch holds a complete record batch table as its data, so `batch` has to be built
  // first.
  auto dict = fb::CreateDictionaryBatch(b, id, batch, is_delta);
  return finish(b, options.version, fb::MessageHeader::DictionaryBatch, dict.Union(),
                options.body_length.value_or(static_cast<int64_t>(body.bytes.size())));
}

std::vector<uint8_t> tensor_message() {
  Fbb b;
  auto tensor = fb::CreateTensor(b);
  return finish(b, fb::MetadataVersion::V5, fb::MessageHeader::Tensor, tensor.Union(), 0);
}

std::vector<uint8_t> encapsulate(const std::vector<uint8_t>& header) {
  // Eight bytes go in front: four of marker and four of length. The length counts the header
  // alone, so 100 bytes of header give a vector of 108 with 100 stored in it.
  std::vector<uint8_t> out(8 + header.size());
  uint32_t marker = 0xFFFFFFFFu;
  int32_t length = static_cast<int32_t>(header.size());
  std::memcpy(out.data(), &marker, 4);
  std::memcpy(out.data() + 4, &length, 4);
  if (!header.empty()) std::memcpy(out.data() + 8, header.data(), header.size());
  return out;
}

}  // namespace arrow_ipc::testing
