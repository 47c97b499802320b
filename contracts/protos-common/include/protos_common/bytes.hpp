#pragma once
// Bytes: an immutable, reference-counted byte string. Slices share the
// storage of what they were cut from, so a decoded `bytes` field can point
// into the received buffer instead of copying it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace protos_common {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the string without copying its bytes.
  static Bytes from_string(std::string s);
  static Bytes copy_of(std::string_view s) { return from_string(std::string(s)); }
  // Bytes that live as long as `owner`; for buffers of a transport.
  static Bytes borrowed(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
    Bytes b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = size;
    return b;
  }
  // Writable storage of at least the asked size, and what keeps it alive.
  struct Storage {
    std::shared_ptr<const void> owner;
    std::uint8_t* data = nullptr;
  };
  // Gives storage of `size` bytes, or an empty Storage when it cannot.
  using Allocator = std::function<Storage(std::size_t size)>;

  // One copy of `pieces`, in order, into storage from `allocate` or, where
  // it gives none (or there is none), a fresh allocation. With `aligned_at`,
  // the byte at that offset of the result starts on an `alignment` boundary
  // (a power of two), so that a field inside the message can be handed on in
  // place. An offset past the end aligns nothing.
  static Bytes join(std::span<const std::span<const std::uint8_t>> pieces,
                    std::optional<std::size_t> aligned_at = std::nullopt, std::size_t alignment = 64,
                    const Allocator& allocate = nullptr);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(view()); }
  // A sub-range sharing this storage; the range must lie inside.
  Bytes slice(std::size_t offset, std::size_t length) const;
  // True when both share one storage (for tests of zero-copy paths).
  bool shares_storage_with(const Bytes& other) const { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace protos_common
