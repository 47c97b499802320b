/*
 * Sends the compute-plane calls and unpacks their answers. Every client method hands its request,
 * the caller's options and the stored limits to the shared rpc helpers, which use the service name
 * and method name given here to address the procedure. Six calls yield one response; the status
 * call yields a stream. The free functions then check an answer for the parts a caller needs and
 * give back an error when one is absent.
 */
#include "protos_client_compute/client.hpp"

namespace protos_client_compute {

// The body is a coroutine, and asio starts it only when it is awaited. Since req is a reference
// and limits_ is read through this, the request and the client must still exist then. The local
// copy of the handle sits in the coroutine frame and holds the service during the call.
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
  // Copied for the same reason as in OZ_UNARY: the frame holds its own handle while the call is
  // being opened.
  auto svc = service_;
  co_return co_await rpc::server_streaming<GetQueryStatusResponse>(*svc, kServiceName, "GetQueryStatus", req,
                                                                   std::move(opts), limits_);
}

protos_common::ResponseResult<contract_utils::Uuid> query_id_of(const SubmitQueryResponse& r) {
  return protos_common::answered_query_id(r.query_id, "SubmitQueryResponse");
}

// The pointers in the result point into r, so they hold only while r lives and its optionals are
// not reset. When both parts are missing, the error names query_result, as it is tested first.
protos_common::ResponseResult<QueryResultParts> parts_of(const GetQueryResultResponse& r) {
  if (!r.query_result)
    return protos_common::missing_field("GetQueryResultResponse is missing query_result");
  if (!r.compute_info)
    return protos_common::missing_field("GetQueryResultResponse is missing compute_info");
  return QueryResultParts{&*r.query_result, &*r.compute_info, protos_common::decode_query_status(r.query_status)};
}

// Gives a pointer into r, not a copy; keep r alive while using it.
protos_common::ResponseResult<const ComputeVersions*> versions_of(const GetComputeVersionsResponse& r) {
  if (!r.versions)
    return protos_common::missing_field("GetComputeVersionsResponse is missing versions");
  return &*r.versions;
}

}  // namespace protos_client_compute
