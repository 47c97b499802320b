// The walk mirrors BatchDecoder::decode_field buffer for buffer: a buffer
// counted here that the decoder does not take (or the other way round) would
// bound the wrong entry.

#include "buffer_needs.hpp"

#include <algorithm>
#include <limits>

#include "unaligned.hpp"

namespace arrow_ipc::detail {
namespace fb = oz::arrow::flatbuf;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t times(int64_t a, int64_t b) {
  int64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

int64_t bits(int64_t n) { return n / 8 + (n % 8 != 0); }

class NeedWalk {
 public:
  NeedWalk(const fb::RecordBatch& rb, MetadataVersion version, int max_depth)
      : rb_(rb), version_(version), max_depth_(max_depth),
        entries_(rb.buffers() ? rb.buffers()->size() : 0) {}

  bool field(const Field& f, int depth) {
    if (depth > max_depth_ + 1) return false;
    const auto* nodes = rb_.nodes();
    if (!nodes || node_i_ >= nodes->size()) return false;
    const int64_t n = std::max<int64_t>(0, pair_at(nodes->Data(), node_i_++).first);
    if (f.dictionary) return add(bits(n)) && add(times(n, f.dictionary->index_type.bit_width / 8));
    const DataType& t = f.type;
    switch (t.id) {
      case TypeId::Null:
        return true;
      case TypeId::Bool:
        return add(bits(n)) && add(bits(n));
      case TypeId::Int:
      case TypeId::Float:
      case TypeId::Decimal:
      case TypeId::Date:
      case TypeId::Time:
      case TypeId::Timestamp:
      case TypeId::Duration:
      case TypeId::Interval:
      case TypeId::FixedSizeBinary:
        return add(bits(n)) && add(times(n, fixed_byte_width(t)));
      case TypeId::Binary:
      case TypeId::Utf8:
        return add(bits(n)) && add(offsets(n, 4)) && add(kVariableNeed);
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8:
        return add(bits(n)) && add(offsets(n, 8)) && add(kVariableNeed);
      case TypeId::BinaryView:
      case TypeId::Utf8View:
        return add(bits(n)) && add(times(n, 16)) && variadic();
      case TypeId::List:
      case TypeId::Map:
        return add(bits(n)) && add(offsets(n, 4)) && children(f, depth);
      case TypeId::LargeList:
        return add(bits(n)) && add(offsets(n, 8)) && children(f, depth);
      case TypeId::ListView:
        return add(bits(n)) && add(times(n, 4)) && add(times(n, 4)) && children(f, depth);
      case TypeId::LargeListView:
        return add(bits(n)) && add(times(n, 8)) && add(times(n, 8)) && children(f, depth);
      case TypeId::FixedSizeList:
      case TypeId::Struct:
        return add(bits(n)) && children(f, depth);
      case TypeId::Union:
        return v4_validity(n) && add(n) && (!t.dense || add(times(n, 4))) && children(f, depth);
      case TypeId::RunEndEncoded:
        return v4_validity(n) && children(f, depth);
    }
    return false;
  }

  std::vector<int64_t> take() { return std::move(needs_); }

 private:
  bool add(int64_t need) {
    if (needs_.size() >= entries_) return false;
    needs_.push_back(need);
    return true;
  }

  static int64_t offsets(int64_t n, int64_t width) { return times(n == kMax ? n : n + 1, width); }

  bool v4_validity(int64_t n) { return version_ != MetadataVersion::V4 || add(bits(n)); }

  bool variadic() {
    const auto* counts = rb_.variadicBufferCounts();
    if (!counts || variadic_i_ >= counts->size()) return false;
    int64_t count = load<int64_t>(counts->Data() + 8 * variadic_i_++);
    if (count < 0 || static_cast<uint64_t>(count) > entries_ - needs_.size()) return false;
    for (int64_t i = 0; i < count; ++i) needs_.push_back(kVariableNeed);
    return true;
  }

  bool children(const Field& f, int depth) {
    for (const Field& child : f.type.children) {
      if (!field(child, depth + 1)) return false;
    }
    return true;
  }

  const fb::RecordBatch& rb_;
  MetadataVersion version_;
  int max_depth_;
  size_t entries_;
  size_t node_i_ = 0;
  size_t variadic_i_ = 0;
  std::vector<int64_t> needs_;
};

}  // namespace

std::vector<int64_t> buffer_needs(std::span<const Field> fields, const fb::RecordBatch& rb, MetadataVersion version,
                                  int max_depth) {
  NeedWalk walk(rb, version, max_depth);
  for (const Field& f : fields) {
    if (!walk.field(f, 1)) break;
  }
  return walk.take();
}

}  // namespace arrow_ipc::detail
