#pragma once
// One suspended asynchronous operation of a waiter queue (the coroutine mutex,
// the channels, the one-shot signal): its handler, kept with a work guard,
// completed later with an error code on the handler's own executor; and the
// condition that the channels and the one-shot signal wait on.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace client_core::runtime {

struct AsyncWaiter {
  virtual ~AsyncWaiter() = default;
  // Hands the outcome to the handler on its own executor.
  virtual void complete(std::unique_ptr<AsyncWaiter> self, std::error_code ec) = 0;
  std::uint64_t id = 0;
};

template <class Handler>
struct AsyncWaiterOf final : AsyncWaiter {
  explicit AsyncWaiterOf(Handler h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
  void complete(std::unique_ptr<AsyncWaiter> self, std::error_code ec) override {
    auto ex = work.get_executor();
    // The handler runs (and its cancellation slot is cleared) on the
    // waiter's executor, where cancellation signals are emitted too.
    asio::post(ex, [self = std::move(self), ec]() mutable {
      auto* w = static_cast<AsyncWaiterOf*>(self.get());
      auto slot = asio::get_associated_cancellation_slot(w->handler);
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(w->handler);
      self.reset();
      std::move(h)(ec);
    });
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

namespace detail {

// Coroutines waiting on a condition guarded by an outside mutex: a waiter
// registers only when the condition is false under that mutex, and
// notify_all (called with it held) wakes everyone registered. Wakers only
// post the completions. A cancelled wait leaves at once with
// operation_aborted.
class AsyncCondition {
 public:
  template <class Pred>
  asio::awaitable<void> wait(std::mutex& mu, Pred ready) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [self = this, &mu, &ready](auto handler) { self->initiate(std::move(handler), mu, ready); }, asio::use_awaitable);
  }

  // With the outside mutex held.
  void notify_all() {
    auto woken = std::move(waiters_);
    waiters_.clear();
    for (auto& w : woken) w->complete(std::move(w), {});
  }

 private:
  template <class Handler, class Pred>
  void initiate(Handler handler, std::mutex& mu, Pred& ready) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_unique<AsyncWaiterOf<Handler>>(std::move(handler));
    std::unique_lock lock(mu);
    if (ready()) {
      lock.unlock();
      w->complete(std::move(w), {});
      return;
    }
    w->id = ++next_id_;
    if (slot.is_connected())
      slot.assign([this, &mu, id = w->id](asio::cancellation_type) {
        std::unique_lock l(mu);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
          if ((*it)->id != id) continue;
          auto mine = std::move(*it);
          waiters_.erase(it);
          mine->complete(std::move(mine), asio::error::operation_aborted);
          return;
        }
      });
    waiters_.push_back(std::move(w));
  }

  std::uint64_t next_id_ = 0;
  std::list<std::unique_ptr<AsyncWaiter>> waiters_;
};

}  // namespace detail

}  // namespace client_core::runtime
