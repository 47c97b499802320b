#include "protos_common/bytes.hpp"

#include <cstdlib>

namespace protos_common {

Bytes Bytes::from_string(std::string s) {
  auto owner = std::make_shared<const std::string>(std::move(s));
  return borrowed(owner, reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size());
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  // Callers check ranges before slicing; a bad range is a broken invariant.
  if (offset > size_ || length > size_ - offset) std::abort();
  Bytes b = *this;
  b.data_ = data_ + offset;
  b.size_ = length;
  return b;
}

}  // namespace protos_common
