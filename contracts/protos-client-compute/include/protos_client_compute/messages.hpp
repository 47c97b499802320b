#pragma once
// Messages of the compute-plane client service (schema:
// proto/ostrel_zurud/compute_plane/client/v1/client.proto).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protos_common/messages.hpp"

namespace protos_client_compute {

using protos_common::Bytes;
using protos_common::DistributedSettings;
using protos_common::QueryId;
using protos_common::QueryIdRequest;
using protos_common::QueryMetadata;
using protos_common::QueryResult;
using protos_common::QuerySettings;
using protos_common::SubmitQueryResponse;

struct SubmitQueryRequest {
  std::optional<QuerySettings> settings;
  Bytes plan;
  Bytes metadata;  // an encoded QueryMetadata; left out when empty
  OZ_PROTO_MESSAGE(SubmitQueryRequest);
};

struct GetQueryStatusResponse {
  std::int32_t status = 0;  // a QueryStatus: read it through decode_query_status
  OZ_PROTO_MESSAGE(GetQueryStatusResponse);
};

struct PlanFieldMask {
  std::vector<std::string> paths;
  OZ_PROTO_MESSAGE(PlanFieldMask);
};

struct GetQueryPlansRequest {
  std::optional<QueryId> query_id;
  std::optional<PlanFieldMask> field_mask;
  OZ_PROTO_MESSAGE(GetQueryPlansRequest);
};

// ClientQueryPlans.format on the wire.
namespace plan_format {
inline constexpr std::int32_t kUnspecified = 0, kDot = 1, kExplain = 2;
}

struct ClientQueryPlans {
  std::int32_t format = 0;
  std::optional<std::string> ir_plan;
  Bytes stage_graph;
  OZ_PROTO_MESSAGE(ClientQueryPlans);
};

struct GetQueryPlansResponse {
  std::optional<ClientQueryPlans> plans;
  OZ_PROTO_MESSAGE(GetQueryPlansResponse);
};

struct StageStatistics {
  std::uint32_t num_workers_used = 0;
  OZ_PROTO_MESSAGE(StageStatistics);
};

struct QueryStageStatistics {
  std::map<std::uint32_t, StageStatistics> stage_statistics;  // by stage number
  OZ_PROTO_MESSAGE(QueryStageStatistics);
};

struct ComputeQueryInfo {
  // one-of head: data (1) | error (2)
  std::optional<Bytes> data;
  std::optional<std::string> error;
  std::optional<QueryStageStatistics> stage_statistics;
  std::int32_t execute_until = 0;
  OZ_PROTO_MESSAGE(ComputeQueryInfo);
};

struct GetQueryResultResponse {
  std::optional<QueryResult> query_result;
  std::optional<ComputeQueryInfo> compute_info;
  std::int32_t query_status = 0;  // a QueryStatus: read it through parts_of
  OZ_PROTO_MESSAGE(GetQueryResultResponse);
};

struct CancelQueryResponse {
  OZ_PROTO_MESSAGE(CancelQueryResponse);
};
struct DeleteQueryResultResponse {
  OZ_PROTO_MESSAGE(DeleteQueryResultResponse);
};
struct GetComputeVersionsRequest {
  OZ_PROTO_MESSAGE(GetComputeVersionsRequest);
};

struct ComputeVersions {
  std::string compute_plane_version;
  std::string ostrel_python_version;
  std::string ostrel_rust_revision;
  OZ_PROTO_MESSAGE(ComputeVersions);
};

struct GetComputeVersionsResponse {
  std::optional<ComputeVersions> versions;
  OZ_PROTO_MESSAGE(GetComputeVersionsResponse);
};

// The decoded plan format as the client holds it.
enum class PlanFormat { Dot, Explain };
// "None", "Some(Dot)" or "Some(Explain)", for log events.
std::string fmt_debug(const std::optional<PlanFormat>& f);
// The client-side value of a ClientQueryPlans.format, none for 0 and for
// numbers without a meaning.
std::optional<PlanFormat> plan_format_from_wire(std::int32_t format);

}  // namespace protos_client_compute
