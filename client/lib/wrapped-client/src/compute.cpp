// Compute clusters and compute manifests.

#include <array>
#include <utility>

#include "client_core/client_control_plane/client.hpp"
#include "client_core/context/compute_rules.hpp"
#include "contract_utils/try.hpp"
#include "version_number/headers.hpp"
#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

namespace am = api_models;
namespace context = client_core::context;

using Count = std::optional<std::uint32_t>;
using Text = std::optional<std::string>;
using Architectures = std::optional<std::vector<am::DBCPUArchitectureModel>>;
using Labels = std::optional<std::vector<std::string>>;

// The versions every start and registration carries, recorded at import.
struct RunningVersions {
  am::PythonVersionModel python;
  version_number::Version ostrel;
};
// Reads the version record afresh on each call and hands back copies, so a caller may move
// `ostrel` out of its result without touching the record.
RunningVersions running_versions() {
  const version_number::VersionHeaders* v = version_number::version_headers();
  // A null record is a broken precondition, not a bad argument, so it leaves as a thrown Panic
  // rather than as a PyResult error. Calling this before the import has filled the record ends
  // here.
  if (!v) throw client_core::Panic("the version record is empty after import");
  return {{v->python_version[0], v->python_version[1], v->python_version[2]}, v->host_version};
}

// The instance specification of a start or a registration.
PyResult<am::InstanceSpecsModel> specs_of(context::ComputeContext sizes) {
  // Sizes that the rules reject become a Python error here, and the caller's OZ_TRY returns it
  // before a request is made.
  return OZ_TRY_MAP(context::instance_specs_of(std::move(sizes)), py::into_py_err);
}

// A start or a registration: its leading arguments (the workspace, then
// `Lead`), then those the two share (kComputeParams) with a log level of
// type `LogLevel`, sent by `Op` as a `Body`.
template <class Body, class LogLevel, auto Op, class... Lead>
struct ComputeRequest {
  // The parameters from `cluster_size` on follow the order of kComputeParams, and `lead` follows
  // the names placed before them, so a change here needs the same change there. Several neighbours
  // share the type Count: swapping `cpus` with `ram_gb`, say, would still compile and send the
  // wrong sizes. The pack may stand in the middle because the struct fixes `Lead`; nothing is
  // deduced from the call.
  static PyResult<Ref> run(Api api, Uuid workspace_id, Lead... lead, std::uint32_t cluster_size,
                           am::DBClusterModeModel mode, Count cpus, Count ram_gb, Architectures architectures,
                           Text instance_type, Count storage, Text big_instance_type, Count multiplier,
                           Count big_storage, Text requirements, am::EnvVars env_vars, Labels labels,
                           LogLevel log_level, Count idle_timeout) {
    // The order inside the braces is that of ComputeContext, not of the signature: `multiplier`
    // comes before the two storage counts and `cluster_size` comes last. The storage counts and
    // the cluster size are copied, since the shared fields below carry them again beside the
    // specs.
    auto specs = OZ_TRY(specs_of({cpus, ram_gb, std::move(architectures), std::move(instance_type),
                                  std::move(big_instance_type), multiplier, storage, big_storage, cluster_size}));
    auto v = running_versions();
    am::ComputeRequestFields shared{std::move(specs), storage, big_storage, cluster_size, mode, v.python,
                                    std::move(v.ostrel), std::move(labels), idle_timeout, std::move(requirements),
                                    std::move(env_vars)};
    // For a start `lead` is empty and the body is {shared, log_level}; for a registration it is
    // {shared, name, log_level}. The body's fields must keep that order.
    return done(((*api->client).*Op)(workspace_id, Body{std::move(shared), std::move(lead)..., log_level}));
  }
};
using StartCompute = ComputeRequest<am::StartComputeModel, std::optional<am::LogLevelModel>,
                                    &ccp::ControlPlaneApi::start_compute_cluster>;
// A manifest's log level must be given: the stored record always carries one.
using RegisterManifest = ComputeRequest<am::RegisterManifestModel, am::LogLevelModel,
                                        &ccp::ControlPlaneApi::register_manifest, std::string>;

// The parameters a start and a registration share after their leading ones.
constexpr py::Param kComputeParams[] = {
    "cluster_size", "mode",      "cpus",     "ram_gb",    "cpu_architectures", "instance_type",
    "storage",      "big_instance_type",     "big_instance_multiplier",        "big_instance_storage",
    "requirements_txt", "env_vars",          "labels",    "log_level",         "idle_timeout_mins"};

// Expands both index packs into one initializer, leading names first, so the array is built at
// compile time and no Param has to be default-constructed.
template <std::size_t N, std::size_t... I, std::size_t... J>
constexpr auto joined(const py::Param (&lead)[N], std::index_sequence<I...>, std::index_sequence<J...>) {
  return std::array<py::Param, sizeof...(I) + sizeof...(J)>{lead[I]..., kComputeParams[J]...};
}
template <std::size_t N>
constexpr auto compute_params(const py::Param (&lead)[N]) {
  // With the two leading names of a registration and the 15 shared ones this gives 17 entries; a
  // start, with one leading name, gets 16.
  return joined(lead, std::make_index_sequence<N>{}, std::make_index_sequence<std::size(kComputeParams)>{});
}
constexpr py::Param kStartLead[] = {"workspace_id"};
// The names after `workspace_id` stand for the `Lead` types of the request: one std::string here,
// none for a start.
constexpr py::Param kRegisterLead[] = {"workspace_id", "name"};
constexpr auto kStartParams = compute_params(kStartLead);
constexpr auto kRegisterParams = compute_params(kRegisterLead);

// Sends only the manifest's name and the running versions; no sizes, labels or log level go with
// it.
PyResult<Ref> start_manifest(Api api, Uuid ws, std::string name) {
  auto v = running_versions();
  return done(api->client->start_manifest(ws, am::StartManifestModel{std::move(name), v.python, std::move(v.ostrel)}));
}

// The names in each row stand for the parameters after `api`, in order. They are also what Python
// callers write as keywords, so renaming one breaks them: the manifest lookup takes
// `manifest_name` where the other manifest methods take `name`.
const py::Row kRows[] = {
    py::method<&StartCompute::run>("start_compute", kStartParams),
    py::method<+[](Api api, Uuid ws, Uuid id) { return done(api->client->get_compute_cluster(ws, id)); }>(
        "get_compute_cluster", {"workspace_id", "compute_id"}),
    py::method<+[](Api api, Uuid ws, std::optional<std::vector<am::ComputeStatusModel>> status) {
      // An omitted status is passed on as nullopt and an empty list as an empty vector, so the two
      // stay distinct for the client.
      return done(api->client->list_compute_clusters(ws, std::move(status)));
    }>("get_compute_clusters", {"workspace_id", py::kw(py::opt("status"))}),
    py::method<+[](Api api, Uuid ws, Uuid id) { return done(api->client->stop_compute_cluster(ws, id)); }>(
        "stop_compute_cluster", {"workspace_id", "compute_id"}),
    py::method<+[](Api api, Uuid ws, Uuid id) { return done(api->client->get_compute_cluster_public_info(ws, id)); }>(
        "get_compute_server_info", {"workspace_id", "compute_id"}),
    py::method<+[](Api api, Uuid ws, Uuid id) { return done(api->client->list_compute_cluster_nodes(ws, id)); }>(
        "get_compute_cluster_nodes", {"workspace_id", "compute_id"}),
    py::method<+[](Api api, Uuid ws, std::string name) { return done(api->client->find_manifest(ws, std::move(name))); }>(
        "get_compute_cluster_manifest", {"workspace_id", "manifest_name"}),
    py::method<&RegisterManifest::run>("register_compute_cluster_manifest", kRegisterParams),
    py::method<&start_manifest>("start_compute_cluster_manifest", {"workspace_id", "name"}),
    py::method<+[](Api api, Uuid ws, std::string name) {
      return done(api->client->unregister_manifest(ws, std::move(name)));
    }>("unregister_compute_cluster_manifest", {"workspace_id", "name"}),
};

// --- the module function -----------------------------------------------------

PyResult<Ref> resolve_compute_context_specs(Uuid workspace_id, Count cpus, Count memory, Architectures architectures,
                                            Text instance_type, Count storage, Text big_instance_type,
                                            Count multiplier, Count big_storage, Count cluster_size) {
  // Same field order as in ComputeRequest::run, with `memory` in the place of `ram_gb`. Here the
  // cluster size may be absent too.
  context::ComputeContext given{cpus,    memory,     std::move(architectures), std::move(instance_type),
                            std::move(big_instance_type), multiplier, storage, big_storage, cluster_size};
  // There is no ApiClient instance here, so the process-wide client is used, and a failure to
  // build it is raised like a failure of the operation. The lambda refers to this function's
  // locals and moves `given` out, so it must be called during the wait and only once.
  auto resolved = OZ_TRY(py::wait(on_shared_client([&](std::shared_ptr<ccp::ControlPlaneClient> client) {
    return context::resolve_compute_context_specs(std::move(client), workspace_id, std::move(given));
  })));
  return models::into_py(std::move(resolved));
}

// `cluster_size` comes last here but first among kComputeParams, so the two lists can't be
// exchanged. Everything except the workspace is marked optional.
const py::Row kResolve = py::function<&resolve_compute_context_specs>(
    "resolve_compute_context_specs",
    {"workspace_id", py::opt("cpus"), py::opt("memory"), py::opt("cpu_architectures"), py::opt("instance_type"),
     py::opt("storage"), py::opt("big_instance_type"), py::opt("big_instance_multiplier"),
     py::opt("big_instance_storage"), py::opt("cluster_size")});

}  // namespace

const py::Row& resolve_compute_context_specs_row() { return kResolve; }

// Each call returns the same block, which api_client_type pushes into the class's registry under
// its once_flag.
py::MethodBlock& compute_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
