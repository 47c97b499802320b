/*
 * Hands out 64-byte aligned memory as buffers, either zeroed for the caller to fill or copied from
 * a span.
 */
#include "arrow_ipc/buffer.hpp"

#include <cstring>
#include <new>
#include <string>

namespace arrow_ipc {
namespace {

constexpr std::align_val_t kAlignment{64};

struct AlignedDelete {
  void operator()(const void* p) const { ::operator delete(const_cast<void*>(p), kAlignment); }
};

alignas(64) const uint8_t kZeros[Buffer::kZerosSize] = {};

}  // namespace

// The caller writes through `out`, which points into the memory the returned buffer owns and is
// set only on success. The block is zeroed, so bytes the caller skips read as zero.
Result<Buffer> Buffer::allocate(int64_t size, uint8_t** out) {
  if (size < 0) return fail(Error::invalid("negative allocation size " + std::to_string(size)));
  // Never a zero-byte allocation, so the pointer is always a real one.
  size_t bytes = static_cast<size_t>(size == 0 ? 1 : size);
  void* p = ::operator new(bytes, kAlignment, std::nothrow);
  if (p == nullptr) return fail(Error::memory("cannot allocate " + std::to_string(size) + " bytes"));
  std::memset(p, 0, bytes);
  *out = static_cast<uint8_t*>(p);
  std::shared_ptr<const void> owner(p, AlignedDelete{});
  return Buffer(std::move(owner), static_cast<const uint8_t*>(p), size);
}

Result<Buffer> Buffer::copy_of(std::span<const uint8_t> bytes) {
  uint8_t* out = nullptr;
  auto buffer = allocate(static_cast<int64_t>(bytes.size()), &out);
  // An empty span may hold a null pointer, which memcpy must not get.
  if (buffer && !bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return buffer;
}

const uint8_t* Buffer::zeros() { return kZeros; }

}  // namespace arrow_ipc
