#pragma once
// A FIFO mutex for coroutines on the runtime. Waiters queue in arrival order
// and the lock passes straight from the releasing holder to the first waiter,
// so a steady stream of newcomers cannot starve anyone.
//
// A waiter whose cancellation slot fires (its operation was abandoned) leaves
// the queue without ever holding the lock; the next one moves up. The guard
// releases on destruction, so a holder whose coroutine is destroyed or
// unwound mid-operation frees the lock too.
//
// The mutex must outlive every guard and every pending waiter.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/async_waiter.hpp"

namespace client_core::auth {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits in turn; none when the wait was cancelled (the lock is not held then).
  asio::awaitable<std::optional<Guard>> lock();

  // Takes the lock only when it is free and nobody waits.
  std::optional<Guard> try_lock();

  // For tests and diagnostics.
  std::size_t waiting() const;
  bool locked() const;

  // The completion form: the handler gets an empty error code once it holds
  // the lock (and must then call unlock), operation_aborted when cancelled.
  template <class Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) { this->initiate(std::move(handler)); }, token);
  }
  void unlock();

 private:
  using Waiter = runtime::AsyncWaiter;
  template <class Handler>
  using WaiterOf = runtime::AsyncWaiterOf<Handler>;

  template <class Handler>
  void initiate(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_unique<WaiterOf<Handler>>(std::move(handler));
    std::unique_lock lock(mu_);
    if (!locked_ && queue_.empty()) {
      locked_ = true;
      lock.unlock();
      w->complete(std::move(w), {});
      return;
    }
    w->id = ++next_id_;
    // The slot handler refers to the waiter by id only: by the time it runs
    // the waiter may have been granted the lock and be gone. It is assigned
    // before the waiter becomes visible to unlock().
    if (slot.is_connected()) slot.assign([this, id = w->id](asio::cancellation_type) { cancel(id); });
    queue_.push_back(std::move(w));
  }

  void cancel(std::uint64_t id);

  mutable std::mutex mu_;
  bool locked_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<std::unique_ptr<Waiter>> queue_;
};

}  // namespace client_core::auth
