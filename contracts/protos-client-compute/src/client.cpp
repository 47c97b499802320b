#include "protos_client_compute/client.hpp"

namespace protos_client_compute {

#define OZ_UNARY(fn, Req, Resp, Method)                                                                  \
  asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<Resp>>> ClientServiceClient::fn(                   \
      const Req& req, rpc::CallOptions opts) const {                                                     \
    auto svc = service_;                                                                                 \
    co_return co_await rpc::unary<Resp>(*svc, kServiceName, Method, req, std::move(opts), limits_);      \
  }

OZ_UNARY(submit_query, SubmitQueryRequest, SubmitQueryResponse, "SubmitQuery")
OZ_UNARY(get_query_result, QueryIdRequest, GetQueryResultResponse, "GetQueryResult")
OZ_UNARY(get_query_plans, GetQueryPlansRequest, GetQueryPlansResponse, "GetQueryPlans")
OZ_UNARY(cancel_query, QueryIdRequest, CancelQueryResponse, "CancelQuery")
OZ_UNARY(delete_query_result, QueryIdRequest, DeleteQueryResultResponse, "DeleteQueryResult")
OZ_UNARY(get_compute_versions, GetComputeVersionsRequest, GetComputeVersionsResponse, "GetComputeVersions")

asio::awaitable<rpc::CallOutcome<rpc::Streaming<GetQueryStatusResponse>>> ClientServiceClient::get_query_status(
    const QueryIdRequest& req, rpc::CallOptions opts) const {
  auto svc = service_;
  co_return co_await rpc::server_streaming<GetQueryStatusResponse>(*svc, kServiceName, "GetQueryStatus", req,
                                                                   std::move(opts), limits_);
}

client_core::Result<contract_utils::Uuid> query_id_of(const SubmitQueryResponse& r) {
  if (!r.query_id) return tl::unexpected(client_core::ClientError::other("SubmitQueryResponse is missing query_id"));
  return protos_common::parse_query_id(*r.query_id);
}

client_core::Result<QueryResultParts> parts_of(const GetQueryResultResponse& r) {
  if (!r.query_result)
    return tl::unexpected(client_core::ClientError::other("GetQueryResultResponse is missing query_result"));
  if (!r.compute_info)
    return tl::unexpected(client_core::ClientError::other("GetQueryResultResponse is missing compute_info"));
  return QueryResultParts{&*r.query_result, &*r.compute_info, r.query_status};
}

client_core::Result<const ComputeVersions*> versions_of(const GetComputeVersionsResponse& r) {
  if (!r.versions)
    return tl::unexpected(client_core::ClientError::other("GetComputeVersionsResponse is missing versions"));
  return &*r.versions;
}

}  // namespace protos_client_compute
