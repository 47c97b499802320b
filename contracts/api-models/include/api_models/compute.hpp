/*
 * Holds plain value types for clusters and declares the functions that fill them from JSON and
 * turn the enums into text. Data flows from a json_reader::Reader through a read function into a
 * record, and a failure comes back in the Result instead of a half-filled record. ComputeModel is
 * the centre: it uses the enums and nests a TerminationModel. The list and page readers return
 * several records at once, the page adding its pagination data. The enums here are also used by
 * the manifest and request models, so a changed value reaches those too.
 */
#pragma once
// Compute cluster records: the closed value sets of the compute records, the
// cluster itself with how it ended, its endpoints and its nodes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_models/pagination.hpp"
#include "api_models/semver.hpp"
#include "contract_utils/uuid.hpp"
#include "json_reader/datetime.hpp"
#include "json_reader/reader.hpp"
#include "version_number/version.hpp"

namespace api_models {

// Each value is one byte; the code is the declaration index, except that
// `ComputeStatusModel::Failed` is 7 (5 and 6 are never produced).
enum class DBClusterModeModel : std::uint8_t { Proxy, Direct };
enum class LogLevelModel : std::uint8_t { Trace, Debug, Info };
enum class DBCPUArchitectureModel : std::uint8_t { X86_64, Arm64 };
enum class ClusterDeploymentModel : std::uint8_t { Aws, OnPrem, Serverless, Kubernetes, Ray, BareMetal };
// The values are spelled out because of the gap before Failed. Code that indexes a table by this
// enum or loops over it cannot assume consecutive numbers.
enum class ComputeStatusModel : std::uint8_t { Starting = 0, Idle = 1, Running = 2, Stopping = 3, Stopped = 4, Failed = 7 };
enum class ComputeConnectionStatusModel : std::uint8_t { Connected, Degraded, Unconnected };
// Failed is 2 here but 7 in ComputeStatusModel, so the two enums must not be cast into each other.
enum class TerminationReasonModel : std::uint8_t { StoppedByUser, StoppedInactive, Failed };

// The written names (capitalised; the lower-case mode names are read only).
std::string_view as_str(DBClusterModeModel v);
// The overload is picked by enum type, which keeps names shared between enums apart, such as
// Failed in the status and in the termination reason.
std::string_view as_str(LogLevelModel v);
std::string_view as_str(DBCPUArchitectureModel v);
std::string_view as_str(ClusterDeploymentModel v);
std::string_view as_str(ComputeStatusModel v);
std::string_view as_str(ComputeConnectionStatusModel v);
std::string_view as_str(TerminationReasonModel v);

// Each reader returns a Result, so the caller has to check it before using the value.
json_reader::Result<DBClusterModeModel> read_cluster_mode(json_reader::Reader& r);
json_reader::Result<LogLevelModel> read_log_level(json_reader::Reader& r);
json_reader::Result<DBCPUArchitectureModel> read_cpu_architecture(json_reader::Reader& r);
json_reader::Result<ClusterDeploymentModel> read_cluster_deployment(json_reader::Reader& r);
json_reader::Result<ComputeStatusModel> read_compute_status(json_reader::Reader& r);
json_reader::Result<ComputeConnectionStatusModel> read_connection_status(json_reader::Reader& r);
json_reader::Result<TerminationReasonModel> read_termination_reason(json_reader::Reader& r);
// An array of architectures, in order, repeats kept.
json_reader::Result<std::vector<DBCPUArchitectureModel>> read_cpu_architectures(json_reader::Reader& r);
// Null gives none; anything else is read as a list.
json_reader::Result<std::optional<std::vector<DBCPUArchitectureModel>>> read_optional_cpu_architectures(json_reader::Reader& r);

struct TerminationModel {
  // The default only gives a fresh object a defined value; it is not evidence that a user stopped
  // the cluster.
  TerminationReasonModel termination_reason = TerminationReasonModel::StoppedByUser;
  json_reader::DateTime termination_time;
  std::optional<std::string> termination_message;
  // The defaulted comparison goes member by member, so a newly added field takes part in equality
  // without further work.
  friend bool operator==(const TerminationModel&, const TerminationModel&) = default;
};

// Optional members keep "no value" apart from zero or an empty string. Test for presence before
// reading them.
struct ComputeModel {
  contract_utils::Uuid id;
  contract_utils::Uuid user_id;
  contract_utils::Uuid workspace_id;
  std::optional<std::string> name;
  std::optional<std::string> instance_type;
  std::optional<std::vector<DBCPUArchitectureModel>> cpu_architectures;
  // Unsigned and in another unit than ram_mib below, so the two cannot be compared directly.
  std::optional<std::uint32_t> req_ram_gb;
  std::optional<std::uint32_t> req_cpu_cores;
  std::optional<std::int32_t> req_storage;
  std::optional<std::string> big_instance_type;
  std::optional<std::uint32_t> req_big_instance_multiplier;
  std::optional<std::int32_t> req_big_instance_storage;
  std::optional<std::int64_t> ram_mib;
  std::optional<std::int32_t> vcpus;
  std::optional<std::int32_t> storage_gb;
  // Unsigned, whereas WorkspaceClusterDefaultsModel holds its cluster_size as a signed number;
  // mind the conversion when moving between them.
  std::uint32_t cluster_size = 0;
  std::optional<TerminationModel> termination;
  std::int32_t gc_inactive_hours = 0;
  json_reader::DateTime request_time;
  // Starts as Proxy, while ComputeRequestFields starts as Direct, so a default-built record and a
  // default-built request differ in mode.
  DBClusterModeModel mode = DBClusterModeModel::Proxy;
  ClusterDeploymentModel deployment_type = ClusterDeploymentModel::Aws;
  version_number::Version ostrel_version;
  // A different type from ostrel_version above, and the only one of the two that may be missing.
  std::optional<SemVer> compute_plane_version;
  ComputeStatusModel status = ComputeStatusModel::Starting;
  ComputeConnectionStatusModel connection_status = ComputeConnectionStatusModel::Connected;
  std::optional<json_reader::DateTime> last_heartbeat_time;
  LogLevelModel log_level = LogLevelModel::Info;
  std::optional<std::string> tunnel_addr;
  std::optional<std::string> cluster_id;
  // No list and an empty list are distinct, and the equality below treats them as unequal.
  std::optional<std::vector<contract_utils::Uuid>> label_ids;
  friend bool operator==(const ComputeModel&, const ComputeModel&) = default;
};

struct ComputeClusterEndpointModel {
  std::string address;
  std::optional<std::string> tls_server_name;
  friend bool operator==(const ComputeClusterEndpointModel&, const ComputeClusterEndpointModel&) = default;
};

// Only the cluster id is certain to be there; address and sizes may each be missing independently.
// Storage is in MB here but in GB in ComputeModel.
struct ComputeClusterNodeInfoModel {
  contract_utils::Uuid cluster_id;
  std::optional<std::string> private_address;
  std::optional<std::int32_t> cpus;
  std::optional<std::int32_t> memory_mb;
  std::optional<std::int32_t> storage_mb;
  friend bool operator==(const ComputeClusterNodeInfoModel&, const ComputeClusterNodeInfoModel&) = default;
};

json_reader::Result<TerminationModel> read_termination(json_reader::Reader& r);
json_reader::Result<ComputeModel> read_compute(json_reader::Reader& r);
json_reader::Result<std::vector<ComputeModel>> read_compute_list(json_reader::Reader& r);
// Returns the same records as the list form, together with the PaginationInfo a caller needs to
// ask for further pages.
json_reader::Result<Paginated<ComputeModel>> read_compute_page(json_reader::Reader& r);

json_reader::Result<ComputeClusterEndpointModel> read_cluster_endpoint(json_reader::Reader& r);
json_reader::Result<ComputeClusterNodeInfoModel> read_cluster_node(json_reader::Reader& r);
json_reader::Result<std::vector<ComputeClusterNodeInfoModel>> read_cluster_node_list(json_reader::Reader& r);
json_reader::Result<Paginated<ComputeClusterNodeInfoModel>> read_cluster_node_page(json_reader::Reader& r);

}  // namespace api_models
