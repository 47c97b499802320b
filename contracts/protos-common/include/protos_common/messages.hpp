#pragma once
// Messages shared by the compute-plane and control-plane client services
// (schema: proto/ostrel_zurud/common/v1/common.proto). Enumerations are held
// as their numbers: a value outside the listed ones decodes as it is, and
// the reader of the field decides (a query status's readers through
// decode_query_status).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protos_common/bytes.hpp"
#include "protos_common/message.hpp"

namespace protos_common {

namespace engine {
inline constexpr std::int32_t kAuto = 1, kStreaming = 2, kInMemory = 3, kGpu = 4;
}
namespace execute_until {
inline constexpr std::int32_t kIr = 1, kPhysical = 2, kExecute = 3;
}
namespace single_worker_ops {
inline constexpr std::int32_t kAuto = 1, kAllow = 2, kForbid = 3;
}
namespace planner {
inline constexpr std::int32_t kAuto = 1, kNaive = 2, kMiso = 3;
}
namespace shuffle_format {
inline constexpr std::int32_t kAuto = 1, kIpc = 2, kParquet = 3;
}
namespace shuffle_compression {
inline constexpr std::int32_t kAuto = 1, kLz4 = 2, kZstd = 3, kUncompressed = 4;
}
namespace file_type {
inline constexpr std::int32_t kParquet = 1, kIpc = 2, kCsv = 3, kNdjson = 4, kJson = 5;
}
// A query's state as its scheduler reports it, numbered as on the wire.
enum class QueryStatus : std::int32_t {
  Unspecified = 0,
  Scheduled = 1,
  InProgress = 2,
  Succeeded = 3,
  Failed = 4,
  Canceled = 5,
  Active = 6,
};
// The status a wire number stands for; a number the schema does not list
// reads as Unspecified. Readers switch over the result without a default,
// so that the compiler names a member one of them leaves out.
QueryStatus decode_query_status(std::int32_t wire);
// QuerySettings.plan_format: not the numbering of the answered plan format.
namespace plan_format_setting {
inline constexpr std::int32_t kDot = 2, kText = 3;
}

struct QueryId {
  std::string query_id;
  OZ_PROTO_MESSAGE(QueryId);
};

struct QueryIdRequest {
  std::optional<QueryId> query_id;
  OZ_PROTO_MESSAGE(QueryIdRequest);
};

struct ComputeId {
  std::string compute_id;
  OZ_PROTO_MESSAGE(ComputeId);
};

struct SubmitQueryResponse {
  std::optional<QueryId> query_id;
  OZ_PROTO_MESSAGE(SubmitQueryResponse);
};

struct SingleSettings {
  OZ_PROTO_MESSAGE(SingleSettings);
};

struct ShuffleOptions {
  std::int32_t format = 0;
  std::int32_t compression = 0;
  std::optional<std::int32_t> compression_level;
  OZ_PROTO_MESSAGE(ShuffleOptions);
};

struct DistributedSettings {
  std::optional<ShuffleOptions> shuffle;
  bool pre_aggregation = false;
  bool sort_partitioned = false;
  std::uint64_t equi_join_broadcast_limit = 0;
  std::optional<std::uint32_t> partitions_per_worker;
  std::optional<std::int32_t> single_worker_ops;
  std::optional<bool> expression_lowering;
  std::optional<std::int32_t> planner;
  OZ_PROTO_MESSAGE(DistributedSettings);
};

struct WorkerRange {
  std::optional<std::uint32_t> min;
  std::optional<std::uint32_t> max;
  OZ_PROTO_MESSAGE(WorkerRange);
};

// The layout of the standard protobuf Duration.
struct Duration {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  OZ_PROTO_MESSAGE(Duration);
};

struct FlightSettings {
  std::optional<Duration> ttl;
  std::optional<bool> maintain_order;
  OZ_PROTO_MESSAGE(FlightSettings);
};

struct QuerySettings {
  std::int32_t engine = 0;
  // one-of mode: single (2) | distributed (4)
  std::optional<SingleSettings> single;
  std::optional<DistributedSettings> distributed;
  std::int32_t plan_format = 0;
  std::uint32_t n_retries = 0;
  std::optional<std::uint32_t> optimization_flags;
  // one-of n_workers: count (8) | range (9)
  std::optional<std::uint32_t> count;
  std::optional<WorkerRange> range;
  std::optional<FlightSettings> flight;
  std::int32_t priority = 0;
  std::int32_t execute_until = 0;
  OZ_PROTO_MESSAGE(QuerySettings);
};

struct Label {
  std::string value;
  OZ_PROTO_MESSAGE(Label);
};

struct LineageContext {
  std::string job_namespace;
  std::string job_name;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_job_namespace;
  std::optional<std::string> parent_job_name;
  OZ_PROTO_MESSAGE(LineageContext);
};

struct QueryMetadata {
  std::vector<Label> labels;
  std::optional<std::string> execution_id;
  std::optional<LineageContext> lineage_context;
  OZ_PROTO_MESSAGE(QueryMetadata);
};

struct Destination {
  // one-of destination: location (1)
  std::optional<std::string> location;
  OZ_PROTO_MESSAGE(Destination);
};

struct QueryOutput {
  std::optional<Destination> destination;
  std::int32_t file_type = 0;
  std::uint64_t n_rows_result = 0;
  OZ_PROTO_MESSAGE(QueryOutput);
};

struct Error {
  std::string message;
  OZ_PROTO_MESSAGE(Error);
};

struct QueryResult {
  std::uint32_t total_stages = 0;
  std::uint32_t finished_stages = 0;
  std::uint32_t failed_stages = 0;
  std::vector<Error> errors;
  std::optional<QueryOutput> output;
  OZ_PROTO_MESSAGE(QueryResult);
};

}  // namespace protos_common
