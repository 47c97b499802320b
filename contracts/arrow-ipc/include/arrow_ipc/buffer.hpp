#pragma once
// A byte range kept alive by a shared owner. Received message bodies are
// wrapped once and every array buffer is a slice of them, so exporting a batch
// copies no data: the consumer's release drops the last reference.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "arrow_ipc/error.hpp"

namespace arrow_ipc {

class Buffer {
 public:
  Buffer() = default;
  Buffer(std::shared_ptr<const void> owner, const uint8_t* data, int64_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // A fresh zero-filled allocation aligned to 64 bytes; `out` receives the
  // writable bytes. Fails with a memory error instead of throwing.
  static Result<Buffer> allocate(int64_t size, uint8_t** out);
  // As allocate, but the bytes are left as they are, for a caller that writes
  // every one. Large allocations come from a pool that keeps released ones
  // mapped for a short while, so that writing into them again costs no page
  // faults.
  static Result<Buffer> allocate_for_overwrite(int64_t size, uint8_t** out);
  // An aligned copy of `bytes`.
  static Result<Buffer> copy_of(std::span<const uint8_t> bytes);
  // 64 zero bytes of static storage, used where the C interface wants a valid
  // pointer for an empty buffer (and as the single offset of an empty array).
  static const uint8_t* zeros();
  static constexpr int64_t kZerosSize = 64;

  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, static_cast<size_t>(size_)}; }
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // The caller has checked 0 <= offset, 0 <= length and offset + length <= size().
  Buffer slice(int64_t offset, int64_t length) const { return Buffer(owner_, data_ + offset, length); }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace arrow_ipc
