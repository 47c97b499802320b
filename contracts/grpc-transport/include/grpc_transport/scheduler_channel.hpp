#pragma once
// The channel to a cluster's scheduler: plain http, or https verified
// against the given CA plus the process roots, or https without any
// verification. Everything is checked when the channel is prepared; each
// connection attempt then makes a fresh channel and drives it until it is
// ready or has failed, so a retry loop above can tell a scheduler that is
// still starting from one that answers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <tl/expected.hpp>

#include "protos_common/rpc.hpp"

namespace grpc_transport {

template <class T>
using SchedulerResult = tl::expected<T, protos_common::rpc::TransportError>;

struct SchedulerChannelConfig {
  std::string scheme;  // "http" or "https"
  std::string host;    // an IPv6 literal without brackets
  std::uint16_t port = 0;
  // Written as the authority of every call and used as the TLS name, while
  // the connection goes to host:port.
  std::optional<std::string> domain_name;
  // TLS settings were given; with "http" they are still checked but unused.
  bool tls_options = false;
  bool insecure = false;  // neither the chain nor the name is checked
  std::optional<std::string> ca_cert;  // PEM, added to the process roots
  std::string user_agent;
  std::chrono::milliseconds keepalive{20000};
};

class SchedulerChannel {
 public:
  struct Prepared;
  explicit SchedulerChannel(std::shared_ptr<const Prepared> p) : prepared_(std::move(p)) {}
  // One attempt: a new channel, connected. The error is a transport error
  // naming the target (the library gives no cause). Calls complete on the
  // awaiting coroutine's executor.
  asio::awaitable<SchedulerResult<protos_common::rpc::ServicePtr>> connect() const;
  const std::string& target() const;

 private:
  std::shared_ptr<const Prepared> prepared_;
};

// Fails (a transport error, nothing contacted) for a CA that holds no
// readable PEM certificate, unreadable process roots, values the library
// cannot send, or when the thread that watches connections cannot start.
SchedulerResult<SchedulerChannel> prepare_scheduler_channel(const SchedulerChannelConfig& config);

// True once a thread of the gRPC library could not start: every connection
// attempt and call of the process fails from then on, with a text that says
// so, and no retry can mend that.
bool library_failed();

// How long one watch of a channel's state lasts at most: a cancelled
// attempt ends at once, but its channel is kept until its watch ends.
inline constexpr std::chrono::milliseconds kConnectWatchSlice{1000};

}  // namespace grpc_transport
