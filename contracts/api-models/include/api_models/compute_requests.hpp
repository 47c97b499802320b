#pragma once
// How a cluster's machines are described (an instance type, or explicit
// specs), the workspace's cluster defaults, and the request bodies
// that start a cluster, register a manifest and start one from a manifest.
//
// Bodies are compact JSON with a fixed member order; absent optional members
// are written as null, never left out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_models/compute.hpp"
#include "json_reader/reader.hpp"
#include "json_reader/writer.hpp"
#include "version_number/version.hpp"

namespace api_models {

struct InstanceTypeSpecs {  // wire tag "instance_type"
  std::string standard;
  std::optional<std::string> big;
  friend bool operator==(const InstanceTypeSpecs&, const InstanceTypeSpecs&) = default;
};

struct ExplicitSpecs {  // wire tag "specs"
  std::uint32_t cpus = 0;
  std::uint32_t ram_gb = 0;
  // Absent on reading: the one-element list of X86_64.
  std::vector<DBCPUArchitectureModel> cpu_architectures{DBCPUArchitectureModel::X86_64};
  std::optional<std::uint32_t> multiplier;
  friend bool operator==(const ExplicitSpecs&, const ExplicitSpecs&) = default;
};

using InstanceSpecsModel = std::variant<InstanceTypeSpecs, ExplicitSpecs>;

struct WorkspaceClusterDefaultsModel {
  InstanceSpecsModel instance_specs;
  std::optional<std::int32_t> storage;
  std::int32_t cluster_size = 0;
  friend bool operator==(const WorkspaceClusterDefaultsModel&, const WorkspaceClusterDefaultsModel&) = default;
};

struct PythonVersionModel {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;
  friend bool operator==(const PythonVersionModel&, const PythonVersionModel&) = default;
};

using EnvVars = std::map<std::string, std::string>;

// What a cluster's start and a manifest's registration both carry (all but
// the log level, which only a start may leave out).
struct ComputeRequestFields {
  InstanceSpecsModel instance_specs;
  std::optional<std::uint32_t> storage;
  std::optional<std::uint32_t> big_instance_storage;
  std::uint32_t cluster_size = 0;
  DBClusterModeModel mode = DBClusterModeModel::Direct;
  PythonVersionModel python_version;
  version_number::Version ostrel_version;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::uint32_t> idle_timeout_mins;
  std::optional<std::string> requirements_txt;
  EnvVars env_vars;
  friend bool operator==(const ComputeRequestFields&, const ComputeRequestFields&) = default;
};

struct StartComputeModel : ComputeRequestFields {
  std::optional<LogLevelModel> log_level;
  friend bool operator==(const StartComputeModel&, const StartComputeModel&) = default;
};

struct RegisterManifestModel : ComputeRequestFields {
  std::string name;
  LogLevelModel log_level = LogLevelModel::Info;  // always written
  friend bool operator==(const RegisterManifestModel&, const RegisterManifestModel&) = default;
};

struct StartManifestModel {
  std::string name;
  PythonVersionModel python_version;
  version_number::Version ostrel_version;
  friend bool operator==(const StartManifestModel&, const StartManifestModel&) = default;
};

// The nested form: an object with the variant's tag as its one key.
json_reader::Result<InstanceSpecsModel> read_instance_specs(json_reader::Reader& r);
json_reader::Result<WorkspaceClusterDefaultsModel> read_workspace_cluster_defaults(json_reader::Reader& r);

// The flattened form: the tag member written straight into the open body object.
void write_instance_specs_flattened(json_reader::BodyWriter& w, const InstanceSpecsModel& specs);
// The nested form: one object keyed by the tag, written as the next value.
void write_instance_specs_nested(json_reader::BodyWriter& w, const InstanceSpecsModel& specs);

// Member writers, each appending one member to the open body object.
void write_mode_field(json_reader::BodyWriter& w, DBClusterModeModel mode);
void write_python_version_field(json_reader::BodyWriter& w, const PythonVersionModel& version);
void write_ostrel_version_field(json_reader::BodyWriter& w, const version_number::Version& version);
void write_labels_field(json_reader::BodyWriter& w, const std::optional<std::vector<std::string>>& labels);
// The value only; the caller writes the "log_level" key.
void write_log_level(json_reader::BodyWriter& w, LogLevelModel level);
void write_env_vars_field(json_reader::BodyWriter& w, const EnvVars& env_vars);

std::string to_json(const StartComputeModel& body);
std::string to_json(const RegisterManifestModel& body);
std::string to_json(const StartManifestModel& body);
std::string to_json(const WorkspaceClusterDefaultsModel& body);

}  // namespace api_models
