#pragma once
// A buffer entry of a batch's table against the message body it points into.

#include <cstdint>

namespace arrow_ipc::detail {

// Whether a buffer entry (offset, length) lies within a body of `size` bytes,
// without an overflow for any numbers a peer sends.
inline bool lies_within(int64_t offset, int64_t length, int64_t size) {
  return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

}  // namespace arrow_ipc::detail
