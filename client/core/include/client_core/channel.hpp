#pragma once
// First-in-first-out channels between coroutines of the runtime, from any
// thread: bounded (a send waits for room) or unbounded (a send never waits).
//
// - The channel closes when its last Sender is dropped; the receiver then
//   takes what is left and sees the end.
// - Dropping the Receiver makes every send fail at once, handing its item
//   back, and wakes the senders that wait for that loss (receiver_gone).
// - A cancelled receive takes nothing: an item is only moved out after the
//   waiting coroutine has been resumed, never by the waker on its behalf.
// Waits honour per-operation cancellation (they then throw operation_aborted
// like every other awaited operation).
// - In a forked child a channel is its parent's: dropping an end there
//   touches nothing (its lock may be held by a thread the child lacks).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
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
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/async_waiter.hpp"
#include "client_core/runtime.hpp"

namespace client_core::runtime {

namespace detail {

// Waiters on a condition guarded by an outside mutex: a waiter registers only
// when the condition is false under that mutex, and notify_all (called with
// it held) wakes everyone registered. Wakers only post the completions.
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
  using Waiter = AsyncWaiter;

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
  std::list<std::unique_ptr<Waiter>> waiters_;
};

// A wake-up that raced a cancellation takes nothing: the cancellation wins.
inline asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

template <class T>
struct ChannelState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  AsyncCondition readable;  // an item, or the last sender gone
  AsyncCondition room;      // room for a send, or the receiver gone
  AsyncCondition lost;      // the receiver gone

  bool has_room() const { return capacity == 0 || items.size() < capacity; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender now; the channel closes with the last one.
  void reset() {
    if (!st_) return;
    auto st = std::move(st_);
    if (forked_child()) return abandon(std::move(st));
    std::lock_guard lock(st->mu);
    if (--st->senders == 0) st->readable.notify_all();
  }

  // Waits for room. Returns none once the item is in the channel, or the
  // item itself when the receiver is gone.
  asio::awaitable<std::optional<T>> send(T item) {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (!st->receiver_alive) co_return std::optional<T>(std::move(item));
        if (st->has_room()) {
          st->items.push_back(std::move(item));
          st->readable.notify_all();
          co_return std::nullopt;
        }
      }
      co_await st->room.wait(st->mu, [&] { return !st->receiver_alive || st->has_room(); });
    }
  }

  // Without waiting: none when taken, else the item back (channel full or
  // receiver gone).
  std::optional<T> try_send(T item) {
    std::lock_guard lock(st_->mu);
    if (!st_->receiver_alive || !st_->has_room()) return std::optional<T>(std::move(item));
    st_->items.push_back(std::move(item));
    st_->readable.notify_all();
    return std::nullopt;
  }

  // Finishes once the receiver is gone; never otherwise.
  asio::awaitable<void> receiver_gone() {
    auto st = st_;
    co_await st->lost.wait(st->mu, [&] { return !st->receiver_alive; });
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (!st_) return;
    auto st = std::move(st_);
    if (forked_child()) return abandon(std::move(st));
    std::lock_guard lock(st->mu);
    st->receiver_alive = false;
    // Items still queued are dropped with the state, outside any wait.
    st->room.notify_all();
    st->lost.notify_all();
  }

  // The next item, or none once the channel is closed and empty.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (auto v = take_front(*st)) co_return v;
        if (st->senders == 0) co_return std::nullopt;
      }
      co_await st->readable.wait(st->mu, [&] { return !st->items.empty() || st->senders == 0; });
      co_await detail::throw_if_cancelled();
    }
  }

  // Waits for at least one item and appends every waiting item to `out`;
  // returns how many, 0 once the channel is closed and empty.
  template <class Container>
  asio::awaitable<std::size_t> recv_all(Container& out) {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (!st->items.empty()) {
          const std::size_t n = st->items.size();
          for (auto& v : st->items) out.push_back(std::move(v));
          st->items.clear();
          st->room.notify_all();
          co_return n;
        }
        if (st->senders == 0) co_return 0;
      }
      co_await st->readable.wait(st->mu, [&] { return !st->items.empty() || st->senders == 0; });
      co_await detail::throw_if_cancelled();
    }
  }

  // Without waiting: an item when one is queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(st_->mu);
    return take_front(*st_);
  }

  // True once every sender is gone (items may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(st_->mu);
    return st_->senders == 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  static std::optional<T> take_front(detail::ChannelState<T>& st) {
    if (st.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(st.items.front()));
    st.items.pop_front();
    st.room.notify_all();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// capacity 0: unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->capacity = capacity;
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace client_core::runtime
