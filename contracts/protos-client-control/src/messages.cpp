/*
 * Maps the control-plane query messages to their protobuf field numbers for the shared codec.
 */
#include "protos_client_control/messages.hpp"

#include "protos_common/codec.hpp"

namespace protos_client_control {
using namespace protos_common::codec;

// settings travels as opaque, already encoded bytes, while metadata is a nested message that the
// codec encodes itself.
OZ_PROTO_DEFINE(SubmitQueryRequest, "SubmitQueryRequest", message<1, &SubmitQueryRequest::compute_id>("compute_id"),
                plain<2, Kind::Bytes, &SubmitQueryRequest::settings>("settings"),
                plain<3, Kind::Bytes, &SubmitQueryRequest::plan>("plan"),
                message<4, &SubmitQueryRequest::metadata>("metadata"))

OZ_PROTO_DEFINE(GetQueryResultResponse, "GetQueryResultResponse",
                message<1, &GetQueryResultResponse::result>("result"))

}  // namespace protos_client_control
