/*
 * Reads a manifest from JSON by handing read_record a table that ties each key to a member and to
 * the reader for its value. Most of those readers are shared with other records; read_string_map
 * below serves env_vars, whose keys are free. The first failure ends the read and goes back to the
 * caller through Result.
 */
#include "api_models/manifest.hpp"

#include "contract_utils/try.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "process_life/at_load.hpp"

namespace api_models {

using namespace json_reader;

namespace {

// Looks at the next token before consuming it, so that null or an array is reported as a wrong
// type with "a map" as the expectation.
Result<std::map<std::string, std::string>> read_string_map(Reader& r) {
  if (r.peek() != Token::BeginObject) return tl::unexpected(r.invalid_type("a map"));
  OZ_TRY(r.begin_object());
  std::map<std::string, std::string> out;
  for (;;) {
    auto key = OZ_TRY(r.next_key());
    // An empty key marks the end of the object, so `{}` returns an empty map.
    if (!key) return out;
    auto value = OZ_TRY(read_string(r));
    // Assignment through operator[] lets a repeated key overwrite the earlier value: A=1 followed
    // by A=3 leaves 3.
    out[std::move(*key)] = std::move(value);
  }
}

}  // namespace

Result<ManifestModel> read_manifest(Reader& r) {
  using M = ManifestModel;
  // The order of the entries is also the order of the values when a manifest is given as an array,
  // so moving an entry changes that format.
  const RecordSpec<M>& spec = OZ_AT_LOAD(
      RecordSpec<M>{"struct ManifestModel",
                    {required("id", &M::id, read_uuid),
                     required("workspace_id", &M::workspace_id, read_uuid),
                     required("name", &M::name, read_string),
                     optional("instance_type", &M::instance_type, read_string),
                     optional("cpu_architectures", &M::cpu_architectures, read_cpu_architectures),
                     optional("big_instance_type", &M::big_instance_type, read_string),
                     optional("req_ram_gb", &M::req_ram_gb, read_u32),
                     optional("req_cpu_cores", &M::req_cpu_cores, read_u32),
                     optional("req_storage", &M::req_storage, read_i32),
                     optional("req_big_instance_multiplier", &M::req_big_instance_multiplier, read_u32),
                     optional("req_big_instance_storage", &M::req_big_instance_storage, read_i32),
                     required("cluster_size", &M::cluster_size, read_u32),
                     required("mode", &M::mode, read_cluster_mode),
                     optional("idle_timeout_mins", &M::idle_timeout_mins, read_i32),
                     required("ostrel_version", &M::ostrel_version, read_version),
                     required("python_version", &M::python_version, read_string),
                     required("log_level", &M::log_level, read_log_level),
                     optional("requirements_txt", &M::requirements_txt, read_string),
                     required("env_vars", &M::env_vars, read_string_map),
                     optional("live_cluster_id", &M::live_cluster_id, read_uuid)}});
  return read_record(r, spec);
}

}  // namespace api_models
