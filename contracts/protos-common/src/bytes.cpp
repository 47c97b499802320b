/*
 * Wraps, joins and cuts byte ranges whose storage is kept alive by a shared owner. Text is moved
 * into a shared string and viewed in place, while joining copies its pieces into one buffer. A
 * slice copies nothing: it keeps the same owner, so even a small slice holds the whole buffer in
 * memory.
 */
#include "protos_common/bytes.hpp"

#include <cstdlib>
#include <cstring>

namespace protos_common {

Bytes Bytes::from_string(std::string s) {
  auto owner = std::make_shared<const std::string>(std::move(s));
  return borrowed(owner, reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size());
}

Bytes Bytes::join(std::span<const std::span<const std::uint8_t>> pieces, std::optional<std::size_t> aligned_at,
                  std::size_t alignment, const Allocator& allocate) {
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  if (total == 0) return {};
  // Spare room is needed only when the marked offset lies inside the joined bytes; no shift
  // exceeds alignment - 1.
  const std::size_t slack = aligned_at && *aligned_at < total && alignment > 1 ? alignment - 1 : 0;
  Storage storage;
  if (allocate) storage = allocate(total + slack);
  if (storage.data == nullptr) {
    // Not value-initialised: every byte is written below.
    std::shared_ptr<std::uint8_t[]> fresh(new std::uint8_t[total + slack]);
    storage.data = fresh.get();
    storage.owner = std::move(fresh);
  }
  std::uint8_t* start = storage.data;
  if (slack > 0) {
    const auto at = reinterpret_cast<std::uintptr_t>(start) + *aligned_at;
    // With at = 13 and alignment = 8 the shift is 3. The outer modulo turns 8 into 0 when at is
    // already aligned.
    start += (alignment - at % alignment) % alignment;
  }
  std::uint8_t* out = start;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    std::memcpy(out, p.data(), p.size());
    out += p.size();
  }
  return borrowed(std::move(storage.owner), start, total);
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
