/*
 * Answers calls from a script and records each request.
 */
#include "oz_test/scripted_rpc_service.hpp"

#include <algorithm>
#include <memory>

namespace oz_test {

namespace rpc = protos_common::rpc;

asio::awaitable<rpc::CallResult> ScriptedRpcService::call(rpc::Request request) {
  const Answer none;
  // The index is taken before seen grows, and the last answer repeats: with two answers, three
  // calls get 0, 1, 1.
  const Answer& a = answers.empty() ? none : answers[std::min(seen.size(), answers.size() - 1)];
  seen.push_back(std::move(request));
  if (a.transport_error) co_return tl::unexpected(transport_status);
  if (a.at_hand) co_return rpc::Response{a.headers, std::make_unique<rpc::FixedBody>(a.frames)};
  co_return rpc::Response{a.headers, std::make_unique<ChannelLikeBody>(a.frames)};
}

}  // namespace oz_test
