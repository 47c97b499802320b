#pragma once
// The observer's bounded queue and the two small signals around it. Every
// side may be used from any thread: the hooks send from Python threads, the
// metrics tasks and the observer task run on the runtime's workers, and a
// poller is cancelled from Python.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "client_core/error.hpp"
#include "client_core/runtime.hpp"

namespace ostrel_zurud::zurud_export {

inline constexpr const char* kNoCapacity = "no available capacity";
inline constexpr const char* kChannelClosed = "channel closed";

namespace detail {

// A waiting coroutine, resumed on its own executor by whoever wakes it.
using Waker = std::function<void()>;

template <class H>
Waker make_waker(H&& handler) {
  auto h = std::make_shared<std::decay_t<H>>(std::forward<H>(handler));
  return [h] {
    auto ex = asio::get_associated_executor(*h);
    asio::post(ex, [h] { (*h)(); });
  };
}

// Suspends until `arm` hands the waker to its owner, who calls it once.
// Temporaries are kept out of the co_await expressions here and below: GCC
// may destroy such a temporary twice.
template <class Arm>
asio::awaitable<void> suspend(Arm arm) {
  auto init = [arm = std::move(arm)](auto handler) mutable { arm(make_waker(std::move(handler))); };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace detail

// Thread-safe cancellation flag; callbacks run on the cancelling thread.
class CancelToken {
 public:
  CancelToken() : s_(std::make_shared<State>()) {}
  void cancel() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(s_->mu);
      if (s_->cancelled) return;
      s_->cancelled = true;
      run.swap(s_->callbacks);
    }
    for (auto& f : run) f();
  }
  bool is_cancelled() const {
    std::lock_guard lock(s_->mu);
    return s_->cancelled;
  }
  // Runs `f` on cancellation, at once when the token is cancelled already.
  void on_cancel(std::function<void()> f) const {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->cancelled) {
        s_->callbacks.push_back(std::move(f));
        return;
      }
    }
    f();
  }

 private:
  struct State {
    mutable std::mutex mu;
    bool cancelled = false;
    std::vector<std::function<void()>> callbacks;
  };
  std::shared_ptr<State> s_;
};

// A value-less one-shot: the sender answers once, or is dropped unanswered.
class OneShot {
  struct State {
    std::mutex mu;
    bool done = false;
    bool answered = false;
    detail::Waker waker;
    void finish(bool ok) {
      detail::Waker w;
      {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
        answered = ok;
        w = std::exchange(waker, {});
      }
      if (w) w();
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { drop(); }
    void answer() {
      if (auto s = std::exchange(s_, nullptr)) s->finish(true);
    }

   private:
    void drop() {
      if (auto s = std::exchange(s_, nullptr)) s->finish(false);
    }
    std::shared_ptr<State> s_;
  };

  OneShot() : s_(std::make_shared<State>()) {}
  Sender sender() { return Sender(s_); }
  // True when answered, false when the sender was dropped unanswered.
  asio::awaitable<bool> wait() {
    auto s = s_;
    auto arm = [s](detail::Waker w) {
      std::unique_lock lock(s->mu);
      if (s->done) {
        lock.unlock();
        w();
      } else {
        s->waker = std::move(w);
      }
    };
    co_await detail::suspend(std::move(arm));
    std::lock_guard lock(s->mu);
    co_return s->answered;
  }

 private:
  std::shared_ptr<State> s_;
};

// A bounded first-in first-out queue with many senders and one receiver. It
// closes when the last sender is gone; a send after the receiver is gone fails
// at once. In a forked child the queue is its parent's, whose observer task
// the child does not run: a blocking send there is refused, and dropping an
// end touches nothing.
template <class T>
class BoundedQueue {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::condition_variable space;  // blocking senders
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    detail::Waker recv_waker;
    std::deque<detail::Waker> send_wakers;  // async senders waiting for room

    bool closed_for_recv() const { return senders == 0; }
    // Under the lock: wakes whoever may go on now that something changed.
    void wake_room(std::vector<detail::Waker>& out) {
      space.notify_all();
      while (!send_wakers.empty()) {
        out.push_back(std::move(send_wakers.front()));
        send_wakers.pop_front();
      }
    }
  };

 public:
  class Sender {
   public:
    Sender(const Sender& o) : s_(o.s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() {
      if (!s_) return;
      if (client_core::runtime::forked_child()) {
        client_core::runtime::abandon(std::move(s_));
        return;
      }
      detail::Waker w;
      {
        std::lock_guard lock(s_->mu);
        if (--s_->senders == 0) w = std::exchange(s_->recv_waker, {});
      }
      if (w) w();
    }

    // Offers without waiting; the message is dropped on failure.
    tl::expected<void, std::string> try_send(T v) {
      detail::Waker w;
      {
        std::lock_guard lock(s_->mu);
        if (!s_->receiver_alive) return tl::unexpected(std::string(kChannelClosed));
        if (s_->items.size() >= s_->capacity) return tl::unexpected(std::string(kNoCapacity));
        s_->items.push_back(std::move(v));
        w = std::exchange(s_->recv_waker, {});
      }
      if (w) w();
      return {};
    }

    // Waits on this thread for room, with no limit and no signal check (the
    // caller has released the interpreter lock). Hands the message back when
    // the receiver is gone. A wait on a runtime worker could stall the very
    // task that makes room, so it is refused; a send with room goes through.
    std::optional<T> blocking_send(T v) {
      client_core::runtime::refuse_in_forked_child();
      detail::Waker w;
      {
        std::unique_lock lock(s_->mu);
        if (s_->receiver_alive && s_->items.size() >= s_->capacity && client_core::runtime::drives_runtime())
          throw client_core::Panic("waiting for room in the observer queue on a thread of the runtime");
        s_->space.wait(lock, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
        if (!s_->receiver_alive) return std::optional<T>(std::move(v));
        s_->items.push_back(std::move(v));
        w = std::exchange(s_->recv_waker, {});
      }
      if (w) w();
      return std::nullopt;
    }

    // As blocking_send, suspending the coroutine instead of the thread.
    asio::awaitable<std::optional<T>> async_send(T v) {
      auto s = s_;
      for (;;) {
        bool ready = false;
        {
          std::lock_guard lock(s->mu);
          if (!s->receiver_alive) co_return std::optional<T>(std::move(v));
          if (s->items.size() < s->capacity) {
            s->items.push_back(std::move(v));
            ready = true;
          }
        }
        if (ready) {
          detail::Waker w;
          {
            std::lock_guard lock(s->mu);
            w = std::exchange(s->recv_waker, {});
          }
          if (w) w();
          co_return std::nullopt;
        }
        auto arm = [s](detail::Waker w) {
          std::unique_lock lock(s->mu);
          if (!s->receiver_alive || s->items.size() < s->capacity) {
            lock.unlock();
            w();
          } else {
            s->send_wakers.push_back(std::move(w));
          }
        };
        co_await detail::suspend(std::move(arm));
      }
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      if (client_core::runtime::forked_child()) {
        client_core::runtime::abandon(std::move(s_));
        return;
      }
      std::vector<detail::Waker> wake;
      std::deque<T> dropped;
      {
        std::lock_guard lock(s_->mu);
        s_->receiver_alive = false;
        dropped.swap(s_->items);
        s_->wake_room(wake);
      }
      for (auto& w : wake) w();
    }

    // The next message, or none once the queue is closed and drained.
    asio::awaitable<std::optional<T>> async_recv() {
      auto s = s_;
      for (;;) {
        std::vector<detail::Waker> wake;
        std::optional<T> got;
        bool end = false;
        {
          std::lock_guard lock(s->mu);
          if (!s->items.empty()) {
            got.emplace(std::move(s->items.front()));
            s->items.pop_front();
            s->wake_room(wake);
          } else if (s->closed_for_recv()) {
            end = true;
          }
        }
        for (auto& w : wake) w();
        if (got) co_return got;
        if (end) co_return std::nullopt;
        auto arm = [s](detail::Waker w) {
          std::unique_lock lock(s->mu);
          if (!s->items.empty() || s->closed_for_recv()) {
            lock.unlock();
            w();
          } else {
            s->recv_waker = std::move(w);
          }
        };
        co_await detail::suspend(std::move(arm));
      }
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity);
    s->senders = 1;
    return {Sender(s), Receiver(s)};
  }
};

inline constexpr std::size_t kQueueCapacity = 8;

}  // namespace ostrel_zurud::zurud_export
