/*
 * Carries out the two control-plane calls by passing request, options and limits to the shared
 * unary helper, and checks the answers for their id or result.
 */
#include "protos_client_control/client.hpp"

namespace protos_client_control {

asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<SubmitQueryResponse>>> ClientServiceClient::submit_query(
    const SubmitQueryRequest& req, rpc::CallOptions opts) const {
  // Keeps a handle in the coroutine frame, so the service stays held while the call is suspended.
  // The request is only referenced and must outlive the await.
  auto svc = service_;
  co_return co_await rpc::unary<SubmitQueryResponse>(*svc, kServiceName, "SubmitQuery", req, std::move(opts),
                                                     limits_);
}

asio::awaitable<rpc::CallOutcome<rpc::UnaryResponse<GetQueryResultResponse>>> ClientServiceClient::get_query_result(
    const QueryIdRequest& req, rpc::CallOptions opts) const {
  auto svc = service_;
  co_return co_await rpc::unary<GetQueryResultResponse>(*svc, kServiceName, "GetQueryResult", req,
                                                        std::move(opts), limits_);
}

protos_common::ResponseResult<contract_utils::Uuid> query_id_of(const SubmitQueryResponse& r) {
  return protos_common::answered_query_id(r.query_id, "SubmitQueryResponse");
}

protos_common::ResponseResult<const QueryResult*> result_of(const GetQueryResultResponse& r) {
  if (!r.result) return protos_common::missing_field("GetQueryResultResponse is missing result");
  // Address of the value inside r; nothing is copied.
  return &*r.result;
}

}  // namespace protos_client_control
