#pragma once
// First-in-first-out channels between coroutines of the runtime, from any
// thread: bounded (a send waits for room) or unbounded (a send never waits).
// A thread outside the runtime may also wait for room (blocking_send).
//
// - The channel closes when its last Sender is dropped; the receiver then
//   takes what is left and sees the end.
// - Dropping the Receiver makes every send fail at once, handing its item
//   back, drops the items still queued, and wakes the senders that wait for
//   room or for that loss (receiver_gone).
// - A cancelled receive takes nothing: an item is only moved out after the
//   waiting coroutine has been resumed, never by the waker on its behalf.
// Waits honour per-operation cancellation (they then throw operation_aborted
// like every other awaited operation).
// - In a forked child a channel is its parent's: dropping an end there
//   touches nothing (its lock may be held by a thread the child lacks).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "client_core/async_waiter.hpp"
#include "client_core/runtime.hpp"

namespace client_core::runtime {

namespace detail {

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
  std::condition_variable blocked_room;  // the same for the threads in blocking_send

  bool has_room() const { return capacity == 0 || items.size() < capacity; }
  // With the mutex held.
  void notify_room() {
    room.notify_all();
    blocked_room.notify_all();
  }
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

  // Waits on this thread for room, with no limit and no signal check (the
  // caller has released the interpreter lock). Returns none once the item is
  // in the channel, or the item itself when the receiver is gone. A wait on a
  // thread that drives the runtime could stall the very task that makes
  // room, so it is refused (Panic, naming `what` the channel is); a send with
  // room goes through there. In a forked child nothing takes the items, so
  // any send is refused (ForkedProcess).
  std::optional<T> blocking_send(T item, std::string_view what = "a channel") {
    refuse_in_forked_child();
    auto st = st_;
    std::unique_lock lock(st->mu);
    if (st->receiver_alive && !st->has_room() && drives_runtime())
      throw Panic("waiting for room in " + std::string(what) + " on a thread of the runtime");
    st->blocked_room.wait(lock, [&] { return !st->receiver_alive || st->has_room(); });
    if (!st->receiver_alive) return std::optional<T>(std::move(item));
    st->items.push_back(std::move(item));
    st->readable.notify_all();
    return std::nullopt;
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
    std::deque<T> dropped;  // released after the lock, with what they own
    std::lock_guard lock(st->mu);
    st->receiver_alive = false;
    dropped.swap(st->items);
    st->notify_room();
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
          st->notify_room();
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
    st.notify_room();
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
