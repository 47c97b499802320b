/*
 * Declares the stored manifest as a plain value type and the one function that reads it from JSON.
 * It shares the mode, log level and architecture enums with the cluster records. The machine
 * description is kept as flat optional members, not as the variant the request bodies use.
 */
#pragma once
// A manifest: a named, stored cluster set-up of a workspace.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_models/compute.hpp"
#include "contract_utils/uuid.hpp"
#include "json_reader/reader.hpp"
#include "version_number/version.hpp"

namespace api_models {

struct ManifestModel {
  contract_utils::Uuid id;
  contract_utils::Uuid workspace_id;
  std::string name;
  std::optional<std::string> instance_type;
  std::optional<std::vector<DBCPUArchitectureModel>> cpu_architectures;
  std::optional<std::string> big_instance_type;
  std::optional<std::uint32_t> req_ram_gb;
  std::optional<std::uint32_t> req_cpu_cores;
  std::optional<std::int32_t> req_storage;
  std::optional<std::uint32_t> req_big_instance_multiplier;
  std::optional<std::int32_t> req_big_instance_storage;
  std::uint32_t cluster_size = 0;
  DBClusterModeModel mode = DBClusterModeModel::Proxy;
  // Signed here but unsigned in ComputeRequestFields, so copying it into a request needs a
  // conversion.
  std::optional<std::int32_t> idle_timeout_mins;
  version_number::Version ostrel_version;
  // Kept as text, while the request models split the version into three one-byte numbers; reusing
  // it in a request means parsing it first.
  std::string python_version;
  LogLevelModel log_level = LogLevelModel::Info;
  std::optional<std::string> requirements_txt;
  // A key given twice keeps its later value.
  std::map<std::string, std::string> env_vars;
  // Empty when the manifest has no live cluster to point to.
  std::optional<contract_utils::Uuid> live_cluster_id;
  friend bool operator==(const ManifestModel&, const ManifestModel&) = default;
};

json_reader::Result<ManifestModel> read_manifest(json_reader::Reader& r);

}  // namespace api_models
