#pragma once
// Messages of the control plane's query service (schema:
// proto/ostrel_zurud/control_plane/client/v1/client.proto).

#include <optional>

#include "protos_common/messages.hpp"

namespace protos_client_control {

using protos_common::Bytes;
using protos_common::ComputeId;
using protos_common::QueryIdRequest;
using protos_common::QueryMetadata;
using protos_common::QueryResult;
using protos_common::QuerySettings;
using protos_common::SubmitQueryResponse;

struct SubmitQueryRequest {
  std::optional<ComputeId> compute_id;
  Bytes settings;  // an encoded QuerySettings
  Bytes plan;      // left out when empty
  std::optional<QueryMetadata> metadata;  // this client always sends it
  OZ_PROTO_MESSAGE(SubmitQueryRequest);
};

struct GetQueryResultResponse {
  std::optional<QueryResult> result;
  OZ_PROTO_MESSAGE(GetQueryResultResponse);
};

}  // namespace protos_client_control
