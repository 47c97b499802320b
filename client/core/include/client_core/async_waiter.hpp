#pragma once
// One suspended asynchronous operation of a waiter queue (the coroutine mutex,
// the channels): its handler, kept with a work guard, completed later with an
// error code on the handler's own executor.

#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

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

}  // namespace client_core::runtime
