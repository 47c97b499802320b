// Workspace methods and the workspace's cluster defaults.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

namespace am = api_models;

// The fetch both defaults readers share; they differ in the result's form.
template <class Convert>
PyResult<Ref> with_cluster_defaults(Api api, Uuid id, Convert convert) {
  // A failed wait returns from here, so the code below sees only a completed fetch.
  auto defaults = OZ_TRY(wait(api->client->get_workspace_cluster_defaults(id)));
  // A fetch that succeeds without a record becomes Python None, not an error, for both readers.
  if (!defaults) return py::none();
  return convert(std::move(*defaults));
}

// Turns the either-or instance specs into one flat record. Only the fields of the form held are
// written; those of the other form keep their initial state.
models::DefaultComputeSpecs flattened(am::WorkspaceClusterDefaultsModel d) {
  models::DefaultComputeSpecs out;
  if (auto* type = std::get_if<am::InstanceTypeSpecs>(&d.instance_specs)) {
    // Only the standard type is carried over; the flat record takes nothing else from this form.
    out.instance_type = std::move(type->standard);
  } else {
    // std::get throws std::bad_variant_access if the variant holds anything else, so a new
    // alternative needs its own branch above.
    const auto& specs = std::get<am::ExplicitSpecs>(d.instance_specs);
    out.cpus = specs.cpus;
    out.ram_gb = specs.ram_gb;
  }
  out.storage = d.storage;
  out.cluster_size = d.cluster_size;
  return out;
}

// Builds the defaults from one of two forms, the instance type taking precedence. With an instance
// type, cpus 4 and ram_gb 16, only the instance type is sent; with cpus 4 alone, the call fails
// before any request is made.
PyResult<Ref> set_workspace_cluster_defaults(Api api, Uuid id, std::optional<std::string> instance_type,
                                             std::optional<std::uint32_t> cpus, std::optional<std::uint32_t> ram_gb,
                                             std::optional<std::int32_t> storage,
                                             std::optional<std::vector<am::DBCPUArchitectureModel>> architectures,
                                             std::int32_t cluster_size) {
  am::WorkspaceClusterDefaultsModel defaults;
  if (instance_type) {
    defaults.instance_specs = am::InstanceTypeSpecs{std::move(*instance_type), std::nullopt};
  } else if (cpus && ram_gb) {
    // X86_64 stands in when no architectures are given.
    am::ExplicitSpecs specs{*cpus, *ram_gb, {am::DBCPUArchitectureModel::X86_64}, std::nullopt};
    // A list that is present but empty also replaces the X86_64 default.
    if (architectures) specs.cpu_architectures = std::move(*architectures);
    defaults.instance_specs = std::move(specs);
  } else {
    return py::runtime_error("Must specify either instance_type or cpus and ram_gb");
  }
  // Storage and cluster size apply to both forms, and storage may stay unset.
  defaults.storage = storage;
  defaults.cluster_size = cluster_size;
  return done(api->client->set_workspace_cluster_defaults(id, std::move(defaults)));
}

// Names are matched to C++ parameters by position, so reordering a signature means reordering its
// names. The two readers of the defaults make the same request and differ only in the converter
// they pass.
const py::Row kRows[] = {
    py::method<+[](Api api, Uuid id) { return done(api->client->get_workspace(id)); }>("get_workspace",
                                                                                     {"workspace_id"}),
    py::method<+[](Api api, std::optional<std::string> name, std::optional<Uuid> organization_id) {
      return done(api->client->list_workspaces(std::move(name), organization_id));
    }>("get_workspaces", {py::opt("name"), py::opt("organization_id")}),
    py::method<&workspace_request<&ccp::ControlPlaneApi::create_workspace>>(
        "create_workspace", {"name", "organization_id"},
        py::doc("Create a workspace without attaching any infrastructure provider to it.")),
    py::method<+[](Api api, Uuid id) { return done(api->client->delete_workspace(id)); }>("delete_workspace",
                                                                                        {"workspace_id"}),
    py::method<+[](Api api, Uuid id) {
      return with_cluster_defaults(std::move(api), id,
                                   [](am::WorkspaceClusterDefaultsModel d) { return models::into_py(std::move(d)); });
    }>("get_workspace_cluster_defaults", {"workspace_id"}),
    py::method<&set_workspace_cluster_defaults>("set_workspace_cluster_defaults",
                                                {"workspace_id", "instance_type", "cpus", "ram_gb", "storage",
                                                 "cpu_architectures", "cluster_size"}),
    py::method<+[](Api api, Uuid id) {
      // Same fetch as the row for the full defaults, but the model goes through flattened before
      // it becomes a Python object.
      return with_cluster_defaults(std::move(api), id, [](am::WorkspaceClusterDefaultsModel d) {
        return models::into_py(flattened(std::move(d)));
      });
    }>("get_workspace_default_compute_specs", {"workspace_id"}),
};

}  // namespace

py::MethodBlock& workspace_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
