#pragma once
// The retry layer: a call that carries a policy in its extensions is sent
// again while the answer is UNAVAILABLE (code 14) or the transport failed,
// with the request bytes replayed, exponential back-off with jitter between
// attempts, up to the policy's number of re-sends. The caller always gets
// the outcome of the last attempt; the layer makes no errors of its own.
//
// The status of an answer is read from its peeked end: a status that comes
// with zero messages (the gRPC library hides whether it travelled in headers
// or trailers). An answer whose status came after a first message is handed
// on as it is.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "contract_utils/retry.hpp"
#include "grpc_retry/peek_trailers.hpp"
#include "grpc_retry/replay.hpp"
#include "protos_common/rpc.hpp"

namespace grpc_retry {

// A stream of uniform 64-bit values (xoshiro256**), one per policy object.
class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  static Rng from_entropy();
  std::uint64_t next_u64();

 private:
  std::uint64_t s_[4];
};

struct Backoff {
  std::chrono::nanoseconds min{0};
  std::chrono::nanoseconds max{0};
  double jitter = 0;
  Rng rng{0};
  std::string debug() const;
};

struct Params {
  std::size_t max_retries = 0;
  std::size_t max_request_bytes = 0;
  std::optional<Backoff> backoff;  // none: re-send without delay
  std::string debug() const;
};

struct RetryUnavailable {
  Params params;
  std::string debug() const { return "RetryUnavailable { params: " + params.debug() + " }"; }
};

// What the layer reads of a call's policy; the Flight result streaming
// supplies the one implementation.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual const RetryUnavailable& retry_unavailable() const = 0;
  virtual const std::optional<std::string>& excluded_message() const = 0;
  virtual std::string debug() const = 0;
};
// The extension a request carries its policy in.
using PolicyPtr = std::shared_ptr<const Policy>;

// The delay rule of one call: min, 2 min, 4 min, ... never above max, each
// stretched by up to jitter times itself without passing max.
//
// The stretch factor is r = jitter * u, u in [0, 1) from the top 53 bits of
// the next random value. The whole seconds and the nanoseconds below one
// second of the delay are each multiplied by r and truncated toward zero on
// their own, then added: the fraction of a second that the seconds part
// would give is dropped (1.5 s at r = 0.9 stretches by 0 s + 450 ms).
class BackoffState {
 public:
  explicit BackoffState(Backoff b) : b_(std::move(b)) {}
  std::chrono::nanoseconds next_delay();

 private:
  Backoff b_;
  std::uint32_t iterations_ = 0;
};

// True for a transport failure or an answer whose status is 14.
bool is_retryable_status(const rpc::CallResult& outcome);

// Waits on a timer of the awaiting coroutine's executor; a cancelled wait
// ends the call with the cancellation (operation_aborted).
using contract_utils::retry::Sleeper;
using contract_utils::retry::timer_sleeper;

class RetryService : public rpc::Service {
 public:
  explicit RetryService(rpc::ServicePtr inner, Sleeper sleeper = timer_sleeper())
      : inner_(std::move(inner)), sleeper_(std::move(sleeper)) {}
  asio::awaitable<rpc::CallResult> call(rpc::Request request) override;
  std::optional<std::string> poll_ready() override { return inner_->poll_ready(); }

 private:
  rpc::ServicePtr inner_;
  Sleeper sleeper_;
};

}  // namespace grpc_retry
