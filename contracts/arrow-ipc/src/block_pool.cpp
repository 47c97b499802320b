// Output blocks of the decompressor, kept for reuse once their last user lets
// go. Writing into fresh anonymous memory costs a page fault and a page the
// kernel clears for every 4 KiB, and for a decompressed stream of a few
// hundred MiB that is a good part of the whole read. Idle blocks are given
// back lazily (MADV_FREE): under memory pressure the kernel takes their pages
// without writing them anywhere; otherwise the next stream writes into pages
// that are still mapped.

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "internal.hpp"

namespace arrow_ipc::detail {
namespace {

// Below this, the general allocator reuses memory well enough by itself.
constexpr size_t kPooledMinimum = size_t{256} << 10;
constexpr size_t kGranule = size_t{64} << 10;
// Idle bytes kept at most; a block that would go beyond is unmapped.
constexpr size_t kIdleLimit = size_t{256} << 20;

constexpr std::align_val_t kSmallAlignment{64};

class BlockPool {
 public:
  // A block of at least `capacity` bytes; `*got` receives its real size.
  void* take(size_t capacity, size_t* got) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A block somewhat larger than asked for is fine; one far larger would
      // keep memory busy that the request does not use.
      auto it = idle_.lower_bound(capacity);
      if (it != idle_.end() && it->first - capacity <= capacity / 4) {
        void* p = it->second;
        *got = it->first;
        idle_bytes_ -= it->first;
        idle_.erase(it);
        return p;
      }
    }
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    *got = capacity;
    return p;
  }

  void give(void* p, size_t capacity) {
    // The kernel may take the pages from here on; the contents do not matter.
    ::madvise(p, capacity, MADV_FREE);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_bytes_ + capacity <= kIdleLimit) {
        try {
          idle_.emplace(capacity, p);
          idle_bytes_ += capacity;
          p = nullptr;
        } catch (const std::bad_alloc&) {
          // Unmapped below instead.
        }
      }
    }
    if (p) ::munmap(p, capacity);
  }

 private:
  std::mutex mutex_;
  std::multimap<size_t, void*> idle_;
  size_t idle_bytes_ = 0;
};

// Never destroyed: blocks may come back from a consumer's release at any
// point, static destruction included.
BlockPool& pool() {
  static BlockPool* p = new BlockPool;
  return *p;
}

struct PooledRelease {
  size_t capacity;
  void operator()(const void* p) const { pool().give(const_cast<void*>(p), capacity); }
};

struct SmallRelease {
  void operator()(const void* p) const { ::operator delete(const_cast<void*>(p), kSmallAlignment); }
};

}  // namespace

Result<Buffer> allocate_for_overwrite(int64_t size, uint8_t** out) {
  if (size < 0) return fail(Error::invalid("negative allocation size " + std::to_string(size)));
  size_t bytes = static_cast<size_t>(size == 0 ? 1 : size);
  void* p = nullptr;
  std::shared_ptr<const void> owner;
  try {
    if (bytes < kPooledMinimum) {
      p = ::operator new(bytes, kSmallAlignment, std::nothrow);
      if (p) owner = std::shared_ptr<const void>(p, SmallRelease{});
    } else {
      size_t capacity = (bytes + kGranule - 1) / kGranule * kGranule;
      size_t got = 0;
      p = pool().take(capacity, &got);
      if (p) owner = std::shared_ptr<const void>(p, PooledRelease{got});
    }
  } catch (const std::bad_alloc&) {
    // The owner's control block could not be made; its deleter ran already.
    p = nullptr;
  }
  if (p == nullptr) return fail(Error::memory("cannot allocate " + std::to_string(size) + " bytes"));
  *out = static_cast<uint8_t*>(p);
  return Buffer(std::move(owner), static_cast<const uint8_t*>(p), size);
}

}  // namespace arrow_ipc::detail
