#pragma once
// Two small signals between threads and coroutines of the runtime: a
// value-less one-shot answer, and a cancellation flag with callbacks. Either
// side of both may be used from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "client_core/async_waiter.hpp"

namespace client_core::runtime {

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
    detail::AsyncCondition finished;
    void finish(bool ok) {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      answered = ok;
      finished.notify_all();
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
    co_await s->finished.wait(s->mu, [&] { return s->done; });
    std::lock_guard lock(s->mu);
    co_return s->answered;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace client_core::runtime
