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

// Checks an array against its field's type: buffer sizes against lengths,
// offsets and views inside their data, child lengths, union type ids and
// offsets, run ends and dictionary indices. The dictionary values of a
// dictionary-encoded array were validated when their batch was decoded.
Status validate_array(const Field& field, const ArrayData& array);

// The values of `base` followed by those of `delta`, for a dictionary delta.
Result<ArrayPtr> concat_arrays(const Field& value_field, const ArrayData& base, const ArrayData& delta);

}  // namespace arrow_ipc::detail
