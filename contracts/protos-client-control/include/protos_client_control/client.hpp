/*
 * Declares a control-plane client that submits queries and fetches results over a shared call
 * service, plus helpers that pull the query id or the result out of an answer.
 */
#pragma once
// ClientServiceClient of ostrel_zurud.control_plane.client.v1.ClientService.
// The object built for the control plane (grpc_transport::connect_control_plane)
// carries 10 MiB limits both ways and the version-header and telemetry layers.

#include <string_view>
#include <utility>

#include "protos_client_control/messages.hpp"
#include "protos_common/query_id.hpp"
#include "protos_common/rpc.hpp"

namespace protos_client_control {

namespace rpc = protos_common::rpc;

inline constexpr std::string_view kServiceName = "ostrel_zurud.control_plane.client.v1.ClientService";
// 10,485,760 bytes. The constructor does not apply it: without an explicit argument the client
// holds a default rpc::Limits.
inline constexpr std::size_t kMessageLimit = 10 * 1024 * 1024;

class ClientServiceClient {
 public:
  // The service must not be null, since both calls dereference it.
  explicit ClientServiceClient(rpc::ServicePtr service, rpc::Limits limits = {})
      : service_(std::move(service)), limits_(limits) {}

  asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<SubmitQueryResponse>>> submit_query(
      const SubmitQueryRequest& req, rpc::CallOptions opts = {}) const;
  asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<GetQueryResultResponse>>> get_query_result(
      const QueryIdRequest& req, rpc::CallOptions opts = {}) const;

  const rpc::ServicePtr& service() const { return service_; }
  const rpc::Limits& limits() const { return limits_; }

 private:
  rpc::ServicePtr service_;
  rpc::Limits limits_;
};

protos_common::ResponseResult<contract_utils::Uuid> query_id_of(const SubmitQueryResponse& r);
// The pointer refers to the result inside r and is valid only while r is; an absent result is an
// error.
protos_common::ResponseResult<const QueryResult*> result_of(const GetQueryResultResponse& r);

}  // namespace protos_client_control
