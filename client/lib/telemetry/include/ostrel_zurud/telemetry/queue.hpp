#pragma once
// The observer's bounded queue and the two small signals around it. The
// queue is the runtime's channel; what is the observer's own is an offer that
// fails with one of its two texts. Every side may be used from any thread:
// the hooks send from Python threads, the metrics tasks and the observer task
// run on the runtime's workers, and a poller is cancelled from Python.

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

// Many senders and one receiver. It closes when the last sender is gone; a
// send after the receiver is gone fails at once, handing the message back.
// In a forked child the queue is its parent's, whose observer task the child
// does not run: a blocking send there is refused, and dropping an end
// touches nothing.
template <class T>
class BoundedQueue {
 public:
  class Sender : public client_core::runtime::Sender<T> {
   public:
    // Offers without waiting; the message is dropped on failure.
    tl::expected<void, std::string> try_send(T v) {
      if (!client_core::runtime::Sender<T>::try_send(std::move(v))) return {};
      return tl::unexpected(std::string(this->is_closed() ? kChannelClosed : kNoCapacity));
    }
    // Waits on this thread for room; refused on a thread of the runtime.
    std::optional<T> blocking_send(T v) {
      return client_core::runtime::Sender<T>::blocking_send(std::move(v), "the observer queue");
    }
    // As blocking_send, suspending the coroutine instead of the thread.
    asio::awaitable<std::optional<T>> async_send(T v) { return this->send(std::move(v)); }

   private:
    friend class BoundedQueue;
    explicit Sender(client_core::runtime::Sender<T> channel) : client_core::runtime::Sender<T>(std::move(channel)) {}
  };

  class Receiver : public client_core::runtime::Receiver<T> {
   public:
    // The next message, or none once the queue is closed and drained.
    asio::awaitable<std::optional<T>> async_recv() { return this->recv(); }

   private:
    friend class BoundedQueue;
    explicit Receiver(client_core::runtime::Receiver<T> channel)
        : client_core::runtime::Receiver<T>(std::move(channel)) {}
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto [tx, rx] = client_core::runtime::make_channel<T>(capacity);
    return {Sender(std::move(tx)), Receiver(std::move(rx))};
  }
};

inline constexpr std::size_t kQueueCapacity = 8;

}  // namespace ostrel_zurud::zurud_export
