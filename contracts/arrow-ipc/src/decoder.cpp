#include "arrow_ipc/decoder.hpp"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <system_error>
#include <functional>
#include <thread>
#include <vector>
#include <string>
#include <utility>

#include "arrow_message_generated.h"
#include "internal.hpp"
#include "worker_pool.hpp"

namespace arrow_ipc {
namespace fb = oz::arrow::flatbuf;
using detail::load;
using detail::WorkerPool;

namespace {

constexpr uint32_t kContinuation = 0xFFFFFFFFu;
// Below this much decompressed data per message, waking helper threads costs
// more than it saves. The work is counted by what comes out: data that
// compresses well is small on the wire but no quicker to decompress.
constexpr int64_t kParallelDecompressionBytes = int64_t{1} << 20;
// Limits of the flatbuffers verifier: deep enough for any real schema, small
// enough that a hostile header cannot make verification expensive.
constexpr flatbuffers::uoffset_t kVerifierMaxDepth = 128;
constexpr flatbuffers::uoffset_t kVerifierMaxTables = 1u << 20;

std::string str(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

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
      copy_.resize((bytes.size() + 7) / 8);
      if (!bytes.empty()) std::memcpy(copy_.data(), bytes.data(), bytes.size());
      view_ = {reinterpret_cast<const uint8_t*>(copy_.data()), bytes.size()};
    }
  }
  std::span<const uint8_t> view() const { return view_; }

 private:
  std::vector<uint64_t> copy_;
  std::span<const uint8_t> view_;
};

bool verify_message(std::span<const uint8_t> bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), kVerifierMaxDepth, kVerifierMaxTables);
  return fb::VerifyMessageBuffer(verifier);
}

Status check_version(fb::MetadataVersion v) {
  if (v == fb::MetadataVersion::V4 || v == fb::MetadataVersion::V5) return {};
  if (v >= fb::MetadataVersion::V1 && v < fb::MetadataVersion::V4) {
    return fail(Error::not_implemented("metadata version V" + std::to_string(static_cast<int>(v) + 1) +
                                       " is not supported; expected V4 or V5"));
  }
  return fail(Error::not_implemented("unknown metadata version " + std::to_string(static_cast<int>(v))));
}

// ---------------------------------------------------------------- schema

KeyValueMetadata convert_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
  KeyValueMetadata out;
  if (!kvs) return out;
  out.reserve(kvs->size());
  for (const fb::KeyValue* kv : *kvs) {
    if (kv) out.emplace_back(str(kv->key()), str(kv->value()));
  }
  return out;
}

Result<TimeUnit> convert_unit(fb::TimeUnit u) {
  switch (u) {
    case fb::TimeUnit::SECOND: return TimeUnit::Second;
    case fb::TimeUnit::MILLISECOND: return TimeUnit::Milli;
    case fb::TimeUnit::MICROSECOND: return TimeUnit::Micro;
    case fb::TimeUnit::NANOSECOND: return TimeUnit::Nano;
  }
  return fail(Error::ipc("unknown time unit " + std::to_string(static_cast<int>(u))));
}

Result<DataType> convert_int(const fb::Int* t) {
  DataType type;
  type.id = TypeId::Int;
  type.bit_width = t ? t->bitWidth() : 0;
  type.is_signed = t ? t->is_signed() : false;
  if (type.bit_width != 8 && type.bit_width != 16 && type.bit_width != 32 && type.bit_width != 64) {
    return fail(Error::ipc("expected an integer width of 8, 16, 32 or 64 bits but found " +
                           std::to_string(type.bit_width)));
  }
  return type;
}

Result<Field> convert_field(const fb::Field* f, int depth, const DecodeOptions& options);

// The type of a field, one helper per type. Helpers check the type table and
// the number of children; convert_type hands the children over afterwards.
using Children = std::vector<Field>;

Status expect_no_children(const Children& children, const char* what) {
  if (!children.empty()) {
    return fail(Error::ipc(std::string("expected no child fields for a ") + what + " field but found " +
                           std::to_string(children.size())));
  }
  return {};
}

Status expect_children(const Children& children, const char* what, size_t n) {
  if (children.size() != n) {
    return fail(Error::ipc(std::string("expected ") + std::to_string(n) + " child field(s) for a " + what +
                           " field but found " + std::to_string(children.size())));
  }
  return {};
}

Result<DataType> with_check(DataType type, Status st) {
  if (!st) return fail(st.error());
  return type;
}

Result<DataType> leaf_type(TypeId id, const Children& children, const char* what) {
  DataType type;
  type.id = id;
  return with_check(std::move(type), expect_no_children(children, what));
}

Result<DataType> nested_type(TypeId id, const Children& children, const char* what, size_t n) {
  DataType type;
  type.id = id;
  return with_check(std::move(type), expect_children(children, what, n));
}

Result<DataType> int_type(const fb::Field& f, const Children& children) {
  auto type = convert_int(f.type_as_Int());
  if (!type) return type;
  return with_check(std::move(*type), expect_no_children(children, "integer"));
}

Result<int32_t> float_width(fb::Precision p) {
  switch (p) {
    case fb::Precision::HALF: return 16;
    case fb::Precision::SINGLE: return 32;
    case fb::Precision::DOUBLE: return 64;
  }
  return fail(Error::ipc("unknown floating point precision " + std::to_string(static_cast<int>(p))));
}

Result<DataType> float_type(const fb::Field& f, const Children& children) {
  auto width = float_width(f.type_as_FloatingPoint()->precision());
  if (!width) return fail(width.error());
  DataType type;
  type.id = TypeId::Float;
  type.bit_width = *width;
  return with_check(std::move(type), expect_no_children(children, "floating point"));
}

Result<DataType> decimal_type(const fb::Field& f, const Children& children) {
  const fb::Decimal* d = f.type_as_Decimal();
  DataType type;
  type.id = TypeId::Decimal;
  type.precision = d->precision();
  type.scale = d->scale();
  type.bit_width = d->bitWidth();
  if (type.bit_width != 32 && type.bit_width != 64 && type.bit_width != 128 && type.bit_width != 256) {
    return fail(Error::ipc("expected a decimal width of 32, 64, 128 or 256 bits but found " +
                           std::to_string(type.bit_width)));
  }
  const int32_t max_precision = type.bit_width == 32    ? 9
                                : type.bit_width == 64  ? 18
                                : type.bit_width == 128 ? 38
                                                        : 76;
  if (type.precision <= 0 || type.precision > max_precision) {
    return fail(Error::ipc("expected a decimal precision between 1 and " + std::to_string(max_precision) + " for " +
                           std::to_string(type.bit_width) + " bits but found " + std::to_string(type.precision)));
  }
  return with_check(std::move(type), expect_no_children(children, "decimal"));
}

Result<int32_t> date_width(fb::DateUnit u) {
  switch (u) {
    case fb::DateUnit::DAY: return 32;
    case fb::DateUnit::MILLISECOND: return 64;
  }
  return fail(Error::ipc("unknown date unit " + std::to_string(static_cast<int>(u))));
}

Result<DataType> date_type(const fb::Field& f, const Children& children) {
  auto width = date_width(f.type_as_Date()->unit());
  if (!width) return fail(width.error());
  DataType type;
  type.id = TypeId::Date;
  type.bit_width = *width;
  return with_check(std::move(type), expect_no_children(children, "date"));
}

Result<DataType> time_type(const fb::Field& f, const Children& children) {
  const fb::Time* t = f.type_as_Time();
  DataType type;
  type.id = TypeId::Time;
  auto unit = convert_unit(t->unit());
  if (!unit) return fail(unit.error());
  type.unit = *unit;
  type.bit_width = t->bitWidth();
  bool small = type.unit == TimeUnit::Second || type.unit == TimeUnit::Milli;
  if (type.bit_width != (small ? 32 : 64)) {
    return fail(Error::ipc("expected a time width of " + std::to_string(small ? 32 : 64) +
                           " bits for its unit but found " + std::to_string(type.bit_width)));
  }
  return with_check(std::move(type), expect_no_children(children, "time"));
}

Result<DataType> timestamp_type(const fb::Field& f, const Children& children) {
  const fb::Timestamp* t = f.type_as_Timestamp();
  DataType type;
  type.id = TypeId::Timestamp;
  auto unit = convert_unit(t->unit());
  if (!unit) return fail(unit.error());
  type.unit = *unit;
  if (t->timezone()) type.timezone = t->timezone()->str();
  return with_check(std::move(type), expect_no_children(children, "timestamp"));
}

Result<DataType> duration_type(const fb::Field& f, const Children& children) {
  DataType type;
  type.id = TypeId::Duration;
  auto unit = convert_unit(f.type_as_Duration()->unit());
  if (!unit) return fail(unit.error());
  type.unit = *unit;
  return with_check(std::move(type), expect_no_children(children, "duration"));
}

Result<IntervalUnit> convert_interval_unit(fb::IntervalUnit u) {
  switch (u) {
    case fb::IntervalUnit::YEAR_MONTH: return IntervalUnit::YearMonth;
    case fb::IntervalUnit::DAY_TIME: return IntervalUnit::DayTime;
    case fb::IntervalUnit::MONTH_DAY_NANO: return IntervalUnit::MonthDayNano;
  }
  return fail(Error::ipc("unknown interval unit " + std::to_string(static_cast<int>(u))));
}

Result<DataType> interval_type(const fb::Field& f, const Children& children) {
  DataType type;
  type.id = TypeId::Interval;
  auto unit = convert_interval_unit(f.type_as_Interval()->unit());
  if (!unit) return fail(unit.error());
  type.interval_unit = *unit;
  return with_check(std::move(type), expect_no_children(children, "interval"));
}

Result<DataType> fixed_size_binary_type(const fb::Field& f, const Children& children) {
  DataType type;
  type.id = TypeId::FixedSizeBinary;
  type.byte_width = f.type_as_FixedSizeBinary()->byteWidth();
  if (type.byte_width < 0) {
    return fail(Error::ipc("expected a non-negative fixed-size binary width but found " +
                           std::to_string(type.byte_width)));
  }
  return with_check(std::move(type), expect_no_children(children, "fixed-size binary"));
}

Result<DataType> fixed_size_list_type(const fb::Field& f, const Children& children) {
  DataType type;
  type.id = TypeId::FixedSizeList;
  type.list_size = f.type_as_FixedSizeList()->listSize();
  if (type.list_size < 0) {
    return fail(Error::ipc("expected a non-negative fixed-size list size but found " + std::to_string(type.list_size)));
  }
  return with_check(std::move(type), expect_children(children, "fixed-size list", 1));
}

Result<DataType> struct_type(const Children&) {
  DataType type;
  type.id = TypeId::Struct;
  return type;
}

Result<DataType> map_type(const fb::Field& f, const Children& children) {
  DataType type;
  type.id = TypeId::Map;
  type.keys_sorted = f.type_as_Map()->keysSorted();
  auto st = expect_children(children, "map", 1);
  if (!st) return fail(st.error());
  const Field& entries = children[0];
  if (entries.type.id != TypeId::Struct || entries.type.children.size() != 2 || entries.dictionary) {
    return fail(Error::ipc("expected the entries of a map field to be a struct of two fields"));
  }
  return type;
}

Status convert_union_ids(const fb::Union& u, size_t children, std::vector<int32_t>& out) {
  if (!u.typeIds()) {
    for (size_t i = 0; i < children; ++i) out.push_back(static_cast<int32_t>(i));
    return {};
  }
  if (u.typeIds()->size() != children) {
    return fail(Error::ipc("expected " + std::to_string(children) + " union type ids, one per child, but found " +
                           std::to_string(u.typeIds()->size())));
  }
  bool seen[128] = {};
  for (int32_t id : *u.typeIds()) {
    if (id < 0 || id > 127 || seen[id]) {
      return fail(Error::ipc("union type id " + std::to_string(id) + " is out of range or repeated"));
    }
    seen[id] = true;
    out.push_back(id);
  }
  return {};
}

Result<bool> union_is_dense(fb::UnionMode mode) {
  switch (mode) {
    case fb::UnionMode::Sparse: return false;
    case fb::UnionMode::Dense: return true;
  }
  return fail(Error::ipc("unknown union mode " + std::to_string(static_cast<int>(mode))));
}

Result<DataType> union_type(const fb::Field& f, const Children& children) {
  const fb::Union* u = f.type_as_Union();
  auto dense = union_is_dense(u->mode());
  if (!dense) return fail(dense.error());
  if (children.size() > 128) return fail(Error::ipc("a union field has more than 128 children"));
  DataType type;
  type.id = TypeId::Union;
  type.dense = *dense;
  auto st = convert_union_ids(*u, children.size(), type.type_ids);
  if (!st) return fail(st.error());
  return type;
}

Result<DataType> run_end_encoded_type(const Children& children) {
  DataType type;
  type.id = TypeId::RunEndEncoded;
  auto st = expect_children(children, "run-end encoded", 2);
  if (!st) return fail(st.error());
  const Field& ends = children[0];
  if (ends.type.id != TypeId::Int || !ends.type.is_signed || ends.type.bit_width == 8 || ends.dictionary) {
    return fail(Error::ipc("expected the run ends of a run-end encoded field to be int16, int32 or int64"));
  }
  return type;
}

Result<DataType> type_of(const fb::Field& f, const Children& c) {
  switch (f.type_type()) {
    case fb::Type::NONE: return fail(Error::ipc("field '" + str(f.name()) + "' has no type"));
    case fb::Type::Null: return leaf_type(TypeId::Null, c, "null");
    case fb::Type::Bool: return leaf_type(TypeId::Bool, c, "boolean");
    case fb::Type::Int: return int_type(f, c);
    case fb::Type::FloatingPoint: return float_type(f, c);
    case fb::Type::Decimal: return decimal_type(f, c);
    case fb::Type::Date: return date_type(f, c);
    case fb::Type::Time: return time_type(f, c);
    case fb::Type::Timestamp: return timestamp_type(f, c);
    case fb::Type::Duration: return duration_type(f, c);
    case fb::Type::Interval: return interval_type(f, c);
    case fb::Type::Binary: return leaf_type(TypeId::Binary, c, "binary");
    case fb::Type::LargeBinary: return leaf_type(TypeId::LargeBinary, c, "large binary");
    case fb::Type::Utf8: return leaf_type(TypeId::Utf8, c, "utf8");
    case fb::Type::LargeUtf8: return leaf_type(TypeId::LargeUtf8, c, "large utf8");
    case fb::Type::BinaryView: return leaf_type(TypeId::BinaryView, c, "binary view");
    case fb::Type::Utf8View: return leaf_type(TypeId::Utf8View, c, "utf8 view");
    case fb::Type::FixedSizeBinary: return fixed_size_binary_type(f, c);
    case fb::Type::List: return nested_type(TypeId::List, c, "list", 1);
    case fb::Type::LargeList: return nested_type(TypeId::LargeList, c, "large list", 1);
    case fb::Type::ListView: return nested_type(TypeId::ListView, c, "list view", 1);
    case fb::Type::LargeListView: return nested_type(TypeId::LargeListView, c, "large list view", 1);
    case fb::Type::FixedSizeList: return fixed_size_list_type(f, c);
    case fb::Type::Struct_: return struct_type(c);
    case fb::Type::Map: return map_type(f, c);
    case fb::Type::Union: return union_type(f, c);
    case fb::Type::RunEndEncoded: return run_end_encoded_type(c);
  }
  // A type number from a newer writer.
  return fail(Error::not_implemented("field '" + str(f.name()) + "' has type number " +
                                     std::to_string(static_cast<int>(f.type_type())) +
                                     ", which this reader does not know"));
}

Result<DataType> convert_type(const fb::Field* f, std::vector<Field> children) {
  if (f->type_type() != fb::Type::NONE && !f->type()) {
    return fail(Error::ipc("field '" + str(f->name()) + "' has no type table"));
  }
  auto type = type_of(*f, children);
  if (!type) return type;
  type->children = std::move(children);
  return type;
}

Result<Field> convert_field(const fb::Field* f, int depth, const DecodeOptions& options) {
  if (!f) return fail(Error::ipc("a field of the schema is missing"));
  if (depth > options.max_type_depth) {
    return fail(Error::ipc("types are nested deeper than " + std::to_string(options.max_type_depth) + " levels"));
  }
  Field field;
  field.name = str(f->name());
  field.nullable = f->nullable();
  std::vector<Field> children;
  if (f->children()) {
    children.reserve(f->children()->size());
    for (const fb::Field* c : *f->children()) {
      auto child = convert_field(c, depth + 1, options);
      if (!child) return fail(child.error());
      children.push_back(std::move(*child));
    }
  }
  auto type = convert_type(f, std::move(children));
  if (!type) return fail(type.error().with_context("field '" + field.name + "': "));
  field.type = std::move(*type);
  if (const fb::DictionaryEncoding* d = f->dictionary()) {
    DictionaryEncoding enc;
    enc.id = d->id();
    enc.ordered = d->isOrdered();
    if (d->dictionaryKind() != fb::DictionaryKind::DenseArray) {
      return fail(Error::not_implemented("field '" + field.name + "' uses an unknown dictionary kind"));
    }
    if (d->indexType()) {
      auto index = convert_int(d->indexType());
      if (!index) return fail(index.error().with_context("field '" + field.name + "' dictionary index: "));
      enc.index_type = std::move(*index);
    } else {
      enc.index_type.id = TypeId::Int;
      enc.index_type.bit_width = 32;
      enc.index_type.is_signed = true;
    }
    field.dictionary = std::move(enc);
  }
  field.metadata = convert_metadata(f->custom_metadata());
  return field;
}

Result<SchemaPtr> convert_schema(const fb::Schema* s, const DecodeOptions& options) {
  if (s->endianness() != fb::Endianness::Little) {
    return fail(Error::not_implemented("big-endian data is not supported; the stream must be little-endian"));
  }
  auto schema = std::make_shared<Schema>();
  if (s->fields()) {
    schema->fields.reserve(s->fields()->size());
    for (const fb::Field* f : *s->fields()) {
      auto field = convert_field(f, 1, options);
      if (!field) return fail(field.error());
      schema->fields.push_back(std::move(*field));
    }
  }
  schema->metadata = convert_metadata(s->custom_metadata());
  return SchemaPtr(std::move(schema));
}

// ---------------------------------------------------------------- dictionaries

struct DictionaryEntry {
  Field value_field;  // the encoded field with its dictionary encoding taken off
  ArrayPtr values;
};

using DictionaryMap = std::map<int64_t, DictionaryEntry>;

Status collect_dictionaries(const Field& field, DictionaryMap& out) {
  if (field.dictionary) {
    Field value = field;
    value.dictionary.reset();
    if (!out.emplace(field.dictionary->id, DictionaryEntry{std::move(value), nullptr}).second) {
      return fail(Error::not_implemented("dictionary id " + std::to_string(field.dictionary->id) +
                                         " is shared by several fields"));
    }
  }
  for (const Field& child : field.type.children) {
    auto st = collect_dictionaries(child, out);
    if (!st) return st;
  }
  return {};
}

// ---------------------------------------------------------------- record batches

// Decompression contexts, reused across buffers; one set per thread.
struct Codecs {
  ZSTD_DCtx* zstd = nullptr;
  LZ4F_dctx* lz4 = nullptr;
  Codecs() = default;
  Codecs(const Codecs&) = delete;
  Codecs& operator=(const Codecs&) = delete;
  ~Codecs() {
    if (zstd) ZSTD_freeDCtx(zstd);
    if (lz4) LZ4F_freeDecompressionContext(lz4);
  }
};

// Vectors of structs and of 64-bit scalars are only 4-byte aligned by the
// verifier's rules, so their elements are read byte-wise.
std::pair<int64_t, int64_t> pair_at(const uint8_t* data, size_t i) {
  return {load<int64_t>(data + i * 16), load<int64_t>(data + i * 16 + 8)};
}

// Rounded up to the 64-byte padding; saturates instead of overflowing, so
// that an absurd length fails as an allocation.
constexpr int64_t padded(int64_t n) {
  return n > std::numeric_limits<int64_t>::max() - 63 ? std::numeric_limits<int64_t>::max() : (n + 63) / 64 * 64;
}

std::string where(size_t index) { return "buffer " + std::to_string(index) + ": "; }

// The buffers of a compressed message, one per entry of its buffer table,
// and what was checked of them where they were decompressed.
struct Decompressed {
  std::vector<Buffer> buffers;
  detail::PrecheckedBuffers prechecked;
};

// Below this size, validation reads the buffer quickly enough itself.
constexpr int64_t kPrecheckBytes = 4096;

// The decompression of one message's buffers. plan() reads the buffer table
// and the length prefixes and takes one block for all outputs, sized from the
// declared lengths; run() then decompresses one buffer per item, largest
// first, on whichever threads take the items, and checks in the same pass
// where offsets in it would be in order; result() hands the buffers out.
// It owns a reference to the body, so it may run ahead of the decoder.
class Decompression {
 public:
  static Result<std::shared_ptr<Decompression>> plan(const fb::RecordBatch& rb, fb::CompressionType codec,
                                                     const Buffer& body, const DecodeOptions& options) {
    auto d = std::make_shared<Decompression>(codec, body);
    const auto* buffers = rb.buffers();
    size_t n = buffers ? buffers->size() : 0;
    d->table_.reserve(n);
    d->jobs_.resize(n);
    d->out_.assign(n, Buffer());
    size_t first_error = n;
    for (size_t i = 0; i < n; ++i) {
      auto [offset, length] = pair_at(buffers->Data(), i);
      if (offset < 0 || length < 0 || offset > body.size() || length > body.size() - offset) {
        return fail(Error::ipc("buffer " + std::to_string(i) + " (offset " + std::to_string(offset) + ", length " +
                               std::to_string(length) + ") lies outside the message body of " +
                               std::to_string(body.size()) + " bytes"));
      }
      d->table_.emplace_back(offset, length);
      if (length == 0 || first_error < n) continue;
      d->read_prefix(body.slice(offset, length), i, options.max_decompressed_buffer);
      if (d->jobs_[i].error) first_error = i;
    }
    // Only buffers before the first bad prefix can fail first.
    int64_t block_size = 0;
    bool fits = true;
    for (size_t i = 0; i < first_error; ++i) {
      Job& job = d->jobs_[i];
      if (job.declared <= 0 || job.error) continue;
      d->order_.push_back(i);
      d->decompressed_ += job.declared;
      job.at = block_size;
      fits = fits && !__builtin_add_overflow(block_size, padded(job.declared), &block_size);
    }
    std::sort(d->order_.begin(), d->order_.end(),
              [&](size_t a, size_t b) { return d->jobs_[a].declared > d->jobs_[b].declared; });
    if (fits && block_size > 0) {
      uint8_t* unused = nullptr;
      auto block = Buffer::allocate_for_overwrite(block_size, &unused);
      // Without one block, each buffer tries an allocation of its own.
      if (block) d->block_ = std::move(*block);
    }
    return d;
  }

  Decompression(fb::CompressionType codec, Buffer body) : codec_(codec), body_(std::move(body)) {}

  size_t items() const { return order_.size(); }
  int64_t decompressed_bytes() const { return decompressed_; }

  // Whether this plan was made for this buffer table, codec and body.
  bool made_for(const fb::RecordBatch& rb, fb::CompressionType codec, const Buffer& body) const {
    if (codec != codec_ || body.data() != body_.data() || body.size() != body_.size()) return false;
    const auto* buffers = rb.buffers();
    size_t n = buffers ? buffers->size() : 0;
    if (n != table_.size()) return false;
    for (size_t i = 0; i < n; ++i) {
      if (pair_at(buffers->Data(), i) != table_[i]) return false;
    }
    return true;
  }

  void run(size_t item, Codecs& codecs) {
    size_t index = order_[item];
    try {
      decompress_one(jobs_[index], index, codecs);
    } catch (const std::bad_alloc&) {
      jobs_[index].error = Error::memory("out of memory while decompressing buffer " + std::to_string(index));
    }
  }

  // After every item ran: the buffers, or the first failure in message order.
  Result<Decompressed> result() {
    Decompressed out;
    for (size_t i = 0; i < jobs_.size(); ++i) {
      Job& job = jobs_[i];
      if (job.error) return fail(std::move(*job.error));
      if (job.checked.int32s > 0 || job.checked.int64s > 0) out.prechecked.push_back(job.checked);
    }
    out.buffers = std::move(out_);
    return out;
  }

 private:
  struct Job {
    Buffer payload;        // the bytes after the length prefix
    int64_t declared = 0;  // the uncompressed length
    int64_t at = 0;        // the output's offset in the block
    std::optional<Error> error;
    detail::Prechecked checked;
  };

  // Buffers stored uncompressed (-1) and empty outputs are settled here.
  void read_prefix(const Buffer& raw, size_t index, int64_t limit) {
    Job& job = jobs_[index];
    if (raw.size() < 8) {
      job.error = Error::ipc(where(index) + "a compressed buffer needs an 8-byte length prefix but has " +
                             std::to_string(raw.size()) + " bytes");
      return;
    }
    job.declared = load<int64_t>(raw.data());
    job.payload = raw.slice(8, raw.size() - 8);
    if (job.declared == -1) {  // stored uncompressed
      out_[index] = job.payload;
    } else if (job.declared < 0) {
      job.error = Error::ipc(where(index) + "negative uncompressed length " + std::to_string(job.declared));
    } else if (job.declared > limit) {
      job.error = Error::memory(where(index) + "uncompressed length " + std::to_string(job.declared) +
                                " is above the limit of " + std::to_string(limit));
    } else if (job.declared == 0) {
      out_[index] = Buffer(nullptr, Buffer::zeros(), 0);
    }
  }

  void decompress_one(Job& job, size_t index, Codecs& codecs) {
    uint8_t* out = nullptr;
    Buffer target;
    if (block_.data()) {
      out = const_cast<uint8_t*>(block_.data()) + job.at;
      target = block_.slice(job.at, job.declared);
    } else {
      auto own = Buffer::allocate_for_overwrite(padded(job.declared), &out);
      if (!own) {
        job.error = Error::memory("cannot allocate " + std::to_string(job.declared) + " bytes");
        return;
      }
      target = own->slice(0, job.declared);
    }
    auto st = decompress_into(job, index, out, codecs);
    if (!st) {
      job.error = std::move(st.error());
      return;
    }
    // Consumers may read a buffer up to its 64-byte padding.
    std::memset(out + job.declared, 0, static_cast<size_t>(padded(job.declared) - job.declared));
    if (job.declared >= kPrecheckBytes) {
      // Any buffer may hold offsets; for other values the check ends within
      // its first few thousand values.
      job.checked.data = out;
      if (job.declared % 4 == 0) {
        job.checked.int32s = detail::monotonic_prefix(reinterpret_cast<const int32_t*>(out), job.declared / 4);
      }
      if (job.declared % 8 == 0) {
        job.checked.int64s = detail::monotonic_prefix(reinterpret_cast<const int64_t*>(out), job.declared / 8);
      }
    }
    out_[index] = std::move(target);
  }

  // Decompresses into `out`, which has room for exactly job.declared bytes.
  Status decompress_into(const Job& job, size_t index, uint8_t* out, Codecs& codecs) const {
    const int64_t declared = job.declared;
    const Buffer& payload = job.payload;
    if (codec_ == fb::CompressionType::ZSTD) {
      if (!codecs.zstd && !(codecs.zstd = ZSTD_createDCtx())) {
        return fail(Error::memory("cannot create a zstd context"));
      }
      size_t n = ZSTD_decompressDCtx(codecs.zstd, out, static_cast<size_t>(declared), payload.data(),
                                     static_cast<size_t>(payload.size()));
      if (ZSTD_isError(n)) {
        return fail(Error::ipc(where(index) + "zstd decompression failed: " + ZSTD_getErrorName(n)));
      }
      if (static_cast<int64_t>(n) != declared) {
        return fail(Error::ipc(where(index) + "expected " + std::to_string(declared) +
                               " bytes after decompression but found " + std::to_string(n)));
      }
      return {};
    }
    if (!codecs.lz4 && LZ4F_isError(LZ4F_createDecompressionContext(&codecs.lz4, LZ4F_VERSION))) {
      codecs.lz4 = nullptr;
      return fail(Error::memory("cannot create an lz4 context"));
    }
    LZ4F_resetDecompressionContext(codecs.lz4);
    const uint8_t* src = payload.data();
    size_t src_left = static_cast<size_t>(payload.size());
    size_t produced = 0;
    while (src_left > 0) {
      size_t dst_size = static_cast<size_t>(declared) - produced;
      size_t src_size = src_left;
      size_t hint = LZ4F_decompress(codecs.lz4, out + produced, &dst_size, src, &src_size, nullptr);
      if (LZ4F_isError(hint)) {
        LZ4F_resetDecompressionContext(codecs.lz4);
        return fail(Error::ipc(where(index) + "lz4 decompression failed: " + LZ4F_getErrorName(hint)));
      }
      produced += dst_size;
      src += src_size;
      src_left -= src_size;
      if (hint != 0 && src_size == 0 && dst_size == 0) {
        LZ4F_resetDecompressionContext(codecs.lz4);
        return fail(Error::ipc(where(index) + "lz4 data does not fit the declared length " +
                               std::to_string(declared)));
      }
      if (hint != 0 && src_left == 0) {
        LZ4F_resetDecompressionContext(codecs.lz4);
        return fail(Error::ipc(where(index) + "lz4 frame is truncated"));
      }
    }
    if (static_cast<int64_t>(produced) != declared) {
      return fail(Error::ipc(where(index) + "expected " + std::to_string(declared) +
                             " bytes after decompression but found " + std::to_string(produced)));
    }
    return {};
  }

  fb::CompressionType codec_;
  Buffer body_;
  std::vector<std::pair<int64_t, int64_t>> table_;  // (offset, length) of every buffer
  std::vector<Job> jobs_;                           // one per buffer
  std::vector<Buffer> out_;                         // one per buffer
  std::vector<size_t> order_;                       // the buffers to decompress, largest first
  int64_t decompressed_ = 0;
  Buffer block_;
};

class BatchDecoder {
 public:
  using Decompress =
      std::function<Result<Decompressed>(const fb::RecordBatch&, fb::CompressionType, const Buffer&)>;

  BatchDecoder(const fb::RecordBatch& rb, const Buffer& body, MetadataVersion version, const DictionaryMap& dicts,
               const DecodeOptions& options, Decompress decompress)
      : rb_(rb), body_(body), version_(version), dicts_(dicts), options_(options),
        decompress_(std::move(decompress)) {}

  Status init() {
    if (const fb::BodyCompression* c = rb_.compression()) {
      if (c->method() != fb::BodyCompressionMethod::BUFFER) {
        return fail(Error::not_implemented("unknown body compression method " +
                                           std::to_string(static_cast<int>(c->method()))));
      }
      if (c->codec() != fb::CompressionType::LZ4_FRAME && c->codec() != fb::CompressionType::ZSTD) {
        return fail(Error::not_implemented("unknown compression codec " +
                                           std::to_string(static_cast<int>(c->codec()))));
      }
      codec_ = c->codec();
      auto out = decompress_(rb_, *codec_, body_);
      if (!out) return fail(out.error());
      decompressed_ = std::move(out->buffers);
      prechecked_ = std::move(out->prechecked);
    }
    return {};
  }

  // What was checked of the decompressed buffers, for validate_array.
  const detail::PrecheckedBuffers& prechecked() const { return prechecked_; }

  Result<ArrayPtr> decode_field(const Field& field, int depth) {
    if (depth > options_.max_type_depth + 1) return fail(Error::ipc("arrays are nested too deeply"));
    auto node = next_node(field);
    if (!node) return fail(node.error());
    auto array = std::make_shared<ArrayData>();
    array->length = node->first;
    array->null_count = node->second;
    if (array->length < 0 || array->null_count < 0 || array->null_count > array->length) {
      return fail(Error::ipc("field '" + field.name + "': expected a length >= 0 and a null count between 0 and " +
                             "the length but found length " + std::to_string(array->length) + " and null count " +
                             std::to_string(array->null_count)));
    }
    Status st = field.dictionary ? decode_dictionary_indices(field, *array) : decode_layout(field, *array, depth);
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
    return pair_at(nodes->Data(), node_i_++);
  }

  Result<Buffer> next_buffer(const Field& field) {
    const auto* buffers = rb_.buffers();
    if (!buffers || buffer_i_ >= buffers->size()) {
      return fail(Error::ipc("the record batch has too few buffers: field '" + field.name + "' needs buffer " +
                             std::to_string(buffer_i_) + " but there are " +
                             std::to_string(buffers ? buffers->size() : 0)));
    }
    size_t index = buffer_i_++;
    auto [offset, length] = pair_at(buffers->Data(), index);
    if (offset < 0 || length < 0 || offset > body_.size() || length > body_.size() - offset) {
      return fail(Error::ipc("buffer " + std::to_string(index) + " (offset " + std::to_string(offset) +
                             ", length " + std::to_string(length) + ") lies outside the message body of " +
                             std::to_string(body_.size()) + " bytes"));
    }
    Buffer raw = codec_ ? decompressed_[index] : body_.slice(offset, length);
    if (reinterpret_cast<uintptr_t>(raw.data()) % 8 != 0) {
      // Consumers may load 64-bit values straight from the buffer.
      return Buffer::copy_of(raw.span());
    }
    return raw;
  }

  Status push_buffer(const Field& field, ArrayData& array) {
    auto b = next_buffer(field);
    if (!b) return fail(b.error());
    array.buffers.push_back(std::move(*b));
    return {};
  }

  Status push_buffers(const Field& field, ArrayData& array, int n) {
    for (int i = 0; i < n; ++i) {
      auto st = push_buffer(field, array);
      if (!st) return st;
    }
    return {};
  }

  Status push_children(const Field& field, ArrayData& array, int depth) {
    for (const Field& child : field.type.children) {
      auto c = decode_field(child, depth + 1);
      if (!c) return fail(c.error());
      array.children.push_back(std::move(*c));
    }
    return {};
  }

  Status decode_dictionary_indices(const Field& field, ArrayData& array) {
    auto st = push_buffers(field, array, 2);
    if (!st) return st;
    auto it = dicts_.find(field.dictionary->id);
    if (it == dicts_.end() || !it->second.values) {
      return fail(Error::ipc("field '" + field.name + "': no dictionary with id " +
                             std::to_string(field.dictionary->id) + " was received before this batch"));
    }
    array.dictionary = it->second.values;
    return {};
  }

  Status decode_layout(const Field& field, ArrayData& array, int depth) {
    switch (field.type.id) {
      case TypeId::Null:
        return {};
      case TypeId::Bool:
      case TypeId::Int:
      case TypeId::Float:
      case TypeId::Decimal:
      case TypeId::Date:
      case TypeId::Time:
      case TypeId::Timestamp:
      case TypeId::Duration:
      case TypeId::Interval:
      case TypeId::FixedSizeBinary:
        return push_buffers(field, array, 2);
      case TypeId::Binary:
      case TypeId::LargeBinary:
      case TypeId::Utf8:
      case TypeId::LargeUtf8:
        return push_buffers(field, array, 3);
      case TypeId::BinaryView:
      case TypeId::Utf8View:
        return decode_views(field, array);
      case TypeId::List:
      case TypeId::LargeList:
      case TypeId::Map: {
        auto st = push_buffers(field, array, 2);
        if (!st) return st;
        return push_children(field, array, depth);
      }
      case TypeId::ListView:
      case TypeId::LargeListView: {
        auto st = push_buffers(field, array, 3);
        if (!st) return st;
        return push_children(field, array, depth);
      }
      case TypeId::FixedSizeList:
      case TypeId::Struct: {
        auto st = push_buffers(field, array, 1);
        if (!st) return st;
        return push_children(field, array, depth);
      }
      case TypeId::Union: {
        auto skipped = skip_v4_validity(field);
        if (!skipped) return skipped;
        array.null_count = 0;
        auto st = push_buffers(field, array, field.type.dense ? 2 : 1);
        if (!st) return st;
        return push_children(field, array, depth);
      }
      case TypeId::RunEndEncoded: {
        auto skipped = skip_v4_validity(field);
        if (!skipped) return skipped;
        array.null_count = 0;
        return push_children(field, array, depth);
      }
    }
    return fail(Error::not_implemented("field '" + field.name + "' has a type this reader cannot carry"));
  }

  // Under the old metadata version every type but null has a validity buffer;
  // unions and run-end encoded arrays have no place for it in the C interface.
  Status skip_v4_validity(const Field& field) {
    if (version_ != MetadataVersion::V4) return {};
    auto v = next_buffer(field);
    if (!v) return fail(v.error());
    return {};
  }

  Status decode_views(const Field& field, ArrayData& array) {
    auto st = push_buffers(field, array, 2);
    if (!st) return st;
    const auto* counts = rb_.variadicBufferCounts();
    if (!counts || variadic_i_ >= counts->size()) {
      return fail(Error::ipc("field '" + field.name + "': the record batch lacks the variadic buffer count " +
                             std::to_string(variadic_i_)));
    }
    int64_t n = load<int64_t>(counts->Data() + 8 * variadic_i_++);
    const auto* buffers = rb_.buffers();
    int64_t left = buffers ? static_cast<int64_t>(buffers->size() - buffer_i_) : 0;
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
      int64_t size = b->size();
      std::memcpy(sizes_out + i * 8, &size, 8);
      array.buffers.push_back(std::move(*b));
    }
    array.buffers.push_back(std::move(*sizes));
    return {};
  }

  const fb::RecordBatch& rb_;
  const Buffer& body_;
  MetadataVersion version_;
  const DictionaryMap& dicts_;
  const DecodeOptions& options_;
  std::optional<fb::CompressionType> codec_;
  std::vector<Buffer> decompressed_;
  detail::PrecheckedBuffers prechecked_;
  Decompress decompress_;
  size_t node_i_ = 0;
  size_t buffer_i_ = 0;
  size_t variadic_i_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- encapsulated messages

Result<SchemaPtr> decode_encapsulated_schema(std::span<const uint8_t> bytes, const DecodeOptions& options) {
  if (bytes.size() < 4) {
    return fail(Error::parse("The buffer length is less than 4 and missing the continuation marker or length of buffer"));
  }
  std::span<const uint8_t> rest = bytes.subspan(4);
  uint32_t first = load<uint32_t>(bytes.data());
  int32_t length;
  if (first == kContinuation) {
    if (bytes.size() < 8) return fail(Error::parse("The buffer length is less than 8 and missing the length of buffer"));
    length = load<int32_t>(bytes.data() + 4);
    rest = bytes.subspan(8);
  } else {
    length = static_cast<int32_t>(first);
  }
  if (length < 0) {
    return fail(Error::parse("The encapsulated message's reported length is negative (" + std::to_string(length) + ")"));
  }
  if (rest.size() < static_cast<size_t>(length)) {
    return fail(Error::parse("The buffer length (" + std::to_string(rest.size()) +
                             ") is less than the encapsulated message's reported length (" + std::to_string(length) +
                             ")"));
  }
  AlignedHeader header(rest.first(static_cast<size_t>(length)));
  if (!verify_message(header.view())) {
    return fail(Error::parse("Unable to get root as message: the flatbuffer failed verification (" +
                             std::to_string(length) + " bytes)"));
  }
  const fb::Message* message = fb::GetMessage(header.view().data());
  const fb::Schema* schema = message->header_as_Schema();
  if (!schema) return fail(Error::parse("Unable to convert flight info to a schema"));
  auto version = check_version(message->version());
  if (!version) return fail(version.error());
  return convert_schema(schema, options);
}

Result<std::optional<EncapsulatedMessage>> read_encapsulated_message(const Buffer& data, int64_t offset) {
  if (offset < 0 || offset > data.size()) return fail(Error::invalid("offset outside the data"));
  int64_t left = data.size() - offset;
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
  if (length == 0) return std::optional<EncapsulatedMessage>();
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
  int64_t body_start = prefix + length;
  if (body_length < 0 || body_length > left - body_start) {
    return fail(Error::ipc("message at offset " + std::to_string(offset) + " declares a body of " +
                           std::to_string(body_length) + " bytes but " + std::to_string(left - body_start) +
                           " remain"));
  }
  EncapsulatedMessage m;
  m.header = header;
  m.body = data.slice(offset + body_start, body_length);
  m.size = body_start + body_length;
  return std::optional<EncapsulatedMessage>(std::move(m));
}

// ---------------------------------------------------------------- stream decoder

struct StreamDecoder::State {
  using Pool = WorkerPool<Codecs>;

  DecodeOptions options;
  SchemaPtr schema;
  MetadataVersion version = MetadataVersion::V5;
  DictionaryMap dictionaries;
  Codecs codecs;
  std::unique_ptr<Pool> pool;
  bool pool_tried = false;
  // Decompressions of messages announced by prepare(), running on the
  // helpers, oldest first: the message about to be decoded and the next.
  struct Ahead {
    std::shared_ptr<Decompression> plan;
    Pool::JobPtr job;
  };
  static constexpr size_t kMaxAhead = 2;
  std::deque<Ahead> ahead;

  // Mirrors the thread count decompression_threads resolves to.
  int thread_count() const {
    int threads = options.decompression_threads;
    if (threads <= 0) threads = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
    return threads;
  }

  // The helper threads, started with the first message large enough to use them.
  Pool* workers() {
    if (!pool_tried) {
      pool_tried = true;
      int threads = thread_count();
      if (threads > 1) {
        try {
          pool = std::make_unique<Pool>(threads - 1);
        } catch (const std::bad_alloc&) {
          pool.reset();
        }
      }
    }
    return pool.get();
  }

  static bool worth_sharing(const Decompression& d) {
    return d.items() > 1 && d.decompressed_bytes() >= kParallelDecompressionBytes;
  }

  Result<Decompressed> decompress(const fb::RecordBatch& rb, fb::CompressionType codec, const Buffer& body) {
    // Messages come in order: those announced before this one were skipped.
    auto found = std::find_if(ahead.begin(), ahead.end(),
                              [&](const Ahead& a) { return a.plan->made_for(rb, codec, body); });
    if (found != ahead.end()) {
      Ahead mine = std::move(*found);
      for (auto it = ahead.begin(); it != found; ++it) pool->cancel(it->job);
      ahead.erase(ahead.begin(), found + 1);
      pool->wait(mine.job, codecs);
      return mine.plan->result();
    }
    auto d = Decompression::plan(rb, codec, body, options);
    if (!d) return fail(d.error());
    Pool* helpers = worth_sharing(**d) ? workers() : nullptr;
    if (helpers) {
      helpers->run((*d)->items(), [&d](size_t item, Codecs& c) { (*d)->run(item, c); }, codecs);
    } else {
      for (size_t item = 0; item < (*d)->items(); ++item) (*d)->run(item, codecs);
    }
    return (*d)->result();
  }

  void prepare(std::span<const uint8_t> header_bytes, const Buffer& body);

  // Lets go of the oldest message ahead; its running items finish first.
  void drop_oldest_ahead() {
    pool->cancel(ahead.front().job);
    ahead.pop_front();
  }

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    while (!ahead.empty()) drop_oldest_ahead();
  }

  BatchDecoder batch_decoder(const fb::RecordBatch& rb, const Buffer& body, MetadataVersion mv) {
    return BatchDecoder(rb, body, mv, dictionaries, options,
                        [this](const fb::RecordBatch& r, fb::CompressionType codec, const Buffer& b) {
                          return decompress(r, codec, b);
                        });
  }

  Status decode_schema(const fb::Schema& header, MetadataVersion mv);
  Status decode_dictionary_batch(const fb::DictionaryBatch& db, const Buffer& body, MetadataVersion mv);
  Result<RecordBatch> decode_record_batch(const fb::RecordBatch& rb, const Buffer& body, MetadataVersion mv);
};

Status StreamDecoder::State::decode_schema(const fb::Schema& header, MetadataVersion mv) {
  if (schema) return fail(Error::ipc("Unexpectedly saw multiple Schema messages in FlightData stream"));
  auto converted = convert_schema(&header, options);
  if (!converted) return fail(converted.error());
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
  if (it == dictionaries.end()) {
    return fail(Error::ipc("dictionary batch for id " + id + ", which no field of the schema uses"));
  }
  if (!db.data()) return fail(Error::ipc("dictionary batch " + id + " has no data"));
  BatchDecoder decoder = batch_decoder(*db.data(), body, mv);
  auto st = decoder.init();
  if (!st) return fail(st.error());
  DictionaryEntry& entry = it->second;
  auto values = decoder.decode_field(entry.value_field, 1);
  if (!values) return fail(values.error().with_context("dictionary " + id + ": "));
  if ((*values)->length != db.data()->length()) {
    return fail(Error::ipc("dictionary " + id + ": expected " + std::to_string(db.data()->length()) +
                           " values but the field node has " + std::to_string((*values)->length)));
  }
  auto valid = detail::validate_array(entry.value_field, **values, decoder.prechecked());
  if (!valid) return fail(valid.error().with_context("dictionary " + id + ": "));
  if (!db.isDelta()) {
    entry.values = std::move(*values);
    return {};
  }
  if (!entry.values) return fail(Error::ipc("delta for dictionary " + id + " before its first batch"));
  auto merged = detail::concat_arrays(entry.value_field, *entry.values, **values);
  if (!merged) return fail(merged.error().with_context("dictionary " + id + " delta: "));
  entry.values = std::move(*merged);
  return {};
}

Result<RecordBatch> StreamDecoder::State::decode_record_batch(const fb::RecordBatch& rb, const Buffer& body,
                                                              MetadataVersion mv) {
  if (rb.length() < 0) return fail(Error::ipc("negative record batch length " + std::to_string(rb.length())));
  BatchDecoder decoder = batch_decoder(rb, body, mv);
  auto st = decoder.init();
  if (!st) return fail(st.error());
  RecordBatch batch;
  batch.schema = schema;
  batch.length = rb.length();
  batch.columns.reserve(schema->fields.size());
  for (const Field& field : schema->fields) {
    auto column = decoder.decode_field(field, 1);
    if (!column) return fail(column.error());
    if ((*column)->length != batch.length) {
      return fail(Error::ipc("column '" + field.name + "' has " + std::to_string((*column)->length) +
                             " rows but the record batch has " + std::to_string(batch.length)));
    }
    auto valid = detail::validate_array(field, **column, decoder.prechecked());
    if (!valid) return fail(valid.error());
    batch.columns.push_back(std::move(*column));
  }
  return batch;
}

StreamDecoder::StreamDecoder(DecodeOptions options) : state_(std::make_unique<State>()) {
  state_->options = options;
}
StreamDecoder::~StreamDecoder() = default;
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;

const SchemaPtr& StreamDecoder::schema() const { return state_->schema; }

// Starts decompressing a compressed batch on the helpers. Anything this
// cannot use is left for decode() to find and report in its turn.
void StreamDecoder::State::prepare(std::span<const uint8_t> header_bytes, const Buffer& body) {
  if (header_bytes.empty() || !schema || thread_count() <= 1) return;
  AlignedHeader header(header_bytes);
  if (!verify_message(header.view())) return;
  const fb::Message* message = fb::GetMessage(header.view().data());
  if (!check_version(message->version())) return;
  const fb::RecordBatch* rb = message->header_as_RecordBatch();
  if (const fb::DictionaryBatch* db = message->header_as_DictionaryBatch()) rb = db->data();
  if (!rb || !rb->compression() || rb->compression()->method() != fb::BodyCompressionMethod::BUFFER) return;
  fb::CompressionType codec = rb->compression()->codec();
  if (codec != fb::CompressionType::LZ4_FRAME && codec != fb::CompressionType::ZSTD) return;
  int64_t body_length = message->bodyLength();
  if (body_length < 0 || body_length > body.size()) return;
  auto d = Decompression::plan(*rb, codec, body.slice(0, body_length), options);
  if (!d || !worth_sharing(**d)) return;
  Pool* helpers = workers();
  if (!helpers) return;
  std::shared_ptr<Decompression> plan = std::move(*d);
  if (ahead.size() == kMaxAhead) drop_oldest_ahead();
  // The entry exists before the job does: a queued job must never lose its owner.
  ahead.push_back(Ahead{plan, nullptr});
  try {
    ahead.back().job = helpers->submit(plan->items(), [plan](size_t item, Codecs& c) { plan->run(item, c); });
  } catch (const std::bad_alloc&) {
    ahead.pop_back();
  }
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
  if (header_bytes.empty()) return Out();
  AlignedHeader header(header_bytes);
  if (!verify_message(header.view())) {
    return fail(Error::ipc("the message header (" + std::to_string(header_bytes.size()) +
                           " bytes) is no valid flatbuffer Message"));
  }
  const fb::Message* message = fb::GetMessage(header.view().data());
  auto version = check_version(message->version());
  if (!version) return fail(version.error());
  MetadataVersion mv = message->version() == fb::MetadataVersion::V4 ? MetadataVersion::V4 : MetadataVersion::V5;
  int64_t body_length = message->bodyLength();
  if (body_length < 0 || body_length > body.size()) {
    return fail(Error::ipc("expected a body of " + std::to_string(body_length) + " bytes but found " +
                           std::to_string(body.size())));
  }
  Buffer message_body = body.slice(0, body_length);
  const fb::MessageHeader kind = message->header_type();
  if (kind != fb::MessageHeader::NONE && !message->header()) {
    return fail(Error::ipc(std::string("the ") + header_name(kind) + " message has no header table"));
  }
  const bool batch = kind == fb::MessageHeader::DictionaryBatch || kind == fb::MessageHeader::RecordBatch;
  if (batch && !s.schema) {
    return fail(Error::ipc(std::string("expected a Schema message first but found a ") + header_name(kind) +
                           " message"));
  }
  switch (kind) {
    case fb::MessageHeader::Schema: {
      auto st = s.decode_schema(*message->header_as_Schema(), mv);
      if (!st) return fail(st.error());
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
  return fail(Error::ipc("unknown message header type " + std::to_string(static_cast<int>(kind))));
}

}  // namespace arrow_ipc
