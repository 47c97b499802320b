#pragma once
// Pieces shared by the decoder's sources; not part of the library's interface.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrow_ipc/array.hpp"
#include "arrow_ipc/error.hpp"
#include "arrow_ipc/types.hpp"

namespace arrow_ipc::detail {

template <class T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Vectors of structs and of 64-bit scalars are only 4-byte aligned by the
// verifier's rules, so their elements are read byte-wise.
inline std::pair<int64_t, int64_t> pair_at(const uint8_t* data, size_t i) {
  return {load<int64_t>(data + i * 16), load<int64_t>(data + i * 16 + 8)};
}

// Whether a buffer entry (offset, length) lies within a body of `size` bytes,
// without an overflow for any numbers a peer sends.
inline bool lies_within(int64_t offset, int64_t length, int64_t size) {
  return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

std::string type_name(const DataType& type);

// What the readers need to know of a type id, one line per type.
enum class ValueWidth : uint8_t {
  None,       // no fixed-width values
  Bits,       // bit_width / 8 bytes
  Eight,      // 64-bit values
  Interval,   // by the interval unit
  ByteWidth,  // byte_width bytes
};
struct TypeTraits {
  bool validity;  // has a validity buffer in the C interface
  bool delta;     // dictionaries of these values may grow by deltas
  ValueWidth width;
};

constexpr TypeTraits traits_of(TypeId id) {
  using W = ValueWidth;
  switch (id) {
    case TypeId::Null: return {false, false, W::None};
    case TypeId::Bool: return {true, true, W::None};
    case TypeId::Int: return {true, true, W::Bits};
    case TypeId::Float: return {true, true, W::Bits};
    case TypeId::Decimal: return {true, true, W::Bits};
    case TypeId::Date: return {true, true, W::Bits};
    case TypeId::Time: return {true, true, W::Bits};
    case TypeId::Timestamp: return {true, true, W::Eight};
    case TypeId::Duration: return {true, true, W::Eight};
    case TypeId::Interval: return {true, true, W::Interval};
    case TypeId::Binary: return {true, true, W::None};
    case TypeId::LargeBinary: return {true, true, W::None};
    case TypeId::Utf8: return {true, true, W::None};
    case TypeId::LargeUtf8: return {true, true, W::None};
    case TypeId::BinaryView: return {true, false, W::None};
    case TypeId::Utf8View: return {true, false, W::None};
    case TypeId::FixedSizeBinary: return {true, true, W::ByteWidth};
    case TypeId::List: return {true, false, W::None};
    case TypeId::LargeList: return {true, false, W::None};
    case TypeId::ListView: return {true, false, W::None};
    case TypeId::LargeListView: return {true, false, W::None};
    case TypeId::FixedSizeList: return {true, false, W::None};
    case TypeId::Struct: return {true, false, W::None};
    case TypeId::Map: return {true, false, W::None};
    case TypeId::Union: return {false, false, W::None};
    case TypeId::RunEndEncoded: return {false, false, W::None};
  }
  return {true, false, W::None};
}

// The number of leading values of `v` (n of them) that never decrease.
// Branch-free in blocks so that the compiler vectorises it: it runs over every
// offset of every batch.
template <class T>
int64_t monotonic_prefix(const T* v, int64_t n) {
  constexpr int64_t kBlock = 4096;
  for (int64_t start = 1; start < n; start += kBlock) {
    int64_t end = n < start + kBlock ? n : start + kBlock;
    bool ok = true;
    for (int64_t i = start; i < end; ++i) ok &= v[i] >= v[i - 1];
    if (ok) continue;
    for (int64_t i = start; i < end; ++i) {
      if (v[i] < v[i - 1]) return i;
    }
  }
  return n;
}

// Buffers checked where they were decompressed, while still in that thread's
// cache: read as int32 and as int64 values, the bytes at `data` never
// decrease over their first `int32s` and `int64s` values. Validation of
// offsets that lie there need not read them again.
struct Prechecked {
  const uint8_t* data = nullptr;
  int64_t int32s = 0;
  int64_t int64s = 0;
};
using PrecheckedBuffers = std::vector<Prechecked>;

// Checks an array against its field's type: buffer sizes against lengths,
// offsets and views inside their data, child lengths, union type ids and
// offsets, run ends and dictionary indices. The dictionary values of a
// dictionary-encoded array were validated when their batch was decoded.
Status validate_array(const Field& field, const ArrayData& array, const PrecheckedBuffers& prechecked = {});

// Bytes of released blocks held for reuse (see Buffer::allocate_for_overwrite).
size_t idle_block_bytes();

// A dictionary that grows by deltas, for one dictionary id of a stream.
class GrowingDictionary {
 public:
  // The values of `base` (the dictionary in force) followed by those of
  // `delta`. When `base` is the last result of this call, the delta is
  // written into the room left after its values, and `base` stays as it was.
  Result<ArrayPtr> append(const Field& value_field, const ArrayPtr& base, const ArrayData& delta);

 private:
  // The writable bytes behind buffer k of the last result; they live as
  // long as that result does.
  struct Region {
    uint8_t* data = nullptr;
    int64_t capacity = 0;
  };
  std::vector<Region> regions_;
  std::weak_ptr<const ArrayData> last_;
};

}  // namespace arrow_ipc::detail
