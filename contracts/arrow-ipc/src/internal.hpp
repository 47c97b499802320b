#pragma once
// Pieces shared by the decoder's sources; not part of the library's interface.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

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

inline bool bit_is_set(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

std::string type_name(const DataType& type);

// What the readers need to know of a type id, one line per type.
enum class ValueWidth : uint8_t {
  kNone,       // no fixed-width values
  kBits,       // bit_width / 8 bytes
  kEight,      // 64-bit values
  kInterval,   // by the interval unit
  kByteWidth,  // byte_width bytes
};
struct TypeTraits {
  bool validity;  // has a validity buffer in the C interface
  bool delta;     // dictionaries of these values may grow by deltas
  ValueWidth width;
};

constexpr TypeTraits traits_of(TypeId id) {
  using W = ValueWidth;
  switch (id) {
    case TypeId::kNull: return {false, false, W::kNone};
    case TypeId::kBool: return {true, true, W::kNone};
    case TypeId::kInt: return {true, true, W::kBits};
    case TypeId::kFloat: return {true, true, W::kBits};
    case TypeId::kDecimal: return {true, true, W::kBits};
    case TypeId::kDate: return {true, true, W::kBits};
    case TypeId::kTime: return {true, true, W::kBits};
    case TypeId::kTimestamp: return {true, true, W::kEight};
    case TypeId::kDuration: return {true, true, W::kEight};
    case TypeId::kInterval: return {true, true, W::kInterval};
    case TypeId::kBinary: return {true, true, W::kNone};
    case TypeId::kLargeBinary: return {true, true, W::kNone};
    case TypeId::kUtf8: return {true, true, W::kNone};
    case TypeId::kLargeUtf8: return {true, true, W::kNone};
    case TypeId::kBinaryView: return {true, false, W::kNone};
    case TypeId::kUtf8View: return {true, false, W::kNone};
    case TypeId::kFixedSizeBinary: return {true, true, W::kByteWidth};
    case TypeId::kList: return {true, false, W::kNone};
    case TypeId::kLargeList: return {true, false, W::kNone};
    case TypeId::kListView: return {true, false, W::kNone};
    case TypeId::kLargeListView: return {true, false, W::kNone};
    case TypeId::kFixedSizeList: return {true, false, W::kNone};
    case TypeId::kStruct: return {true, false, W::kNone};
    case TypeId::kMap: return {true, false, W::kNone};
    case TypeId::kUnion: return {false, false, W::kNone};
    case TypeId::kRunEndEncoded: return {false, false, W::kNone};
  }
  return {true, false, W::kNone};
}

// Checks an array against its field's type: buffer sizes against lengths,
// offsets and views inside their data, child lengths, union type ids and
// offsets, run ends and dictionary indices. The dictionary values of a
// dictionary-encoded array were validated when their batch was decoded.
Status validate_array(const Field& field, const ArrayData& array);

// An uninitialised allocation, aligned to 64 bytes, for output that is
// written in full before anyone reads it. Large ones come from a pool that
// reuses the pages of blocks released earlier. Fails with a memory error
// instead of throwing.
Result<Buffer> allocate_for_overwrite(int64_t size, uint8_t** out);

// The values of `base` followed by those of `delta`, for a dictionary delta.
Result<ArrayPtr> concat_arrays(const Field& value_field, const ArrayData& base, const ArrayData& delta);

}  // namespace arrow_ipc::detail
