#pragma once
// A scripted rpc::Service for the tests of the gRPC layers and typed calls:
// attempt i gets answers[min(i, last)], every request is recorded, and the
// service can be made not ready or fail before any answer.

#include <optional>
#include <string>
#include <vector>

#include "protos_common/rpc.hpp"

namespace oz_test {

// Like the gRPC channel on a call that does not read ahead: nothing is ever
// at hand without waiting.
class ChannelLikeBody : public protos_common::rpc::FixedBody {
 public:
  using FixedBody::FixedBody;
  std::optional<protos_common::rpc::Frame> try_next() override { return std::nullopt; }
  std::optional<protos_common::rpc::Frame> next_received() override { return std::nullopt; }
};

class ScriptedRpcService : public protos_common::rpc::Service {
 public:
  struct Answer {
    std::vector<protos_common::rpc::Frame> frames;
    bool transport_error = false;  // the call fails with `transport_status` before any answer
    bool at_hand = false;          // frames after the first are ready without waiting
    protos_common::rpc::Metadata headers = {};  // the response headers
  };

  // Answers every call with `frames`, all of them at hand.
  void answer_with(std::vector<protos_common::rpc::Frame> frames) { answers = {{std::move(frames), false, true}}; }

  asio::awaitable<protos_common::rpc::CallResult> call(protos_common::rpc::Request request) override;
  std::optional<std::string> poll_ready() override { return not_ready; }

  std::vector<Answer> answers;  // none: an empty body
  protos_common::rpc::Status transport_status = protos_common::rpc::Status::error(14, "connection refused");
  std::optional<std::string> not_ready;  // why calls cannot be taken, if they cannot
  std::vector<protos_common::rpc::Request> seen;
};

}  // namespace oz_test
