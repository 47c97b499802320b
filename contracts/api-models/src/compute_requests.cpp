/*
 * Reads the instance specs, a JSON object whose single key selects one of two variants, and writes
 * the JSON bodies of compute requests. Each `to_json` opens an object on a `BodyWriter` that
 * appends to a local string, calls field writers in a fixed order and closes the object. The order
 * of those calls is the member order of the body, which the tests compare byte by byte. Optional
 * members without a value are written as null, not left out. The start and register bodies share
 * `write_compute_members`, while the specs go through `write_fields` whether flattened or nested.
 */
#include "api_models/compute_requests.hpp"

#include "contract_utils/try.hpp"
#include "json_reader/enum.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "process_life/at_load.hpp"

namespace api_models {

using namespace json_reader;

namespace {

// The position of a tag is its value: "instance_type" is 0 and "specs" is 1. `read_instance_specs`
// picks the variant by comparing with 0, so swapping the names would parse each body with the
// other's fields.
const EnumSpec& tags_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("InstanceSpecsModel", {"instance_type", "specs"}));
  return spec;
}

const RecordSpec<InstanceTypeSpecs>& instance_type_spec() {
  using I = InstanceTypeSpecs;
  const RecordSpec<I>& spec = OZ_AT_LOAD(
      RecordSpec<I>{"struct variant InstanceSpecsModel::InstanceType",
                    {required("standard", &I::standard, read_string), optional("big", &I::big, read_string)}});
  return spec;
}

const RecordSpec<ExplicitSpecs>& explicit_spec() {
  using S = ExplicitSpecs;
  // `cpu_architectures` falls back to X86_64 only when it is missing: null is refused and an empty
  // list stays empty. In the array form the default fills a missing third element too, so `[4,16]`
  // gets past it and fails on `multiplier`, with "invalid length 3" although two elements were
  // given.
  const RecordSpec<S>& spec = OZ_AT_LOAD(RecordSpec<S>{
      "struct variant InstanceSpecsModel::Specs",
      {required("cpus", &S::cpus, read_u32), required("ram_gb", &S::ram_gb, read_u32),
       defaulted("cpu_architectures", &S::cpu_architectures, read_cpu_architectures,
                 std::vector<DBCPUArchitectureModel>{DBCPUArchitectureModel::X86_64}),
       optional("multiplier", &S::multiplier, read_u32)}});
  return spec;
}

// Converts either record to the common variant type, so that both branches of the conditional in
// `read_instance_specs` have one type.
template <class V>
Result<InstanceSpecsModel> read_variant(Reader& r, const RecordSpec<V>& spec) {
  auto v = OZ_TRY(read_record(r, spec));
  return InstanceSpecsModel(std::move(v));
}

// Writes the tag key and its object but no braces around them, so the caller must have an object
// open. That is what lets the same code serve the flattened and the nested form.
void write_fields(BodyWriter& w, const InstanceSpecsModel& specs) {
  if (const auto* t = std::get_if<InstanceTypeSpecs>(&specs)) {
    w.key("instance_type").begin_object();
    w.key("standard").string(t->standard);
    w.key("big");
    t->big ? w.string(*t->big) : w.null();
    w.end_object();
    return;
  }
  // Reached only when the specs are not an `InstanceTypeSpecs`. `std::get` throws on a mismatch,
  // so a further variant needs its own branch above.
  const auto& s = std::get<ExplicitSpecs>(specs);
  w.key("specs").begin_object();
  w.key("cpus").number(s.cpus);
  w.key("ram_gb").number(s.ram_gb);
  w.key("cpu_architectures").begin_array();
  for (auto a : s.cpu_architectures) w.string(as_str(a));
  w.end_array();
  w.key("multiplier");
  s.multiplier ? w.number(*s.multiplier) : w.null();
  w.end_object();
}

template <class T>
void write_optional_number(BodyWriter& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  v ? w.number(*v) : w.null();
}

// Members 1 to 12 shared by the start and register bodies; the log level is
// written by the caller, since only the start body may leave it null.
template <class B, class LogLevelWriter>
void write_compute_members(BodyWriter& w, const B& b, LogLevelWriter&& log_level) {
  write_instance_specs_flattened(w, b.instance_specs);
  write_optional_number(w, "storage", b.storage);
  write_optional_number(w, "big_instance_storage", b.big_instance_storage);
  w.key("cluster_size").number(b.cluster_size);
  write_mode_field(w, b.mode);
  write_python_version_field(w, b.python_version);
  write_ostrel_version_field(w, b.ostrel_version);
  write_labels_field(w, b.labels);
  w.key("log_level");
  // The key is already out, so the callback must write exactly one value, null included; otherwise
  // the body is malformed.
  log_level();
  write_optional_number(w, "idle_timeout_mins", b.idle_timeout_mins);
  w.key("requirements_txt");
  b.requirements_txt ? w.string(*b.requirements_txt) : w.null();
  write_env_vars_field(w, b.env_vars);
}

}  // namespace

// Accepts an object with exactly one member, whose key names the variant. The reader is driven by
// hand instead of through a record table, because the key must be known before the value can be
// parsed.
Result<InstanceSpecsModel> read_instance_specs(Reader& r) {
  switch (r.peek()) {
    case Token::String: {
      auto s = OZ_TRY(r.parse_string());
      // A bare tag such as "specs" names a known variant but carries no fields, so it gets another
      // message than an unknown name.
      if (tags_names().find(s)) return tl::unexpected(r.error("invalid type: unit variant, expected struct variant"));
      return tl::unexpected(r.error(unknown_variant_message(s, tags_names().expected_list())));
    }
    case Token::BeginObject: break;
    case Token::Eof: return tl::unexpected(r.peek_error("EOF while parsing a value"));
    default: return tl::unexpected(r.peek_error("expected value"));
  }
  OZ_TRY(r.begin_object());
  // Must come before `next_key`, which on `{}` would consume the brace and yield no key, leaving
  // `*key` below without a value.
  if (r.peek() == Token::EndObject) return tl::unexpected(r.peek_error("expected value"));
  auto key = OZ_TRY(r.next_key());
  const auto* tag = tags_names().find(*key);
  if (!tag) return tl::unexpected(r.error(unknown_variant_message(*key, tags_names().expected_list())));
  auto value = OZ_TRY(tag->value == 0 ? read_variant(r, instance_type_spec()) : read_variant(r, explicit_spec()));
  // After the one value only a closing brace is accepted: a second member, even a valid one, fails
  // with "expected value", and input ending here has its own message.
  switch (r.peek()) {
    case Token::EndObject: {
      // Consumes the closing brace, so that the reader stands after the object when the caller
      // goes on.
      OZ_TRY(r.next_key());
      return value;
    }
    case Token::Eof: return tl::unexpected(r.error("EOF while parsing an object"));
    default: return tl::unexpected(r.peek_error("expected value"));
  }
}

// Both numbers are read as i32, so a `storage` of -1 is accepted and a `cluster_size` of
// 2147483648 is refused.
Result<WorkspaceClusterDefaultsModel> read_workspace_cluster_defaults(Reader& r) {
  using D = WorkspaceClusterDefaultsModel;
  const RecordSpec<D>& spec = OZ_AT_LOAD(
      RecordSpec<D>{"struct WorkspaceClusterDefaultsModel",
                    {required("instance_specs", &D::instance_specs, read_instance_specs),
                     optional("storage", &D::storage, read_i32),
                     required("cluster_size", &D::cluster_size, read_i32)}});
  return read_record(r, spec);
}

void write_instance_specs_flattened(BodyWriter& w, const InstanceSpecsModel& specs) { write_fields(w, specs); }

void write_instance_specs_nested(BodyWriter& w, const InstanceSpecsModel& specs) {
  w.begin_object();
  write_fields(w, specs);
  w.end_object();
}

void write_mode_field(BodyWriter& w, DBClusterModeModel mode) { w.key("mode").string(as_str(mode)); }

void write_python_version_field(BodyWriter& w, const PythonVersionModel& v) {
  w.key("python_version").begin_object();
  w.key("major").number(v.major);
  w.key("minor").number(v.minor);
  w.key("patch").number(v.patch);
  w.end_object();
}

void write_ostrel_version_field(BodyWriter& w, const version_number::Version& v) {
  w.key("ostrel_version").string(v.to_string());
}

// No value is written as null and an empty list as `[]`, so the receiver can tell the two apart.
void write_labels_field(BodyWriter& w, const std::optional<std::vector<std::string>>& labels) {
  w.key("labels");
  if (!labels) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& l : *labels) w.string(l);
  w.end_array();
}

void write_log_level(BodyWriter& w, LogLevelModel level) { w.string(as_str(level)); }

// Writes `{}` for no variables, never null. The members follow the iteration order of the
// container.
void write_env_vars_field(BodyWriter& w, const EnvVars& env_vars) {
  w.key("env_vars").begin_object();
  for (const auto& [k, v] : env_vars) w.key(k).string(v);
  w.end_object();
}

std::string to_json(const StartComputeModel& b) {
  std::string out;
  BodyWriter w(out);
  w.begin_object();
  // The cast to void gives both arms of the conditional the same type, since `write_log_level`
  // returns nothing.
  write_compute_members(w, b, [&] { b.log_level ? write_log_level(w, *b.log_level) : void(w.null()); });
  w.end_object();
  return out;
}

// Puts `name` ahead of the shared members. The log level is not optional here, so it is written
// directly and is never null.
std::string to_json(const RegisterManifestModel& b) {
  std::string out;
  BodyWriter w(out);
  w.begin_object();
  w.key("name").string(b.name);
  write_compute_members(w, b, [&] { write_log_level(w, b.log_level); });
  w.end_object();
  return out;
}

// Carries only the name and the two versions; the shared compute members are not part of this
// body.
std::string to_json(const StartManifestModel& b) {
  std::string out;
  BodyWriter w(out);
  w.begin_object();
  w.key("name").string(b.name);
  write_python_version_field(w, b.python_version);
  write_ostrel_version_field(w, b.ostrel_version);
  w.end_object();
  return out;
}

std::string to_json(const WorkspaceClusterDefaultsModel& b) {
  std::string out;
  BodyWriter w(out);
  w.begin_object();
  w.key("instance_specs");
  write_instance_specs_nested(w, b.instance_specs);
  w.key("storage");
  b.storage ? w.number(*b.storage) : w.null();
  w.key("cluster_size").number(b.cluster_size);
  w.end_object();
  return out;
}

}  // namespace api_models
