/*
 * Turns JSON into compute and cluster records and gives the text of their enums. Each enum has one
 * name table, used both by its `as_str` and by its reader, so the two directions cannot drift
 * apart. Each record has a table that ties a key to a member and a value reader, and `read_record`
 * does the parsing from it. Small readers are passed as values into larger tables: `read_compute`,
 * for example, uses the enum readers, `read_semver` and `read_termination`. List and page readers
 * then wrap the record readers.
 */
#include "api_models/compute.hpp"

#include "contract_utils/try.hpp"
#include "json_reader/enum.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "process_life/at_load.hpp"

namespace api_models {

using namespace json_reader;

namespace {

// Both spellings of a mode are read to the same number: "Proxy" and "proxy" give 0, "Direct" and
// "direct" give 1. When written, a mode takes the capitalised spelling, which is listed first for
// its number.
const EnumSpec& mode_names() {
  const EnumSpec& spec = OZ_AT_LOAD(
      EnumSpec::with_names("DBClusterModeModel", {{"Proxy", 0}, {"proxy", 0}, {"Direct", 1}, {"direct", 1}}));
  return spec;
}
// A plain list numbers its names by position from 0, so Trace is 0 and Info is 2. `as_str` casts
// the enum to that number, so the list must keep the order of the enumerators; inserting a name in
// the middle would shift the later ones.
const EnumSpec& log_level_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("LogLevelModel", {"Trace", "Debug", "Info"}));
  return spec;
}
const EnumSpec& arch_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("DBCPUArchitectureModel", {"X86_64", "Arm64"}));
  return spec;
}
const EnumSpec& deployment_names() {
  const EnumSpec& spec = OZ_AT_LOAD(
      EnumSpec("ClusterDeploymentModel", {"Aws", "OnPrem", "Serverless", "Kubernetes", "Ray", "BareMetal"}));
  return spec;
}
// The numbers are spelled out because they are not contiguous: Failed is 7, and no text is read as
// 5 or 6. A plain list would number Failed 5 and break the cast in `as_str`.
const EnumSpec& status_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec::with_names(
    "ComputeStatusModel", {{"Starting", 0}, {"Idle", 1}, {"Running", 2}, {"Stopping", 3}, {"Stopped", 4}, {"Failed", 7}}));
  return spec;
}
const EnumSpec& connection_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("ComputeConnectionStatusModel", {"Connected", "Degraded", "Unconnected"}));
  return spec;
}
const EnumSpec& termination_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("TerminationReasonModel", {"StoppedByUser", "StoppedInactive", "Failed"}));
  return spec;
}

// Checks the token before parsing, so a number or null is reported as a wrong type with "semver
// version" as what was expected. Text that is a string but no valid version fails with the message
// of `SemVer::parse`, passed through the reader's own error.
Result<SemVer> read_semver(Reader& r) {
  if (r.peek() != Token::String) return tl::unexpected(r.invalid_type("semver version"));
  auto s = OZ_TRY(r.parse_string());
  auto v = SemVer::parse(s);
  if (!v) return tl::unexpected(r.error(v.error()));
  return *v;
}

}  // namespace

// These overloads cast the enum to its table number, so an enumerator added to the header also
// needs an entry in its table above.
std::string_view as_str(DBClusterModeModel v) { return mode_names().name_of(static_cast<int>(v)); }
std::string_view as_str(LogLevelModel v) { return log_level_names().name_of(static_cast<int>(v)); }
std::string_view as_str(DBCPUArchitectureModel v) { return arch_names().name_of(static_cast<int>(v)); }
std::string_view as_str(ClusterDeploymentModel v) { return deployment_names().name_of(static_cast<int>(v)); }
std::string_view as_str(ComputeStatusModel v) { return status_names().name_of(static_cast<int>(v)); }
std::string_view as_str(ComputeConnectionStatusModel v) { return connection_names().name_of(static_cast<int>(v)); }
std::string_view as_str(TerminationReasonModel v) { return termination_names().name_of(static_cast<int>(v)); }

// These readers use the same tables as `as_str`, so a name added to a table is accepted in input
// at once.
Result<DBClusterModeModel> read_cluster_mode(Reader& r) { return read_enum<DBClusterModeModel>(r, mode_names()); }
Result<LogLevelModel> read_log_level(Reader& r) { return read_enum<LogLevelModel>(r, log_level_names()); }
Result<DBCPUArchitectureModel> read_cpu_architecture(Reader& r) { return read_enum<DBCPUArchitectureModel>(r, arch_names()); }
Result<ClusterDeploymentModel> read_cluster_deployment(Reader& r) { return read_enum<ClusterDeploymentModel>(r, deployment_names()); }
Result<ComputeStatusModel> read_compute_status(Reader& r) { return read_enum<ComputeStatusModel>(r, status_names()); }
Result<ComputeConnectionStatusModel> read_connection_status(Reader& r) {
  return read_enum<ComputeConnectionStatusModel>(r, connection_names());
}
Result<TerminationReasonModel> read_termination_reason(Reader& r) { return read_enum<TerminationReasonModel>(r, termination_names()); }

// Refuses null with "invalid type: null, expected a sequence"; an empty array gives an empty
// vector.
Result<std::vector<DBCPUArchitectureModel>> read_cpu_architectures(Reader& r) { return read_list(r, read_cpu_architecture); }
// Wraps the list reader so that the result can also be "no list", which stays distinct from an
// empty list.
Result<std::optional<std::vector<DBCPUArchitectureModel>>> read_optional_cpu_architectures(Reader& r) {
  return read_optional(r, read_cpu_architectures);
}

Result<TerminationModel> read_termination(Reader& r) {
  using T = TerminationModel;
  // The first string is the wording used in error messages, as in "expected struct ...". The order
  // of the entries matters as well: a record may also come as an array, whose elements are matched
  // to the entries by position, here reason, time, message.
  const RecordSpec<T>& spec = OZ_AT_LOAD(
      RecordSpec<T>{"struct TerminationModel",
                    {required("termination_reason", &T::termination_reason, read_termination_reason),
                     required("termination_time", &T::termination_time, read_datetime),
                     optional("termination_message", &T::termination_message, read_string)}});
  return read_record(r, spec);
}

// Members given as `optional` may be missing or null and then hold no value, so their value
// readers are the plain ones that need not handle null themselves. A missing `required` member
// fails the whole record with an error naming the field.
Result<ComputeModel> read_compute(Reader& r) {
  using C = ComputeModel;
  // Keep the order of the entries, which is also the order of the array form. Number readers set
  // the accepted range: `cluster_size` is read as u32 and refuses -1, while the storage members
  // are read as i32 and accept it. The two versions follow different grammars: `ostrel_version`
  // goes through `read_version`, `compute_plane_version` through `read_semver`. `cluster_id` is
  // taken as any string here, unlike in `read_cluster_node`, which demands a UUID.
  const RecordSpec<C>& spec = OZ_AT_LOAD(
      RecordSpec<C>{"struct ComputeModel",
                    {required("id", &C::id, read_uuid),
                     required("user_id", &C::user_id, read_uuid),
                     required("workspace_id", &C::workspace_id, read_uuid),
                     optional("name", &C::name, read_string),
                     optional("instance_type", &C::instance_type, read_string),
                     optional("cpu_architectures", &C::cpu_architectures, read_cpu_architectures),
                     optional("req_ram_gb", &C::req_ram_gb, read_u32),
                     optional("req_cpu_cores", &C::req_cpu_cores, read_u32),
                     optional("req_storage", &C::req_storage, read_i32),
                     optional("big_instance_type", &C::big_instance_type, read_string),
                     optional("req_big_instance_multiplier", &C::req_big_instance_multiplier, read_u32),
                     optional("req_big_instance_storage", &C::req_big_instance_storage, read_i32),
                     optional("ram_mib", &C::ram_mib, read_i64),
                     optional("vcpus", &C::vcpus, read_i32),
                     optional("storage_gb", &C::storage_gb, read_i32),
                     required("cluster_size", &C::cluster_size, read_u32),
                     optional("termination", &C::termination, read_termination),
                     required("gc_inactive_hours", &C::gc_inactive_hours, read_i32),
                     required("request_time", &C::request_time, read_datetime),
                     required("mode", &C::mode, read_cluster_mode),
                     required("deployment_type", &C::deployment_type, read_cluster_deployment),
                     required("ostrel_version", &C::ostrel_version, read_version),
                     optional("compute_plane_version", &C::compute_plane_version, read_semver),
                     required("status", &C::status, read_compute_status),
                     required("connection_status", &C::connection_status, read_connection_status),
                     optional("last_heartbeat_time", &C::last_heartbeat_time, read_datetime),
                     required("log_level", &C::log_level, read_log_level),
                     optional("tunnel_addr", &C::tunnel_addr, read_string),
                     optional("cluster_id", &C::cluster_id, read_string),
                     optional("label_ids", &C::label_ids, list_of<read_uuid>)}});
  return read_record(r, spec);
}

Result<std::vector<ComputeModel>> read_compute_list(Reader& r) { return read_list(r, read_compute); }
// The list reader above takes a bare array of records; this one reads them inside the pagination
// wrapper. Both use `read_compute`, so an element is judged by the same rules in either.
Result<Paginated<ComputeModel>> read_compute_page(Reader& r) { return read_paginated<ComputeModel>(r, read_compute); }

Result<ComputeClusterEndpointModel> read_cluster_endpoint(Reader& r) {
  using E = ComputeClusterEndpointModel;
  const RecordSpec<E>& spec = OZ_AT_LOAD(
      RecordSpec<E>{"struct ComputeClusterEndpointModel",
                    {required("address", &E::address, read_string),
                     optional("tls_server_name", &E::tls_server_name, read_string)}});
  return read_record(r, spec);
}

// Only `cluster_id` must be present; a node whose sizes are not known still reads, with those
// members empty. The sizes are i32, so a `memory_mb` of 2147483648 is refused instead of wrapping
// to a negative number.
Result<ComputeClusterNodeInfoModel> read_cluster_node(Reader& r) {
  using N = ComputeClusterNodeInfoModel;
  const RecordSpec<N>& spec = OZ_AT_LOAD(
      RecordSpec<N>{"struct ComputeClusterNodeInfoModel",
                    {required("cluster_id", &N::cluster_id, read_uuid),
                     optional("private_address", &N::private_address, read_string),
                     optional("cpus", &N::cpus, read_i32),
                     optional("memory_mb", &N::memory_mb, read_i32),
                     optional("storage_mb", &N::storage_mb, read_i32)}});
  return read_record(r, spec);
}

Result<std::vector<ComputeClusterNodeInfoModel>> read_cluster_node_list(Reader& r) { return read_list(r, read_cluster_node); }
Result<Paginated<ComputeClusterNodeInfoModel>> read_cluster_node_page(Reader& r) {
  return read_paginated<ComputeClusterNodeInfoModel>(r, read_cluster_node);
}

}  // namespace api_models
