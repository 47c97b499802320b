/*
 * Declares the builders with which tests assemble Arrow IPC messages as byte vectors. Fields and
 * types are functions that run later against a flatbuffer builder, so a nested schema can be
 * described before a builder exists. A Body gathers buffer bytes together with their descriptors;
 * the batch functions write the descriptors into the message, and the body bytes stay with the
 * caller. encapsulate then adds the framing in front of a finished message.
 */
#pragma once
// A small IPC writer for the unit tests: builds Schema, DictionaryBatch and
// RecordBatch messages field by field, including ones no real writer emits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arrow_ipc/buffer.hpp"
#include "arrow_message_generated.h"

namespace arrow_ipc::testing {

namespace fb = oz::arrow::flatbuf;
using Fbb = flatbuffers::FlatBufferBuilder;
using FieldFn = std::function<flatbuffers::Offset<fb::Field>(Fbb&)>;
using TypeFn = std::function<flatbuffers::Offset<void>(Fbb&)>;

// The bits and signedness describe the integer type of the indices, not of the dictionary's
// values. The id is what links a field to the dictionary_message written with the same id.
struct DictSpec {
  int64_t id = 0;
  int index_bits = 32;
  bool index_signed = true;
  bool ordered = false;
};

// type_type and the table built by `type` are not checked against each other, so the caller must
// pass a matching pair.
FieldFn field(std::string name, fb::Type type_type, TypeFn type, std::vector<FieldFn> children = {},
              bool nullable = true, std::optional<DictSpec> dictionary = std::nullopt,
              std::vector<std::pair<std::string, std::string>> metadata = {});
TypeFn int_type(int bits, bool is_signed);
TypeFn empty_type();  // for the tables without fields (Null, Utf8, Struct_, ...)

FieldFn int_field(std::string name, int bits = 32, bool is_signed = true, bool nullable = true);
FieldFn utf8_field(std::string name);

struct SchemaOptions {
  fb::MetadataVersion version = fb::MetadataVersion::V5;
  fb::Endianness endianness = fb::Endianness::Little;
  std::vector<std::pair<std::string, std::string>> metadata;
};
// Lets a call site set the options by position, in place of naming a variable and filling it.
inline SchemaOptions schema_options(fb::MetadataVersion version = fb::MetadataVersion::V5,
                                    fb::Endianness endianness = fb::Endianness::Little,
                                    std::vector<std::pair<std::string, std::string>> metadata = {}) {
  SchemaOptions o;
  o.version = version;
  o.endianness = endianness;
  o.metadata = std::move(metadata);
  return o;
}
std::vector<uint8_t> schema_message(const std::vector<FieldFn>& fields, const SchemaOptions& options = {});

// The body of a batch, buffer by buffer, each padded to 8 bytes.
struct Body {
  std::vector<uint8_t> bytes;
  // Offsets count from the start of `bytes`, and sizes leave out the padding.
  std::vector<fb::Buffer> buffers;
  void add(const void* data, size_t size);
  template <class T>
  void add_values(const std::vector<T>& values) { add(values.data(), values.size() * sizeof(T)); }
  void add_bits(const std::vector<bool>& bits);
  // An empty buffer still takes a descriptor, because readers match buffers to fields by position.
  void add_empty() { add(nullptr, 0); }
  Buffer buffer() const;  // an aligned copy of the bytes
};

struct BatchOptions {
  fb::MetadataVersion version = fb::MetadataVersion::V5;
  std::optional<fb::CompressionType> codec;
  std::vector<int64_t> variadic_counts;
  // A value here is written as it stands, so a message can claim a length that its body does not
  // have.
  std::optional<int64_t> body_length;  // default: the body's size
};
// Variadic counts are not among the parameters; set them on the returned options.
inline BatchOptions batch_options(fb::MetadataVersion version = fb::MetadataVersion::V5,
                                  std::optional<fb::CompressionType> codec = std::nullopt,
                                  std::optional<int64_t> body_length = std::nullopt) {
  BatchOptions o;
  o.version = version;
  o.codec = codec;
  o.body_length = body_length;
  return o;
}
std::vector<uint8_t> record_batch_message(int64_t length, const std::vector<fb::FieldNode>& nodes, const Body& body,
                                          const BatchOptions& options = {});
std::vector<uint8_t> dictionary_message(int64_t id, bool is_delta, int64_t length,
                                        const std::vector<fb::FieldNode>& nodes, const Body& body,
                                        const BatchOptions& options = {});
std::vector<uint8_t> tensor_message();

// The message with its continuation marker and length prefix.
std::vector<uint8_t> encapsulate(const std::vector<uint8_t>& header);

}  // namespace arrow_ipc::testing
