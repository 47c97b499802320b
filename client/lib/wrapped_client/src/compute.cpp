// Compute clusters and compute manifests.

#include "client_core/client_control_plane/client.hpp"
#include "client_core/context/compute_rules.hpp"
#include "version_number/headers.hpp"
#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

namespace am = api_models;
namespace versions = version_number;

// The eight sizing arguments that a start, a registration and a resolution
// share, in the order of all three signatures.
struct Sizes {
  // An empty optional means the caller gave no value, which is distinct from zero.
  std::optional<std::uint32_t> cpus;
  // Filled from ram_gb for a start or a registration and from memory for a resolution.
  std::optional<std::uint32_t> memory;
  std::optional<std::vector<am::DBCPUArchitectureModel>> cpu_architectures;
  std::optional<std::string> instance_type;
  // Both storage values bypass specs_of and go into the request body on their own.
  std::optional<std::uint32_t> storage;
  std::optional<std::string> big_instance_type;
  std::optional<std::uint32_t> big_instance_multiplier;
  std::optional<std::uint32_t> big_instance_storage;
};

// `s` holds the eight slots; the memory parameter's name differs.
PyResult<Sizes> sizes_of(PyObject* const* s, const char* memory_name) {
  Sizes z;
  // Slots are converted in signature order, so when several arguments are bad the error names the
  // first one. OZ_TRY declares a new local, hence the separate assignment to the field.
  OZ_TRY(cpus, py::extract_optional_u32(s[0], "cpus"));
  z.cpus = cpus;
  OZ_TRY(memory, py::extract_optional_u32(s[1], memory_name));
  z.memory = memory;
  OZ_TRY(architectures, extract_optional_architectures(s[2], "cpu_architectures"));
  z.cpu_architectures = std::move(architectures);
  OZ_TRY(instance_type, py::extract_optional_str(s[3], "instance_type"));
  z.instance_type = std::move(instance_type);
  OZ_TRY(storage, py::extract_optional_u32(s[4], "storage"));
  z.storage = storage;
  OZ_TRY(big_instance_type, py::extract_optional_str(s[5], "big_instance_type"));
  z.big_instance_type = std::move(big_instance_type);
  OZ_TRY(multiplier, py::extract_optional_u32(s[6], "big_instance_multiplier"));
  z.big_instance_multiplier = multiplier;
  // The last of the eight slots; callers continue at the index after it.
  OZ_TRY(big_storage, py::extract_optional_u32(s[7], "big_instance_storage"));
  z.big_instance_storage = big_storage;
  return z;
}

// The compute specification of a start or a registration, every argument
// converted in the order both signatures share.
struct ComputeArgs {
  // The zero is only a placeholder, as compute_args returns a record only after this has been
  // converted.
  std::uint32_t cluster_size = 0;
  am::DBClusterModeModel mode{};
  Sizes sizes;
  std::optional<std::string> requirements_txt;
  am::EnvVars env_vars;
  std::optional<std::vector<std::string>> labels;
  // May be empty for a start; compute_args guarantees a value when it is called with
  // log_level_required.
  std::optional<am::LogLevelModel> log_level;
  std::optional<std::uint32_t> idle_timeout_mins;
};

// Cluster size and mode make 2, the sizing arguments 8, and requirements, environment, labels, log
// level and idle timeout 5: 15 in all. The slot arrays add their leading arguments to this, so it
// must change together with the indices in compute_args.
constexpr std::size_t kComputeParams = 15;

// `s` holds the fifteen slots from cluster_size on. A manifest's log level
// must be given: the stored record always carries one.
PyResult<ComputeArgs> compute_args(PyObject* const* s, bool log_level_required) {
  // Filled field by field; the first failed conversion returns its error and drops the partly
  // filled record.
  ComputeArgs a;
  OZ_TRY(cluster_size, py::extract_u32(s[0], "cluster_size"));
  a.cluster_size = cluster_size;
  OZ_TRY(mode, models::extract_enum<am::DBClusterModeModel>(s[1], "mode"));
  a.mode = mode;
  // Slots 2 to 9 belong to the sizes, which is why the next index is 10. The name ram_gb is passed
  // so that errors use the caller's own word.
  OZ_TRY(sizes, sizes_of(s + 2, "ram_gb"));
  a.sizes = std::move(sizes);
  OZ_TRY(requirements, py::extract_optional_str(s[10], "requirements_txt"));
  a.requirements_txt = std::move(requirements);
  OZ_TRY(env_vars, py::extract_env_vars(s[11], "env_vars"));
  a.env_vars = std::move(env_vars);
  OZ_TRY(labels, py::extract_labels(s[12], "labels"));
  a.labels = std::move(labels);
  // For a start, None skips the conversion and leaves the level empty. When the level is required,
  // None goes to extract_enum like any other value, so a successful return means log_level is set.
  if (s[13] != Py_None || log_level_required) {
    OZ_TRY(level, models::extract_enum<am::LogLevelModel>(s[13], "log_level"));
    a.log_level = level;
  }
  OZ_TRY(idle, py::extract_optional_u32(s[14], "idle_timeout_mins"));
  a.idle_timeout_mins = idle;
  return a;
}

// The versions every start and registration carries, recorded at import.
struct RunningVersions {
  // Split into its three parts for the API model.
  am::PythonVersionModel python;
  version_number::Version ostrel;
};
// Collects the versions afresh for each request. Both parts are returned by value, so callers may
// move from them.
RunningVersions running_versions() {
  const versions::VersionHeaders* v = versions::version_headers();
  // A missing record is treated as a broken internal state, so it throws instead of returning a
  // PyResult error.
  if (!v) throw client_core::Panic("the version record is empty after import");
  return {{v->python_version[0], v->python_version[1], v->python_version[2]}, v->host_version};
}

// Combines the sizing arguments into instance specs through the rules in client_core. It moves the
// strings and the architecture list out of a.sizes, so call it once per ComputeArgs and do not
// read those fields afterwards; the numbers and storage values stay usable.
Result<am::InstanceSpecsModel> specs_of(ComputeArgs& a) {
  Sizes& z = a.sizes;
  // The values fill the parameter by position, so their order must follow that type's fields.
  return client_core::context::instance_specs_of({a.cluster_size, std::move(z.instance_type), z.cpus, z.memory,
                                                  std::move(z.cpu_architectures), std::move(z.big_instance_type),
                                                  z.big_instance_multiplier});
}

// Slot 0 is the workspace and slots 1 to 15 follow the order compute_args reads. No entry is
// marked optional, so a caller with no value for a size still has to pass None.
const py::Param kStartParams[] = {{"workspace_id"},      {"cluster_size"},   {"mode"},
                                  {"cpus"},              {"ram_gb"},         {"cpu_architectures"},
                                  {"instance_type"},     {"storage"},        {"big_instance_type"},
                                  {"big_instance_multiplier"}, {"big_instance_storage"}, {"requirements_txt"},
                                  {"env_vars"},          {"labels"},         {"log_level"},
                                  {"idle_timeout_mins"}};

// Starts a cluster from arguments alone, without a stored manifest. Arguments and specs are
// checked before the request is made, so a refused combination starts nothing.
PyResult<Ref> start_compute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One slot for the workspace plus the fifteen shared ones, 16 in all.
  PyObject* s[1 + kComputeParams];
  if (auto r = bind("ApiClient.start_compute", kStartParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(workspace_id, extract_uuid(s[0], "workspace_id"));
  // Skipping one slot puts cluster_size at index 0 of the shared block; false lets the log level
  // be None.
  OZ_TRY(a, compute_args(s + 1, false));
  auto specs = specs_of(a);
  // specs_of reports a client error, which has to be turned into a Python error before it can be
  // returned.
  if (!specs) return tl::unexpected(py::into_py_err(std::move(specs.error())));
  auto v = running_versions();
  // Filled by position. The fields still read from a.sizes are the two storage values, which
  // specs_of leaves in place.
  am::StartComputeModel body{std::move(*specs), a.sizes.storage, a.sizes.big_instance_storage, a.cluster_size, a.mode,
                             v.python, std::move(v.ostrel), std::move(a.labels), a.log_level, a.idle_timeout_mins,
                             std::move(a.requirements_txt), std::move(a.env_vars)};
  return finish(py::wait(held.client->start_compute_cluster(workspace_id, std::move(body))));
}

// The ids arrive in the order of kParams, workspace first. Both have the same type, so swapping
// them would compile without a warning.
PyResult<Ref> get_compute_cluster(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"compute_id"}};
  return ids_method("ApiClient.get_compute_cluster", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.get_compute_cluster(ids[0], ids[1]); });
}

// Status can be given by keyword only, as the star in the signature text shows.
PyResult<Ref> get_compute_clusters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"status", false, true}};
  PyObject* s[2];
  if (auto r = bind("ApiClient.get_compute_clusters", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(workspace_id, extract_uuid(s[0], "workspace_id"));
  std::optional<std::vector<am::ComputeStatusModel>> statuses;
  // The slot is null when status is left out and Py_None when None is passed; both leave the
  // filter unset. An empty list is different: it reaches the client as a present but empty vector.
  if (s[1] && s[1] != Py_None) {
    // Each element is converted on its own, and one that is no valid status fails the whole call
    // before a request is made.
    OZ_TRY(list, py::extract_list<am::ComputeStatusModel>(
                     s[1], "status", [](PyObject* o) { return models::extract_enum<am::ComputeStatusModel>(o); }));
    statuses = std::move(list);
  }
  return finish(py::wait(held.client->list_compute_clusters(workspace_id, std::move(statuses))));
}

// Takes the same pair of ids as get_compute_cluster, in the same order.
PyResult<Ref> stop_compute_cluster(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"compute_id"}};
  return ids_method("ApiClient.stop_compute_cluster", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.stop_compute_cluster(ids[0], ids[1]); });
}

// The Python name differs from the client operation, which asks for the cluster's public info.
PyResult<Ref> get_compute_server_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"compute_id"}};
  return ids_method("ApiClient.get_compute_server_info", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) {
                      return c.get_compute_cluster_public_info(ids[0], ids[1]);
                    });
}

// Shares the id handling of the other cluster calls; only the operation differs.
PyResult<Ref> get_compute_cluster_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"compute_id"}};
  return ids_method("ApiClient.get_compute_cluster_nodes", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.list_compute_cluster_nodes(ids[0], ids[1]); });
}

// --- manifests ---------------------------------------------------------------

// workspace_id and a name (its parameter's own name).
template <class Call>
PyResult<Ref> named_manifest(const char* fname, const py::Param (&params)[2], PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, Call call) {
  // Runs the usual bind, borrow, convert and wait for the manifest methods that take just these
  // two arguments. The callback receives the name by value and may move it into its request.
  PyObject* s[2];
  if (auto r = bind(fname, params, args, nargs, kwnames, s); !r) return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(workspace_id, extract_uuid(s[0], "workspace_id"));
  // The name comes from params because callers label this argument differently, and errors should
  // show the label the caller used.
  OZ_TRY(name, py::extract_str(s[1], params[1].name));
  return finish(py::wait(call(*held.client, workspace_id, std::move(name))));
}

// Here the second parameter is called manifest_name, where the other manifest methods use name.
PyResult<Ref> get_compute_cluster_manifest(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"manifest_name"}};
  return named_manifest("ApiClient.get_compute_cluster_manifest", kParams, self, args, nargs, kwnames,
                        [](ccp::ControlPlaneApi& c, Uuid ws, std::string name) {
                          return c.find_manifest(ws, std::move(name));
                        });
}

// Takes the arguments of start_compute plus a manifest name, but needs a log level and stores the
// result under that name instead of starting a cluster.
PyResult<Ref> register_compute_cluster_manifest(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  // Two leading entries, then the shared fifteen in the order of kStartParams; compute_args
  // depends on that order.
  static const py::Param kParams[] = {{"workspace_id"},      {"name"},           {"cluster_size"},
                                      {"mode"},              {"cpus"},           {"ram_gb"},
                                      {"cpu_architectures"}, {"instance_type"},  {"storage"},
                                      {"big_instance_type"}, {"big_instance_multiplier"}, {"big_instance_storage"},
                                      {"requirements_txt"},  {"env_vars"},       {"labels"},
                                      {"log_level"},         {"idle_timeout_mins"}};
  // Workspace and name plus the fifteen shared slots, 17 in all.
  PyObject* s[2 + kComputeParams];
  if (auto r = bind("ApiClient.register_compute_cluster_manifest", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(workspace_id, extract_uuid(s[0], "workspace_id"));
  OZ_TRY(name, py::extract_str(s[1], "name"));
  // The shared block begins after workspace and name; true makes the log level mandatory.
  OZ_TRY(a, compute_args(s + 2, true));
  auto specs = specs_of(a);
  if (!specs) return tl::unexpected(py::into_py_err(std::move(specs.error())));
  auto v = running_versions();
  // Reading *a.log_level is valid because compute_args was told to require it and would have
  // returned an error otherwise. As in start_compute, the values are matched by position.
  am::RegisterManifestModel body{std::move(name), std::move(*specs), a.sizes.storage, a.sizes.big_instance_storage,
                                 a.cluster_size,  a.mode,            v.python,  std::move(v.ostrel),
                                 std::move(a.labels), *a.log_level,  a.idle_timeout_mins,
                                 std::move(a.requirements_txt), std::move(a.env_vars)};
  return finish(py::wait(held.client->register_manifest(workspace_id, std::move(body))));
}

// Sends only the manifest's name and the running versions; no sizing is passed from here.
PyResult<Ref> start_compute_cluster_manifest(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"name"}};
  return named_manifest("ApiClient.start_compute_cluster_manifest", kParams, self, args, nargs, kwnames,
                        [](ccp::ControlPlaneApi& c, Uuid ws, std::string name) {
                          // Read at the time of the call, so the request carries the versions of
                          // the process that starts the manifest.
                          auto v = running_versions();
                          return c.start_manifest(ws, am::StartManifestModel{std::move(name), v.python,
                                                                             std::move(v.ostrel)});
                        });
}

// Identifies the manifest by workspace and name; no versions are sent.
PyResult<Ref> unregister_compute_cluster_manifest(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"name"}};
  return named_manifest("ApiClient.unregister_compute_cluster_manifest", kParams, self, args, nargs, kwnames,
                        [](ccp::ControlPlaneApi& c, Uuid ws, std::string name) {
                          return c.unregister_manifest(ws, std::move(name));
                        });
}

// The texts show defaults only where a parameter may be omitted, so they have to stay in step with
// the parameter tables above. The null entry ends the table.
PyMethodDef kMethods[] = {
    OZ_FASTCALL("start_compute", start_compute,
                "start_compute($self, workspace_id, cluster_size, mode, cpus, ram_gb, cpu_architectures, "
                "instance_type, storage, big_instance_type, big_instance_multiplier, big_instance_storage, "
                "requirements_txt, env_vars, labels, log_level, idle_timeout_mins)\n--\n\n"),
    OZ_FASTCALL("get_compute_cluster", get_compute_cluster, "get_compute_cluster($self, workspace_id, compute_id)\n--\n\n"),
    OZ_FASTCALL("get_compute_clusters", get_compute_clusters,
                "get_compute_clusters($self, workspace_id, *, status=None)\n--\n\n"),
    OZ_FASTCALL("stop_compute_cluster", stop_compute_cluster,
                "stop_compute_cluster($self, workspace_id, compute_id)\n--\n\n"),
    OZ_FASTCALL("get_compute_server_info", get_compute_server_info,
                "get_compute_server_info($self, workspace_id, compute_id)\n--\n\n"),
    OZ_FASTCALL("get_compute_cluster_nodes", get_compute_cluster_nodes,
                "get_compute_cluster_nodes($self, workspace_id, compute_id)\n--\n\n"),
    OZ_FASTCALL("get_compute_cluster_manifest", get_compute_cluster_manifest,
                "get_compute_cluster_manifest($self, workspace_id, manifest_name)\n--\n\n"),
    OZ_FASTCALL("register_compute_cluster_manifest", register_compute_cluster_manifest,
                "register_compute_cluster_manifest($self, workspace_id, name, cluster_size, mode, cpus, ram_gb, "
                "cpu_architectures, instance_type, storage, big_instance_type, big_instance_multiplier, "
                "big_instance_storage, requirements_txt, env_vars, labels, log_level, idle_timeout_mins)\n--\n\n"),
    OZ_FASTCALL("start_compute_cluster_manifest", start_compute_cluster_manifest,
                "start_compute_cluster_manifest($self, workspace_id, name)\n--\n\n"),
    OZ_FASTCALL("unregister_compute_cluster_manifest", unregister_compute_cluster_manifest,
                "unregister_compute_cluster_manifest($self, workspace_id, name)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// --- the module function -----------------------------------------------------

PyResult<Ref> resolve_compute_context_specs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only the workspace is required. In contrast to start_compute, the RAM size is called memory
  // and cluster_size comes last.
  static const py::Param kParams[] = {{"workspace_id"},
                                      {"cpus", false},
                                      {"memory", false},
                                      {"cpu_architectures", false},
                                      {"instance_type", false},
                                      {"storage", false},
                                      {"big_instance_type", false},
                                      {"big_instance_multiplier", false},
                                      {"big_instance_storage", false},
                                      {"cluster_size", false}};
  // One workspace slot, eight sizes and the cluster size.
  PyObject* s[10];
  if (auto r = bind("resolve_compute_context_specs", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  namespace ctx = client_core::context;
  ctx::ComputeContext given;
  // A module function has no client object to borrow, so there is no hold step; the shared client
  // is used instead.
  OZ_TRY(workspace_id, extract_uuid(s[0], "workspace_id"));
  // Slots 1 to 8 are the sizes, which leaves cluster_size at index 9.
  OZ_TRY(z, sizes_of(s + 1, "memory"));
  // Copied field by field, since the context is a separate type from Sizes; strings and lists are
  // moved.
  given.cpus = z.cpus;
  given.memory = z.memory;
  given.cpu_architectures = std::move(z.cpu_architectures);
  given.instance_type = std::move(z.instance_type);
  given.storage = z.storage;
  given.big_instance_type = std::move(z.big_instance_type);
  given.big_instance_multiplier = z.big_instance_multiplier;
  given.big_instance_storage = z.big_instance_storage;
  OZ_TRY(cluster_size, py::extract_optional_u32(s[9], "cluster_size"));
  given.cluster_size = cluster_size;

  // The lambda refers to locals of this function, which is sound because the wait happens within
  // this same statement. It moves given into the operation, so it can run only once.
  auto resolved = py::wait(on_shared_client([&](std::shared_ptr<ccp::ControlPlaneClient> client) {
    return ctx::resolve_compute_context_specs(std::move(client), workspace_id, std::move(given));
  }));
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  return models::into_py(std::move(*resolved));
}

// Kept outside the method table because it is a function of the module, not of the class. It has
// static storage because CPython holds on to the definition it is given.
PyMethodDef kResolve = OZ_FASTCALL("resolve_compute_context_specs", resolve_compute_context_specs,
                                   "resolve_compute_context_specs(workspace_id, cpus=None, memory=None, "
                                   "cpu_architectures=None, instance_type=None, storage=None, big_instance_type=None, "
                                   "big_instance_multiplier=None, big_instance_storage=None, cluster_size=None)\n--\n\n");

}  // namespace

// Gives the module set-up code access to the definition; the pointer refers to static storage and
// must not be freed.
PyMethodDef* resolve_compute_context_specs_def() { return &kResolve; }

// Covers the class methods only; the resolver is published through its own definition above.
py::MethodBlock& compute_block() {
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
