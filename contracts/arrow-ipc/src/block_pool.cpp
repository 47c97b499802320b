// Large blocks (decompressed buffers, joined Flight messages), kept for reuse
// for a short while once their last user lets go. Writing into fresh
// anonymous memory costs a page fault and a page the kernel clears for every
// 4 KiB (about three times the cost of writing mapped pages), which for a
// result of a few hundred MiB is a good part of the whole read; a result read
// again, or the next one of a series, writes into pages that are still mapped
// instead. A block is unmapped by a helper thread once no block of its size
// has been asked for during kIdleTime, and at most kIdleLimit bytes are idle
// at once, so memory a process no longer reads into goes back to the kernel
// soon. The clock of a size starts again with each block of it taken: a
// result whose reading takes longer than kIdleTime takes its blocks one after
// another, and the last of them must not expire meanwhile.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "arrow_ipc/buffer.hpp"
#include "arrow_ipc/error.hpp"
#include "block_pool.hpp"
#include "contract_utils/thread.hpp"
#include "process_life/process_life.hpp"

namespace arrow_ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Below this, the general allocator reuses memory well enough by itself.
constexpr size_t kPooledMinimum = size_t{256} << 10;
constexpr size_t kGranule = size_t{64} << 10;
// A result of 1 GiB with the headers of its messages fits.
constexpr size_t kIdleLimit = size_t{2} << 30;
constexpr auto kIdleTime = std::chrono::seconds(1);

constexpr std::align_val_t kSmallAlignment{64};

class BlockPool {
 public:
  // A child dropping data made in the parent gives its blocks back here.
  // process life: the block pool
  BlockPool() { process_life::lock_across_fork(process_life::Row::block_pool, mutex_, wake_); }

  // A block of at least `capacity` bytes; `*got` receives its real size.
  void* take(size_t capacity, size_t* got) {
    {
      std::lock_guard lock(mutex_);
      // A block somewhat larger than asked for is fine; one far larger would
      // keep memory busy that the request does not use.
      auto it = idle_.lower_bound(capacity);
      if (it != idle_.end() && it->first - capacity <= capacity / 4) {
        void* p = it->second.block;
        *got = it->first;
        idle_bytes_ -= it->first;
        asked_[it->first] = Clock::now();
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
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      if (idle_bytes_ + capacity <= kIdleLimit && purger_running_locked()) {
        try {
          first = idle_.empty();
          idle_.emplace(capacity, Idle{p, Clock::now()});
          idle_bytes_ += capacity;
          p = nullptr;
        } catch (const std::bad_alloc&) {
          // Unmapped below instead.
        }
      }
    }
    if (p) {
      ::munmap(p, capacity);
    } else if (first) {
      // The purger waits for a first block; with others idle it already
      // waits for one at least as old as this.
      wake_.notify_one();
    }
  }

  size_t idle_bytes() {
    std::lock_guard lock(mutex_);
    return idle_bytes_;
  }

 private:
  struct Idle {
    void* block;
    Clock::time_point since;
  };

  // When the block may go: kIdleTime after its release or after the last
  // take of a block of its size, whichever is later.
  Clock::time_point expiry_locked(size_t capacity, const Idle& idle) const {
    auto asked = asked_.find(capacity);
    const Clock::time_point last = asked == asked_.end() ? idle.since : std::max(idle.since, asked->second);
    return last + kIdleTime;
  }

  // Blocks are kept only while a purger runs in this process (a child of
  // fork has none until it gives a block back itself). A purger that cannot
  // start (no stack, no memory for its state) leaves the block to be unmapped
  // at once; nothing escapes into the release that gave it back.
  bool purger_running_locked() {
    const pid_t pid = ::getpid();
    if (purger_pid_ == pid) return true;
    // process life: the block pool
    if (!contract_utils::start_detached([this] { purge_loop(); })) return false;
    purger_pid_ = pid;
    return true;
  }

  void purge_loop() {
    std::vector<std::pair<void*, size_t>> expired;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (idle_.empty()) {
        wake_.wait(lock);
        continue;
      }
      Clock::time_point first = Clock::time_point::max();
      for (const auto& [capacity, idle] : idle_) first = std::min(first, expiry_locked(capacity, idle));
      const auto now = Clock::now();
      if (now < first) {
        wake_.wait_until(lock, first);
        continue;
      }
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (expiry_locked(it->first, it->second) <= now) {
          expired.emplace_back(it->second.block, it->first);
          idle_bytes_ -= it->first;
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      // Sizes with no block left idle need no clock.
      std::erase_if(asked_, [this](const auto& entry) { return idle_.find(entry.first) == idle_.end(); });
      lock.unlock();
      for (const auto& [block, capacity] : expired) ::munmap(block, capacity);
      expired.clear();
      lock.lock();
    }
  }

  process_life::Mutex mutex_;
  std::condition_variable_any wake_;
  std::multimap<size_t, Idle> idle_;
  std::map<size_t, Clock::time_point> asked_;  // the last take of each size still idle
  size_t idle_bytes_ = 0;
  pid_t purger_pid_ = 0;
};

// Never destroyed: blocks may come back from a consumer's release at any
// point, static destruction included, and the purger never ends.
BlockPool& pool() {
  // process life: the block pool
  return *OZ_AT_LOAD(new BlockPool);
}

struct PooledRelease {
  size_t capacity;
  void operator()(const void* p) const { pool().give(const_cast<void*>(p), capacity); }
};

struct SmallRelease {
  void operator()(const void* p) const { ::operator delete(const_cast<void*>(p), kSmallAlignment); }
};

}  // namespace

namespace detail {
size_t idle_block_bytes() { return pool().idle_bytes(); }
}  // namespace detail

Result<Buffer> Buffer::allocate_for_overwrite(int64_t size, uint8_t** out) {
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

}  // namespace arrow_ipc
