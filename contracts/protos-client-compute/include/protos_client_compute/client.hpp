#pragma once
// ClientServiceClient of ostrel_zurud.compute_plane.client.v1.ClientService:
// one method per remote procedure over a shared call service (the channel
// stack). Copies are cheap and share it. Failures arrive as gRPC statuses;
// the callers map them to ClientError. Nothing is re-sent here.

#include <string_view>
#include <utility>

#include "protos_client_compute/messages.hpp"
#include "protos_common/query_id.hpp"
#include "protos_common/rpc.hpp"

namespace protos_client_compute {

namespace rpc = protos_common::rpc;

inline constexpr std::string_view kServiceName = "ostrel_zurud.compute_plane.client.v1.ClientService";

class ClientServiceClient {
 public:
  explicit ClientServiceClient(rpc::ServicePtr service, rpc::Limits limits = {})
      : service_(std::move(service)), limits_(limits) {}

  asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<SubmitQueryResponse>>> submit_query(
      const SubmitQueryRequest& req, rpc::CallOptions opts = {}) const;
  asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<GetQueryResultResponse>>> get_query_result(
      const QueryIdRequest& req, rpc::CallOptions opts = {}) const;
  asio::awaitable<rpc::CallOutcome<rpc::Streaming<GetQueryStatusResponse>>> get_query_status(
      const QueryIdRequest& req, rpc::CallOptions opts = {}) const;
  asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<GetQueryPlansResponse>>> get_query_plans(
      const GetQueryPlansRequest& req, rpc::CallOptions opts = {}) const;
  asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<CancelQueryResponse>>> cancel_query(
      const QueryIdRequest& req, rpc::CallOptions opts = {}) const;
  asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<DeleteQueryResultResponse>>> delete_query_result(
      const QueryIdRequest& req, rpc::CallOptions opts = {}) const;
  asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<GetComputeVersionsResponse>>> get_compute_versions(
      const GetComputeVersionsRequest& req, rpc::CallOptions opts = {}) const;

  const rpc::ServicePtr& service() const { return service_; }
  const rpc::Limits& limits() const { return limits_; }

 private:
  rpc::ServicePtr service_;
  rpc::Limits limits_;
};

// Accessors of the parts a reader cannot do without; a missing part is an
// error of the call (Other), a query id that is no UUID a UuidParsingError.
protos_common::ResponseResult<contract_utils::Uuid> query_id_of(const SubmitQueryResponse& r);
struct QueryResultParts {
  const QueryResult* query_result;
  const ComputeQueryInfo* compute_info;
  protos_common::QueryStatus query_status;  // decoded: never a number the schema does not list
};
protos_common::ResponseResult<QueryResultParts> parts_of(const GetQueryResultResponse& r);
protos_common::ResponseResult<const ComputeVersions*> versions_of(const GetComputeVersionsResponse& r);

}  // namespace protos_client_compute
