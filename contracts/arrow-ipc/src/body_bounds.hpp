#pragma once
// A buffer entry of a batch's table against the message body it points into.

#include <cstddef>
#include <cstdint>
#include <string>

#include "arrow_ipc/error.hpp"

namespace arrow_ipc::detail {

// Whether a buffer entry (offset, length) lies within a body of `size` bytes,
// without an overflow for any numbers a peer sends.
inline bool lies_within(int64_t offset, int64_t length, int64_t size) {
  return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

// The error of entry `index` when it does not.
inline Error outside_body(size_t index, int64_t offset, int64_t length, int64_t size) {
  return Error::ipc("buffer " + std::to_string(index) + " (offset " + std::to_string(offset) + ", length " +
                    std::to_string(length) + ") lies outside the message body of " + std::to_string(size) + " bytes");
}

}  // namespace arrow_ipc::detail
