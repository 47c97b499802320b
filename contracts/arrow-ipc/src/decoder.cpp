/*
 * Decodes Arrow IPC messages, each a flatbuffer header with a body of raw buffers, into schemas
 * and record batches. StreamDecoder::decode verifies a header, checks its version and body length,
 * and passes it to State, which keeps the schema, the dictionaries and the decompression pool
 * between messages. The schema must come first: it creates the dictionary entries that dictionary
 * batches fill and record batches refer to. For a batch, BatchDecoder::init() decompresses and
 * plans copies, then decode_field walks the fields depth first, taking nodes and buffers in
 * message order, and validate_array checks the result before it is kept. prepare() may start
 * decompression early.
 */
#include "arrow_ipc/decoder.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow_message_generated.h"
#include "batch_walks.hpp"
#include "body_bounds.hpp"
#include "buffer_needs.hpp"
#include "contract_utils/try.hpp"
#include "decompression.hpp"
#include "growing_dictionary.hpp"
#include "layout.hpp"
#include "schema.hpp"
#include "type_name.hpp"
#include "unaligned.hpp"
#include "validate.hpp"

namespace arrow_ipc {
namespace fb = oz::arrow::flatbuf;
using detail::convert_schema;
using detail::Decompressed;
using detail::DecompressionPool;
using detail::load;
using detail::pair_at;

namespace {

// Announces that the length follows in the next 4 bytes. Read as an int32 it is -1, so it cannot
// be confused with a valid length in the framing that has no marker.
constexpr uint32_t kContinuation = 0xFFFFFFFFu;
// Limits of the flatbuffers verifier: deep enough for any real schema, small
// enough that a hostile header cannot make verification expensive.
constexpr flatbuffers::uoffset_t kVerifierMaxDepth = 128;
constexpr flatbuffers::uoffset_t kVerifierMaxTables = 1u << 20;

// Used for error text only. The header type comes from the message, so a number outside the enum
// is possible; it matches no case and ends at "unknown", as NONE does.
const char* header_name(fb::MessageHeader h) {
  switch (h) {
    case fb::MessageHeader::Schema: return "Schema";
    case fb::MessageHeader::DictionaryBatch: return "DictionaryBatch";
    case fb::MessageHeader::RecordBatch: return "RecordBatch";
    case fb::MessageHeader::Tensor: return "Tensor";
    case fb::MessageHeader::SparseTensor: return "SparseTensor";
    case fb::MessageHeader::NONE: break;
  }
  return "unknown";
}

// The flatbuffers verifier checks scalar alignment, and FlightData headers may
// sit anywhere in a gRPC buffer: verify and read an aligned copy when needed.
class AlignedHeader {
 public:
  explicit AlignedHeader(std::span<const uint8_t> bytes) {
    if (reinterpret_cast<uintptr_t>(bytes.data()) % 8 == 0) {
      view_ = bytes;
    } else {
      // Words of 64 bits give storage aligned for the widest scalar. The count rounds up, so 13
      // bytes take 2 words, while the view below still covers 13 bytes.
      copy_.resize((bytes.size() + 7) / 8);
      // The source pointer of an empty span may be null, which memcpy does not allow even for 0
      // bytes.
      if (!bytes.empty()) std::memcpy(copy_.data(), bytes.data(), bytes.size());
      view_ = {reinterpret_cast<const uint8_t*>(copy_.data()), bytes.size()};
    }
  }
  std::span<const uint8_t> view() const { return view_; }

 private:
  std::vector<uint64_t> copy_;
  // Points into either the caller's bytes or copy_, so the view and every flatbuffer pointer taken
  // from it last only as long as this object and those bytes.
  std::span<const uint8_t> view_;
};

// Has to succeed before fb::GetMessage is used on the same bytes, because the generated accessors
// follow offsets without checking them. It proves structure only: body length, version and the
// presence of the header table remain for the callers to check.
bool verify_message(std::span<const uint8_t> bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), kVerifierMaxDepth, kVerifierMaxTables);
  return fb::VerifyMessageBuffer(verifier);
}

Status check_version(fb::MetadataVersion v) {
  if (v == fb::MetadataVersion::V4 || v == fb::MetadataVersion::V5) return {};
  if (v >= fb::MetadataVersion::V1 && v < fb::MetadataVersion::V4) {
    // The enum counts from 0 for V1, hence the + 1: the value 2 is reported as V3.
    return fail(Error::not_implemented("metadata version V" + std::to_string(static_cast<int>(v) + 1) +
                                       " is not supported; expected V4 or V5"));
  }
  return fail(Error::not_implemented("unknown metadata version " + std::to_string(static_cast<int>(v))));
}

// ---------------------------------------------------------------- dictionaries

struct DictionaryEntry {
  Field value_field;  // the encoded field with its dictionary encoding taken off
  // Null until the first batch that is not a delta has been accepted. Changes put a new pointer
  // here, so a batch decoded earlier keeps the values it was given.
  ArrayPtr values;
  detail::GrowingDictionary deltas{};  // where the deltas to `values` are written
};

using DictionaryMap = std::map<int64_t, DictionaryEntry>;

// The first place, walking two values of the same types alike, where their
// fields take different dictionaries.
std::optional<std::pair<const Field*, const Field*>> other_nested_dictionary(const DataType& a, const DataType& b) {
  // Callers run same_types first: b is indexed by a's child count, and y.dictionary is read
  // wherever x has one. The returned pointers refer into a and b, so they are good only while both
  // live.
  for (size_t i = 0; i < a.children.size(); ++i) {
    const Field& x = a.children[i];
    const Field& y = b.children[i];
    // An id is compared before the walk goes deeper, so the outermost difference on a path is the
    // one reported. Where x takes 1 and y takes 2, that pair is returned at once.
    if (x.dictionary && x.dictionary->id != y.dictionary->id) return std::pair(&x, &y);
    if (auto other = other_nested_dictionary(x.type, y.type)) return other;
  }
  return std::nullopt;
}

// Several fields may name one dictionary id, and each then takes that one
// dictionary: its batches are decoded by the values of the first, whose
// types and nested dictionary ids every other must have.
Status collect_dictionaries(const Field& field, DictionaryMap& out) {
  if (field.dictionary) {
    const int64_t id = field.dictionary->id;
    if (auto it = out.find(id); it == out.end()) {
      // Without its encoding the copy describes the values themselves, so decode_field later lays
      // out the dictionary's strings or structs and not the indices into it.
      Field value = field;
      value.dictionary.reset();
      out.emplace(id, DictionaryEntry{std::move(value), nullptr});
    } else {
      const Field& first = it->second.value_field;
      const std::string both = "fields '" + first.name + "' and '" + field.name + "' share dictionary " +
                               std::to_string(id) + " but their values ";
      // Types are compared before nested ids because the walk in other_nested_dictionary needs
      // both sides to have the same shape.
      if (!same_types(first.type, field.type)) {
        return fail(Error::ipc(both + "differ in type: " + detail::type_name(first.type) + " and " +
                               detail::type_name(field.type)));
      }
      if (auto other = other_nested_dictionary(first.type, field.type)) {
        auto [x, y] = *other;
        return fail(Error::ipc(both + "take different dictionaries: '" + x->name + "' takes " +
                               std::to_string(x->dictionary->id) + " and '" + y->name + "' takes " +
                               std::to_string(y->dictionary->id)));
      }
      // Its nested dictionaries are then the first's, collected with it.
      return {};
    }
  }
  // Reached by a field without a dictionary and by the first field to name an id. A dictionary's
  // values can hold encoded fields too: a struct with dictionary 0 and a child with dictionary 1
  // adds both ids.
  for (const Field& child : field.type.children) {
    OZ_TRY(collect_dictionaries(child, out));
  }
  return {};
}

// ---------------------------------------------------------------- record batches

class BatchDecoder {
 public:
  using Decompress = std::function<Result<Decompressed>(const fb::RecordBatch&, fb::CompressionType, const Buffer&,
                                                        std::span<const int64_t>)>;

  // `fields` are those the batch carries: the schema's, or a dictionary's values.
  BatchDecoder(const fb::RecordBatch& rb, const Buffer& body, MetadataVersion version, std::span<const Field> fields,
               const DictionaryMap& dicts, const DecodeOptions& options, Decompress decompress)
      : rb_(rb), body_(body), version_(version), fields_(fields), dicts_(dicts), options_(options),
        decompress_(std::move(decompress)) {}

  // Must succeed before the first decode_field: next_buffer relies on the codec and the
  // decompressed buffers set here, and aligned_copy on the planned spans.
  Status init() {
    needs_ = detail::buffer_needs(fields_, rb_, version_, options_.max_type_depth);
    if (detail::BatchWalkRecord* record = detail::BatchWalkRecord::current()) walks_ = &record->add(needs_);
    if (const fb::BodyCompression* c = rb_.compression()) {
      // Method and codec are both settled before decompress_ is called, so it is only ever handed
      // LZ4_FRAME or ZSTD.
      if (c->method() != fb::BodyCompressionMethod::BUFFER) {
        return fail(Error::not_implemented("unknown body compression method " +
                                           std::to_string(static_cast<int>(c->method()))));
      }
      if (c->codec() != fb::CompressionType::LZ4_FRAME && c->codec() != fb::CompressionType::ZSTD) {
        return fail(Error::not_implemented("unknown compression codec " +
                                           std::to_string(static_cast<int>(c->codec()))));
      }
      codec_ = c->codec();
      // The whole batch is decompressed before the walk, with needs_ saying how much of each entry
      // the fields can use. The walk then only picks up results by index.
      auto out = decompress_(rb_, *codec_, body_, needs_);
      if (!out) return fail(out.error());
      decompressed_ = std::move(out->buffers);
      prechecked_ = std::move(out->prechecked);
    }
    // Comes last because, with a codec, the plan is made from the buffers that decompression
    // returned and not from the message's entries.
    plan_aligned_copies();
    return {};
  }

  // What was checked of the decompressed buffers, for validate_array.
  const detail::PrecheckedBuffers& prechecked() const { return prechecked_; }

  Result<ArrayPtr> decode_field(const Field& field, int depth) {
    // Top-level fields enter at depth 1 and each level of children adds 1. With a max_type_depth
    // of 64, depth 65 still passes and 66 is refused, which bounds the recursion.
    if (depth > options_.max_type_depth + 1) return fail(Error::ipc("arrays are nested too deeply"));
    // A field's node is taken before those of its children, so nodes are consumed parent first, in
    // the order the message lists them.
    auto node = next_node(field);
    if (!node) return fail(node.error());
    auto array = std::make_shared<ArrayData>();
    array->length = node->first;
    array->null_count = node->second;
    // Both numbers come straight from the message. Length 3 with null count 4 stops here, as does
    // any negative number; a huge length passes and still has to be held against the buffers.
    if (array->length < 0 || array->null_count < 0 || array->null_count > array->length) {
      return fail(Error::ipc("field '" + field.name + "': expected a length >= 0 and a null count between 0 and " +
                             "the length but found length " + std::to_string(array->length) + " and null count " +
                             std::to_string(array->null_count)));
    }
    Status st = decode_layout(field, *array, depth);
    if (!st) return fail(st.error());
    return ArrayPtr(std::move(array));
  }

 private:
  Result<std::pair<int64_t, int64_t>> next_node(const Field& field) {
    const auto* nodes = rb_.nodes();
    if (!nodes || node_i_ >= nodes->size()) {
      return fail(Error::ipc("the record batch has too few field nodes: field '" + field.name +
                             "' needs node " + std::to_string(node_i_) + " but there are " +
                             std::to_string(nodes ? nodes->size() : 0)));
    }
    // Each node is handed out once, in call order. Fields must therefore be decoded in schema
    // order and none skipped, or every later field would get another's node.
    return pair_at(nodes->Data(), node_i_++);
  }

  Result<Buffer> next_buffer(const Field& field) {
    const auto* buffers = rb_.buffers();
    if (!buffers || buffer_i_ >= buffers->size()) {
      return fail(Error::ipc("the record batch has too few buffers: field '" + field.name + "' needs buffer " +
                             std::to_string(buffer_i_) + " but there are " +
                             std::to_string(buffers ? buffers->size() : 0)));
    }
    // The position is kept because it addresses both the message's entry and, with a codec, its
    // decompressed buffer.
    size_t index = buffer_i_++;
    auto [offset, length] = pair_at(buffers->Data(), index);
    // Checked for compressed batches as well, and before slice(), so an entry that reaches past
    // the body is reported with its index and never turned into a buffer.
    if (!detail::lies_within(offset, length, body_.size())) {
      return fail(detail::outside_body(index, offset, length, body_.size()));
    }
    // needs_ and this walk have to count entries alike. Should the walk reach further than
    // decompression did, this is an error instead of a read past the vector.
    if (codec_ && index >= decompressed_.size()) {
      return fail(Error::ipc("field '" + field.name + "' takes buffer " + std::to_string(index) +
                             ", which was not decompressed for it"));
    }
    Buffer raw = codec_ ? decompressed_[index] : body_.slice(offset, length);
    // Consumers may load 64-bit values straight from the buffer.
    if (reinterpret_cast<uintptr_t>(raw.data()) % 8 != 0) return aligned_copy(raw);
    return raw;
  }

  // Misaligned entries are copied, each stretch of the body once per
  // misalignment: the entries of one misalignment point into one aligned copy
  // of the span of the body they cover, made when the first is taken. Copies
  // of one entry each would let a table that lists one region many times cost
  // its size as often.
  struct AlignedCopy {
    // Stays -1 until the plan meets an entry of this misalignment. After that, begin to end is the
    // smallest stretch of the body, in body offsets, that covers all planned entries of that kind.
    int64_t begin = -1;
    int64_t end = 0;
    Buffer copy;
  };

  // Where `raw` lies in the body, or -1.
  int64_t body_offset(const Buffer& raw) const {
    // Compared as integers because a decompressed buffer may belong to another allocation, where
    // ordering the pointers themselves has no defined meaning.
    auto at = reinterpret_cast<uintptr_t>(raw.data()), base = reinterpret_cast<uintptr_t>(body_.data());
    // The tests run in this order so that neither subtraction goes below zero. With a body of 100
    // bytes at address 1000, 40 bytes at 1060 give offset 60, since 60 <= 100 - 40; at 1061 the
    // result is -1.
    if (raw.empty() || raw.size() > body_.size() || at < base ||
        at - base > static_cast<uintptr_t>(body_.size() - raw.size())) {
      return -1;
    }
    return static_cast<int64_t>(at - base);
  }

  // Only widens the spans and copies nothing, so a batch whose buffers are all aligned pays for no
  // copy.
  void plan_aligned_copies() {
    const auto* buffers = rb_.buffers();
    for (size_t i = 0; i < needs_.size(); ++i) {
      Buffer raw;
      if (codec_) {
        if (i < decompressed_.size()) raw = decompressed_[i];
      } else {
        auto [offset, length] = pair_at(buffers->Data(), i);
        // Skipped without an error here; next_buffer reports the entry when a field comes to take
        // it.
        if (!detail::lies_within(offset, length, body_.size())) continue;
        raw = body_.slice(offset, length);
      }
      int64_t at = body_offset(raw);
      auto address = reinterpret_cast<uintptr_t>(raw.data());
      if (at < 0 || address % 8 == 0) continue;
      // In a body whose address is 1 modulo 8, entries of 24 bytes at offsets 0 and 24 both fall
      // in slot 1, and its span becomes 0 to 48.
      AlignedCopy& c = aligned_[address % 8];
      if (c.begin < 0 || at < c.begin) c.begin = at;
      c.end = std::max(c.end, at + raw.size());
    }
  }

  Result<Buffer> aligned_copy(const Buffer& raw) {
    int64_t at = body_offset(raw);
    AlignedCopy& c = aligned_[reinterpret_cast<uintptr_t>(raw.data()) % 8];
    // A buffer outside the body, or one the plan does not cover, gets a copy of its own, so the
    // result is right even without a plan for it.
    if (at < 0 || c.begin < 0 || at < c.begin || at + raw.size() > c.end) return Buffer::copy_of(raw.span());
    // The first entry taken pays for the copy of the whole span; later ones of the same
    // misalignment find it made and share its memory.
    if (!c.copy.data()) {
      auto copy = Buffer::copy_of(body_.slice(c.begin, c.end - c.begin).span());
      if (!copy) return fail(copy.error());
      c.copy = std::move(*copy);
    }
    // The slice is aligned as well: all entries of a slot have the same address modulo 8, so their
    // distance from begin is a multiple of 8. With begin 0, the entry at offset 24 starts 24 bytes
    // into the copy.
    return c.copy.slice(at - c.begin, raw.size());
  }

  // The array's buffers and children by the layout of its type, as the
  // needs walk counted them.
  Status decode_layout(const Field& field, ArrayData& array, int depth) {
    // The steps below follow the message's order: the field's own buffers, then its variadic ones,
    // then those of its children. next_buffer simply gives the next entry, so a changed order
    // would pair fields with the wrong buffers.
    const std::optional<detail::Layout> layout = detail::layout_of(field, version_);
    if (!layout) {
      return fail(Error::not_implemented("field '" + field.name + "' has a type this reader cannot carry"));
    }
    if (!layout->own_nulls) OZ_TRY(drop_own_nulls(field, array, *layout));
    for (const detail::BufferSpec& spec : layout->buffers()) {
      // An entry is taken even when it is not kept, as with the validity entry of a V4 union;
      // otherwise every buffer after it would be off by one.
      auto b = next_buffer(field);
      if (!b) return fail(b.error());
      if (walks_) walks_->taken.push_back(detail::entry_need(spec, array.length));
      if (spec.kept) array.buffers.push_back(std::move(*b));
    }
    if (layout->variadic) OZ_TRY(push_variadic_buffers(field, array));
    if (field.dictionary) OZ_TRY(attach_dictionary(field, array));
    if (layout->children) OZ_TRY(push_children(field, array, depth));
    return {};
  }

  // The C interface has no place for a union's own nulls, yet metadata V4
  // gives a union a validity entry: read as it stands, a slot its null count
  // calls null would show its child's value. Such a union is refused
  // whatever its bitmap holds, as pyarrow's reader refuses it; the counts of
  // V5 unions and of run-end encoded arrays, which no bitmap backs, are
  // dropped as pyarrow drops them.
  static Status drop_own_nulls(const Field& field, ArrayData& array, const detail::Layout& layout) {
    // The count is tested first because a layout may have no buffers of its own, and then there is
    // no first role to look at.
    const bool dropped_validity = layout.buffer_count > 0 && layout.buffer[0].role == detail::BufferRole::Validity;
    // A null count of 1 is thus refused for a V4 union, while a V5 union with the same count goes
    // on and has it set to 0 below.
    if (field.type.id == TypeId::Union && dropped_validity && array.null_count != 0) {
      return fail(Error::ipc("invalid array for field '" + field.name + "' (" + detail::type_name(field.type) +
                             "): expected a null count of 0 but found " + std::to_string(array.null_count) +
                             " (a V4 union's own nulls have no place in the C data interface)"));
    }
    array.null_count = 0;
    return {};
  }

  Status push_children(const Field& field, ArrayData& array, int depth) {
    // Each child is decoded completely, with its own descendants, before the next one starts,
    // which keeps the shared cursors in step with the message.
    for (const Field& child : field.type.children) {
      auto c = decode_field(child, depth + 1);
      if (!c) return fail(c.error());
      array.children.push_back(std::move(*c));
    }
    return {};
  }

  Status attach_dictionary(const Field& field, ArrayData& array) {
    auto it = dicts_.find(field.dictionary->id);
    // The schema creates an entry for each id it names, but its values are null until a dictionary
    // batch arrives. Both cases mean the same to the sender, so they share one error.
    if (it == dicts_.end() || !it->second.values) {
      return fail(Error::ipc("field '" + field.name + "': no dictionary with id " +
                             std::to_string(field.dictionary->id) + " was received before this batch"));
    }
    array.dictionary = it->second.values;
    return {};
  }

  // The data buffers of a view array, as many as the batch's next variadic
  // count says, then the buffer of their sizes.
  Status push_variadic_buffers(const Field& field, ArrayData& array) {
    // The message holds one count for each view array, in walk order, so variadic_i_ moves on once
    // for each call and not once for each buffer.
    const auto* counts = rb_.variadicBufferCounts();
    if (!counts || variadic_i_ >= counts->size()) {
      return fail(Error::ipc("field '" + field.name + "': the record batch lacks the variadic buffer count " +
                             std::to_string(variadic_i_)));
    }
    int64_t n = load<int64_t>(counts->Data() + 8 * variadic_i_++);
    const auto* buffers = rb_.buffers();
    // Cannot wrap below zero: next_buffer advances buffer_i_ only while it is less than the number
    // of entries.
    int64_t left = buffers ? static_cast<int64_t>(buffers->size() - buffer_i_) : 0;
    // Bounds n before it sizes an allocation and a loop. With 3 entries left, a count of 5 or of
    // -1 is refused here.
    if (n < 0 || n > left) {
      return fail(Error::ipc("field '" + field.name + "': expected a variadic buffer count between 0 and " +
                             std::to_string(left) + " but found " + std::to_string(n)));
    }
    uint8_t* sizes_out = nullptr;
    auto sizes = Buffer::allocate(n * 8, &sizes_out);
    if (!sizes) return fail(sizes.error());
    for (int64_t i = 0; i < n; ++i) {
      auto b = next_buffer(field);
      if (!b) return fail(b.error());
      if (walks_) walks_->taken.push_back(detail::kVariableNeed);
      // Taken from the buffer as it will be handed out, after decompression, and not from the
      // length in the message, which for a compressed entry is that of the compressed bytes.
      int64_t size = b->size();
      std::memcpy(sizes_out + i * 8, &size, 8);
      array.buffers.push_back(std::move(*b));
    }
    // The sizes go last, where the C data interface expects a view array's int64 lengths. With n =
    // 0 this buffer is still added, holding no sizes.
    array.buffers.push_back(std::move(*sizes));
    return {};
  }

  // The decoder refers to the message, body, dictionaries and options without owning them, so it
  // has to stay within the call that decodes the message.
  const fb::RecordBatch& rb_;
  const Buffer& body_;
  MetadataVersion version_;
  std::span<const Field> fields_;
  const DictionaryMap& dicts_;
  const DecodeOptions& options_;
  std::optional<fb::CompressionType> codec_;
  std::vector<int64_t> needs_;  // of the buffer entries the fields use
  std::vector<Buffer> decompressed_;
  std::array<AlignedCopy, 8> aligned_;  // by the address modulo 8
  detail::PrecheckedBuffers prechecked_;
  Decompress decompress_;
  detail::BatchWalks* walks_ = nullptr;  // when the walks are recorded (batch_walks.hpp)
  // These three cursors only move forward and belong to the whole message. One BatchDecoder
  // therefore serves exactly one walk over one batch.
  size_t node_i_ = 0;
  size_t buffer_i_ = 0;
  size_t variadic_i_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- encapsulated messages

namespace {

Result<SchemaPtr> decode_schema_message(std::span<const uint8_t> bytes, const DecodeOptions& options) {
  if (bytes.size() < 4) {
    return fail(Error::parse("The buffer length is less than 4 and missing the continuation marker or length of buffer"));
  }
  // Right for the older framing, which has only a 4-byte length; replaced below when the marker
  // adds 4 more bytes.
  std::span<const uint8_t> rest = bytes.subspan(4);
  uint32_t first = load<uint32_t>(bytes.data());
  int32_t length;
  // For example, FF FF FF FF 10 01 00 00 is the marker and then a length of 272, while 10 01 00 00
  // alone at the start is the same length in the older framing.
  if (first == kContinuation) {
    if (bytes.size() < 8) return fail(Error::parse("The buffer length is less than 8 and missing the length of buffer"));
    length = load<int32_t>(bytes.data() + 4);
    rest = bytes.subspan(8);
  } else {
    length = static_cast<int32_t>(first);
  }
  // Has to precede the casts to size_t below, which would turn a negative length into a huge one.
  if (length < 0) {
    return fail(Error::parse("The encapsulated message's reported length is negative (" + std::to_string(length) + ")"));
  }
  if (rest.size() < static_cast<size_t>(length)) {
    return fail(Error::parse("The buffer length (" + std::to_string(rest.size()) +
                             ") is less than the encapsulated message's reported length (" + std::to_string(length) +
                             ")"));
  }
  // Only the declared length is read; bytes that follow the message are ignored.
  AlignedHeader header(rest.first(static_cast<size_t>(length)));
  if (!verify_message(header.view())) {
    return fail(Error::parse("Unable to get root as message: the flatbuffer failed verification (" +
                             std::to_string(length) + " bytes)"));
  }
  const fb::Message* message = fb::GetMessage(header.view().data());
  // Null when the message is of another kind or its header table is missing, so one error covers
  // both.
  const fb::Schema* schema = message->header_as_Schema();
  if (!schema) return fail(Error::parse("Unable to convert flight info to a schema"));
  auto version = check_version(message->version());
  if (!version) return fail(version.error());
  // The length goes along as the limit for what the schema may hold: one long string listed by
  // many fields is refused once the total exceeds the message.
  return convert_schema(schema, options, static_cast<size_t>(length));
}

}  // namespace

Result<SchemaPtr> decode_encapsulated_schema(std::span<const uint8_t> bytes, const DecodeOptions& options) {
  // Turns a failed allocation into an error result; other exceptions pass through.
  try {
    return decode_schema_message(bytes, options);
  } catch (const std::bad_alloc&) {
    return fail(Error::memory("out of memory while decoding the schema"));
  }
}

Result<std::optional<EncapsulatedMessage>> read_encapsulated_message(const Buffer& data, int64_t offset) {
  if (offset < 0 || offset > data.size()) return fail(Error::invalid("offset outside the data"));
  int64_t left = data.size() - offset;
  // An empty optional means the end of the stream, here because the data stops exactly between two
  // messages. A remainder of 1 to 3 bytes is an error instead.
  if (left == 0) return std::optional<EncapsulatedMessage>();
  const uint8_t* p = data.data() + offset;
  if (left < 4) {
    return fail(Error::ipc("expected a message length at offset " + std::to_string(offset) + " but found " +
                           std::to_string(left) + " bytes"));
  }
  int64_t prefix = 4;
  int32_t length = load<int32_t>(p);
  if (static_cast<uint32_t>(length) == kContinuation) {
    if (left < 8) {
      return fail(Error::ipc("expected a message length after the continuation marker at offset " +
                             std::to_string(offset)));
    }
    length = load<int32_t>(p + 4);
    prefix = 8;
  }
  // A length of zero, with or without the marker before it, ends the stream, and whatever follows
  // it is not read.
  if (length == 0) return std::optional<EncapsulatedMessage>();
  // Compared with what remains instead of adding to the offset, so no sum can overflow. left -
  // prefix is never negative after the checks above.
  if (length < 0 || length > left - prefix) {
    return fail(Error::ipc("message at offset " + std::to_string(offset) + " declares a header of " +
                           std::to_string(length) + " bytes but " + std::to_string(left - prefix) + " remain"));
  }
  std::span<const uint8_t> header(p + prefix, static_cast<size_t>(length));
  AlignedHeader aligned(header);
  if (!verify_message(aligned.view())) {
    return fail(Error::ipc("the message header at offset " + std::to_string(offset) + " is no valid flatbuffer Message"));
  }
  int64_t body_length = fb::GetMessage(aligned.view().data())->bodyLength();
  // The body starts right after the header's declared length, so any padding between them has to
  // be counted in that length.
  int64_t body_start = prefix + length;
  if (body_length < 0 || body_length > left - body_start) {
    return fail(Error::ipc("message at offset " + std::to_string(offset) + " declares a body of " +
                           std::to_string(body_length) + " bytes but " + std::to_string(left - body_start) +
                           " remain"));
  }
  EncapsulatedMessage m;
  // The span into the data is returned and not the aligned copy, which ends with this function;
  // whoever reads the header again must align it again.
  m.header = header;
  m.body = data.slice(offset + body_start, body_length);
  // The distance to the next message: a prefix of 8, a header of 200 and a body of 64 give 272.
  // The checks above keep it within the data.
  m.size = body_start + body_length;
  return std::optional<EncapsulatedMessage>(std::move(m));
}

// ---------------------------------------------------------------- stream decoder

struct StreamDecoder::State {
  // Declared before the decompression pool, whose initializer uses it, since members are
  // initialized in this order.
  DecodeOptions options;
  SchemaPtr schema;
  MetadataVersion version = MetadataVersion::V5;
  DictionaryMap dictionaries;
  DecompressionPool decompression{options};

  void prepare(std::span<const uint8_t> header_bytes, const Buffer& body);

  State() = default;
  // References and a captured this point into State while a batch is decoded. StreamDecoder holds
  // it by pointer, so moving a decoder leaves it at its address.
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  BatchDecoder batch_decoder(const fb::RecordBatch& rb, const Buffer& body, MetadataVersion mv,
                             std::span<const Field> fields) {
    return BatchDecoder(rb, body, mv, fields, dictionaries, options,
                        [this](const fb::RecordBatch& r, fb::CompressionType codec, const Buffer& b,
                               std::span<const int64_t> needs) { return decompression.decompress(r, codec, b, needs); });
  }

  Status decode_schema(const fb::Schema& header, MetadataVersion mv, size_t header_bytes);
  Status decode_dictionary_batch(const fb::DictionaryBatch& db, const Buffer& body, MetadataVersion mv);
  Result<RecordBatch> decode_record_batch(const fb::RecordBatch& rb, const Buffer& body, MetadataVersion mv);
};

Status StreamDecoder::State::decode_schema(const fb::Schema& header, MetadataVersion mv, size_t header_bytes) {
  if (schema) return fail(Error::ipc("Unexpectedly saw multiple Schema messages in FlightData stream"));
  auto converted = convert_schema(&header, options, header_bytes);
  if (!converted) return fail(converted.error());
  // Collected in a local map, and moved in together with the schema only after every field has
  // passed. A refused schema leaves the decoder without one, so a batch cannot be decoded against
  // half of it.
  DictionaryMap collected;
  for (const Field& f : (*converted)->fields) {
    auto st = collect_dictionaries(f, collected);
    if (!st) return fail(st.error());
  }
  schema = std::move(*converted);
  dictionaries = std::move(collected);
  version = mv;
  return {};
}

Status StreamDecoder::State::decode_dictionary_batch(const fb::DictionaryBatch& db, const Buffer& body,
                                                     MetadataVersion mv) {
  const std::string id = std::to_string(db.id());
  auto it = dictionaries.find(db.id());
  // Entries come from the schema alone, so a batch for an id such as 99 that no field names is
  // refused and not stored.
  if (it == dictionaries.end()) {
    return fail(Error::ipc("dictionary batch for id " + id + ", which no field of the schema uses"));
  }
  if (!db.data()) return fail(Error::ipc("dictionary batch " + id + " has no data"));
  DictionaryEntry& entry = it->second;
  // The values are decoded like a record batch with a single column, whose field is the entry's
  // value_field.
  BatchDecoder decoder = batch_decoder(*db.data(), body, mv, std::span(&entry.value_field, 1));
  auto st = decoder.init();
  if (!st) return fail(st.error());
  auto values = decoder.decode_field(entry.value_field, 1);
  if (!values) return fail(values.error().with_context("dictionary " + id + ": "));
  if ((*values)->length != db.data()->length()) {
    return fail(Error::ipc("dictionary " + id + ": expected " + std::to_string(db.data()->length()) +
                           " values but the field node has " + std::to_string((*values)->length)));
  }
  // Nothing in the entry has been touched yet, so a batch that fails here leaves the values in
  // force as they were.
  auto valid = detail::validate_array(entry.value_field, **values, decoder.prechecked());
  if (!valid) return fail(valid.error().with_context("dictionary " + id + ": "));
  if (!db.isDelta()) {
    entry.values = std::move(*values);
    return {};
  }
  // Tested after decoding, so a malformed delta is reported for its contents first, even when it
  // also comes too early.
  if (!entry.values) return fail(Error::ipc("delta for dictionary " + id + " before its first batch"));
  // Appending gives the full dictionary and not just the addition: "a", null and then the delta
  // "bb", "c" make 4 values, so index 3 in a later batch means "c".
  auto merged = entry.deltas.append(entry.value_field, entry.values, **values);
  if (!merged) return fail(merged.error().with_context("dictionary " + id + " delta: "));
  entry.values = std::move(*merged);
  return {};
}

Result<RecordBatch> StreamDecoder::State::decode_record_batch(const fb::RecordBatch& rb, const Buffer& body,
                                                              MetadataVersion mv) {
  if (rb.length() < 0) return fail(Error::ipc("negative record batch length " + std::to_string(rb.length())));
  // One decoder serves all columns, because each column starts at the node and buffer where the
  // one before it stopped.
  BatchDecoder decoder = batch_decoder(rb, body, mv, schema->fields);
  auto st = decoder.init();
  if (!st) return fail(st.error());
  RecordBatch batch;
  batch.schema = schema;
  batch.length = rb.length();
  batch.columns.reserve(schema->fields.size());
  for (const Field& field : schema->fields) {
    auto column = decoder.decode_field(field, 1);
    if (!column) return fail(column.error());
    // Applies to top-level columns only. A nested child may have another length than its parent,
    // so that is left to validate_array.
    if ((*column)->length != batch.length) {
      return fail(Error::ipc("column '" + field.name + "' has " + std::to_string((*column)->length) +
                             " rows but the record batch has " + std::to_string(batch.length)));
    }
    auto valid = detail::validate_array(field, **column, decoder.prechecked());
    if (!valid) return fail(valid.error());
    batch.columns.push_back(std::move(*column));
  }
  // Buffer entries left over after the last column are not counted as an error here.
  return batch;
}

StreamDecoder::StreamDecoder(DecodeOptions options) : state_(std::make_unique<State>()) {
  state_->options = options;
}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// State.
StreamDecoder::~StreamDecoder() = default;
// A decoder that was moved from has no State; it may be destroyed or assigned to, but its other
// methods must not be called.
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;

// Holds null until decode() has accepted a schema message.
const SchemaPtr& StreamDecoder::schema() const { return state_->schema; }

// Starts decompressing a compressed batch on the helpers. Anything this
// cannot use is left for decode() to find and report in its turn.
void StreamDecoder::State::prepare(std::span<const uint8_t> header_bytes, const Buffer& body) {
  // Without a schema the fields of a batch are unknown, and with a single thread there is no
  // helper to do the work.
  if (header_bytes.empty() || !schema || decompression.thread_count() <= 1) return;
  AlignedHeader header(header_bytes);
  if (!verify_message(header.view())) return;
  const fb::Message* message = fb::GetMessage(header.view().data());
  if (!check_version(message->version())) return;
  const fb::RecordBatch* rb = message->header_as_RecordBatch();
  std::span<const Field> fields = schema->fields;
  // For a dictionary batch both the inner record batch and the fields are replaced, as its buffers
  // belong to the value field. A missing inner batch is caught by the null test below.
  if (const fb::DictionaryBatch* db = message->header_as_DictionaryBatch()) {
    auto it = dictionaries.find(db->id());
    if (it == dictionaries.end()) return;
    rb = db->data();
    fields = std::span(&it->second.value_field, 1);
  }
  if (!rb || !rb->compression() || rb->compression()->method() != fb::BodyCompressionMethod::BUFFER) return;
  fb::CompressionType codec = rb->compression()->codec();
  if (codec != fb::CompressionType::LZ4_FRAME && codec != fb::CompressionType::ZSTD) return;
  int64_t body_length = message->bodyLength();
  if (body_length < 0 || body_length > body.size()) return;
  MetadataVersion mv = message->version() == fb::MetadataVersion::V4 ? MetadataVersion::V4 : MetadataVersion::V5;
  // Body slice and needs are worked out by the same steps as in decode() and init(), so that the
  // work done ahead covers what decode() will ask for.
  decompression.prepare(*rb, codec, body.slice(0, body_length),
                        detail::buffer_needs(fields, *rb, mv, options.max_type_depth));
}

void StreamDecoder::prepare(std::span<const uint8_t> header, const Buffer& body) {
  try {
    state_->prepare(header, body);
  } catch (const std::bad_alloc&) {
    // Only a head start is lost.
  }
}

Result<std::optional<RecordBatch>> StreamDecoder::decode(std::span<const uint8_t> header_bytes, const Buffer& body) {
  using Out = std::optional<RecordBatch>;
  State& s = *state_;
  // An empty header carries no message: success without a batch, and the state is untouched.
  if (header_bytes.empty()) return Out();
  AlignedHeader header(header_bytes);
  if (!verify_message(header.view())) {
    return fail(Error::ipc("the message header (" + std::to_string(header_bytes.size()) +
                           " bytes) is no valid flatbuffer Message"));
  }
  const fb::Message* message = fb::GetMessage(header.view().data());
  auto version = check_version(message->version());
  if (!version) return fail(version.error());
  // Exact because check_version has let only V4 and V5 through.
  MetadataVersion mv = message->version() == fb::MetadataVersion::V4 ? MetadataVersion::V4 : MetadataVersion::V5;
  int64_t body_length = message->bodyLength();
  if (body_length < 0 || body_length > body.size()) {
    return fail(Error::ipc("expected a body of " + std::to_string(body_length) + " bytes but found " +
                           std::to_string(body.size())));
  }
  // The body given may be longer than declared. Cutting it here makes every later bounds check
  // refer to the declared length.
  Buffer message_body = body.slice(0, body_length);
  const fb::MessageHeader kind = message->header_type();
  // The verifier accepts a header type without its table. This test is what allows the cases below
  // to dereference the typed header.
  if (kind != fb::MessageHeader::NONE && !message->header()) {
    return fail(Error::ipc(std::string("the ") + header_name(kind) + " message has no header table"));
  }
  const bool batch = kind == fb::MessageHeader::DictionaryBatch || kind == fb::MessageHeader::RecordBatch;
  // decode_record_batch reads schema->fields without a test of its own. Tensor messages are not
  // held to this, so they are reported as unsupported even before a schema.
  if (batch && !s.schema) {
    return fail(Error::ipc(std::string("expected a Schema message first but found a ") + header_name(kind) +
                           " message"));
  }
  switch (kind) {
    case fb::MessageHeader::Schema: {
      auto st = s.decode_schema(*message->header_as_Schema(), mv, header_bytes.size());
      if (!st) return fail(st.error());
      // Schema and dictionary messages change the state only, so success is an empty optional,
      // which callers must tell apart from an error.
      return Out();
    }
    case fb::MessageHeader::DictionaryBatch: {
      auto st = s.decode_dictionary_batch(*message->header_as_DictionaryBatch(), message_body, mv);
      if (!st) return fail(st.error());
      return Out();
    }
    case fb::MessageHeader::RecordBatch: {
      auto rb = s.decode_record_batch(*message->header_as_RecordBatch(), message_body, mv);
      if (!rb) return fail(rb.error());
      return Out(std::move(*rb));
    }
    case fb::MessageHeader::Tensor:
    case fb::MessageHeader::SparseTensor:
      return fail(Error::not_implemented(std::string(header_name(kind)) + " messages are not supported"));
    case fb::MessageHeader::NONE:
      break;
  }
  // Reached by NONE and by numbers the enum does not name.
  return fail(Error::ipc("unknown message header type " + std::to_string(static_cast<int>(kind))));
}

}  // namespace arrow_ipc
