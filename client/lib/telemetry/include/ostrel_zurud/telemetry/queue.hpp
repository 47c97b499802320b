#pragma once
// The observer's bounded queue and the two small signals around it. The
// queue is the runtime's channel; what is the observer's own is an offer that
// fails with one of its two texts. Every side may be used from any thread:
// the hooks send from Python threads, the metrics tasks and the observer task
// run on the runtime's workers, and a poller is cancelled from Python.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "client_core/channel.hpp"
#include "client_core/signals.hpp"

namespace ostrel_zurud::zurud_export {

inline constexpr const char* kNoCapacity = "no available capacity";
inline constexpr const char* kChannelClosed = "channel closed";

using client_core::runtime::CancelToken;
using client_core::runtime::OneShot;

// The messages accepted by the observer queues of this process and not yet
// handled. A plain counter, taken without a lock: a forked child (whose copy
// is its parent's) may still count in it, and never waits on it.
class Backlog {
 public:
  // Counts one message from its send; undone unless the send took it.
  class Entry {
   public:
    Entry() { Backlog::add(); }
    ~Entry() {
      if (!accepted_) Backlog::remove();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    tl::expected<void, std::string> accepted() {
      accepted_ = true;
      return {};
    }

   private:
    bool accepted_ = false;
  };

  static std::size_t outstanding() { return count().load(); }
  static void add() { count().fetch_add(1); }
  static void remove() { count().fetch_sub(1); }

 private:
  // Nothing at fork: a child's copy counts its parent's reports, which the
  // child's exit does not wait for (it sends none).
  static std::atomic<std::size_t>& count() {
    // process life: the telemetry queue
    static constinit std::atomic<std::size_t> n{0};
    return n;
  }
};

// Many senders and one receiver. It closes when the last sender is gone; a
// send after the receiver is gone fails at once, handing the message back.
// In a forked child the queue is its parent's, whose observer task the child
// does not run: a blocking send there is refused, and dropping an end
// touches nothing.
//
// Every message a queue accepts counts in the process's backlog until its
// receiver comes back for the next one (or is dropped): the interpreter's
// exit waits for that count to reach zero, so queued reports still go out.
template <class T>
class BoundedQueue {
 public:
  class Sender : public client_core::runtime::Sender<T> {
   public:
    // Offers without waiting; the message is dropped on failure.
    tl::expected<void, std::string> try_send(T v) {
      Backlog::Entry entry;
      if (!client_core::runtime::Sender<T>::try_send(std::move(v))) return entry.accepted();
      return tl::unexpected(std::string(this->is_closed() ? kChannelClosed : kNoCapacity));
    }
    // Waits on this thread for room; refused on a thread of the runtime.
    std::optional<T> blocking_send(T v) {
      Backlog::Entry entry;
      auto back = client_core::runtime::Sender<T>::blocking_send(std::move(v), "the observer queue");
      if (!back) entry.accepted();
      return back;
    }
    // As blocking_send, suspending the coroutine instead of the thread.
    asio::awaitable<std::optional<T>> async_send(T v) {
      Backlog::Entry entry;
      auto back = co_await this->send(std::move(v));
      if (!back) entry.accepted();
      co_return back;
    }

   private:
    friend class BoundedQueue;
    explicit Sender(client_core::runtime::Sender<T> channel) : client_core::runtime::Sender<T>(std::move(channel)) {}
  };

  class Receiver : public client_core::runtime::Receiver<T> {
   public:
    Receiver(Receiver&& o) noexcept
        : client_core::runtime::Receiver<T>(std::move(o)), handling_(std::exchange(o.handling_, false)) {}
    ~Receiver() { handled(); }

    // The next message, or none once the queue is closed and drained; the
    // message taken before counts as handled.
    asio::awaitable<std::optional<T>> async_recv() {
      handled();
      auto m = co_await this->recv();
      handling_ = m.has_value();
      co_return m;
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(client_core::runtime::Receiver<T> channel)
        : client_core::runtime::Receiver<T>(std::move(channel)) {}
    void handled() {
      if (std::exchange(handling_, false)) Backlog::remove();
    }
    bool handling_ = false;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto [tx, rx] = client_core::runtime::make_channel<T>(capacity);
    return {Sender(std::move(tx)), Receiver(std::move(rx))};
  }
};

inline constexpr std::size_t kQueueCapacity = 8;

}  // namespace ostrel_zurud::zurud_export
