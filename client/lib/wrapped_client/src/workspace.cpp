// Workspace methods and the workspace's cluster defaults.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

namespace am = api_models;

// Follows the order the longhand methods here share: bind the arguments, hold the client, extract
// the values, then wait for the request. A failure at any step returns its error before the
// request is made.
PyResult<Ref> get_workspace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}};
  PyObject* s[1];
  if (auto r = bind("ApiClient.get_workspace", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(id, extract_uuid(s[0], "workspace_id"));
  return finish(py::wait(held.client->get_workspace(id)));
}

PyResult<Ref> get_workspaces(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The false marks a parameter that may be left out, matching the "=None" defaults in the method
  // table's signature. Change both together.
  static const py::Param kParams[] = {{"name", false}, {"organization_id", false}};
  PyObject* s[2];
  if (auto r = bind("ApiClient.get_workspaces", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(name, py::extract_optional_str(s[0], "name"));
  OZ_TRY(organization_id, extract_optional_uuid(s[1], "organization_id"));
  // Both filters reach the client as optionals, so leaving out one does not affect the other.
  return finish(py::wait(held.client->list_workspaces(std::move(name), organization_id)));
}

// Parsing and building the body happen in workspace_request_method. The lambda gets the finished
// body by value and can therefore move it into the request.
PyResult<Ref> create_workspace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return workspace_request_method("ApiClient.create_workspace", self, args, nargs, kwnames,
                                  [](ccp::ControlPlaneApi& c, ccp::CreateWorkspaceBody b) {
                                    return c.create_workspace(std::move(b));
                                  });
}

PyResult<Ref> delete_workspace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}};
  PyObject* s[1];
  if (auto r = bind("ApiClient.delete_workspace", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(id, extract_uuid(s[0], "workspace_id"));
  return finish(py::wait(held.client->delete_workspace(id)));
}

// The fetch both defaults readers share; they differ in the result's form.
template <class Convert>
PyResult<Ref> with_cluster_defaults(const char* fname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames, Convert convert) {
  // Both callers take the same single argument, so the parameter list lives here and only fname
  // differs, giving bind the name of the method that was called.
  static const py::Param kParams[] = {{"workspace_id"}};
  PyObject* s[1];
  if (auto r = bind(fname, kParams, args, nargs, kwnames, s); !r) return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(id, extract_uuid(s[0], "workspace_id"));
  auto defaults = py::wait(held.client->get_workspace_cluster_defaults(id));
  // The result has two layers: the outer one tells whether the fetch worked, the inner one whether
  // the workspace has defaults. The outer layer must be checked first, since the next line
  // dereferences it.
  if (!defaults) return tl::unexpected(std::move(defaults.error()));
  // A workspace without defaults is not an error: Python gets None and convert is not called, so
  // the converters can rely on having a model.
  if (!*defaults) return py::none();
  return convert(std::move(**defaults));
}

PyResult<Ref> get_workspace_cluster_defaults(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  return with_cluster_defaults("ApiClient.get_workspace_cluster_defaults", self, args, nargs, kwnames,
                               [](am::WorkspaceClusterDefaultsModel d) { return models::into_py(std::move(d)); });
}

// Turns the two-way variant into one flat record in which just one side is filled. For example,
// explicit specs of 8 cpus and 32 ram_gb with storage 100 and cluster_size 4 give those four
// values and leave instance_type unset. The big instance type, the architectures and the
// multiplier are not carried over.
models::DefaultComputeSpecs flattened(am::WorkspaceClusterDefaultsModel d) {
  models::DefaultComputeSpecs out;
  // get_if gives null when the variant holds the other alternative, which makes this both the test
  // and the access.
  if (auto* type = std::get_if<am::InstanceTypeSpecs>(&d.instance_specs)) {
    out.instance_type = std::move(type->standard);
  } else {
    // With two alternatives in the variant, failing the test above leaves ExplicitSpecs, so this
    // get cannot throw bad_variant_access. A third alternative would need its own branch.
    const auto& specs = std::get<am::ExplicitSpecs>(d.instance_specs);
    out.cpus = specs.cpus;
    out.ram_gb = specs.ram_gb;
  }
  out.storage = d.storage;
  out.cluster_size = d.cluster_size;
  return out;
}

PyResult<Ref> get_workspace_default_compute_specs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  return with_cluster_defaults("ApiClient.get_workspace_default_compute_specs", self, args, nargs, kwnames,
                               [](am::WorkspaceClusterDefaultsModel d) { return models::into_py(flattened(std::move(d))); });
}

// Accepts the machine description as flat arguments and rebuilds the variant from them, the
// reverse of flattened. All arguments are extracted before the choice is made, so a malformed
// cpu_architectures fails the call even when instance_type is given and the list would go unused.
PyResult<Ref> set_workspace_cluster_defaults(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"instance_type"}, {"cpus"},         {"ram_gb"},
                                      {"storage"},      {"cpu_architectures"}, {"cluster_size"}};
  // The size and the indexes below follow kParams; a parameter inserted in the middle shifts every
  // later index.
  PyObject* s[7];
  if (auto r = bind("ApiClient.set_workspace_cluster_defaults", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(id, extract_uuid(s[0], "workspace_id"));
  OZ_TRY(instance_type, py::extract_optional_str(s[1], "instance_type"));
  OZ_TRY(cpus, py::extract_optional_u32(s[2], "cpus"));
  OZ_TRY(ram_gb, py::extract_optional_u32(s[3], "ram_gb"));
  OZ_TRY(storage, extract_optional_i32(s[4], "storage"));
  // Kept in its result (moving the optional list out trips GCC 12's
  // uninitialised-use warning).
  auto architectures = extract_optional_architectures(s[5], "cpu_architectures");
  // This checks only whether extraction failed. Whether the caller gave a list at all is the inner
  // optional, tested further down.
  if (!architectures) return tl::unexpected(std::move(architectures.error()));
  OZ_TRY(cluster_size, py::extract_i32(s[6], "cluster_size"));
  am::WorkspaceClusterDefaultsModel defaults;
  // An instance type takes precedence: with instance_type, cpus 4 and ram_gb 16 all given, only
  // the type is stored. The second member, the big instance type, has no argument here and stays
  // empty.
  if (instance_type) {
    defaults.instance_specs = am::InstanceTypeSpecs{std::move(*instance_type), std::nullopt};
  } else if (cpus && ram_gb) {
    // Starts from X86_64 alone, the same default the model uses on reading. A list from the caller
    // replaces it and is not added to it, so passing Arm64 gives Arm64 only.
    am::ExplicitSpecs specs{*cpus, *ram_gb, {am::DBCPUArchitectureModel::X86_64}, std::nullopt};
    if (*architectures) specs.cpu_architectures = std::move(**architectures);
    defaults.instance_specs = std::move(specs);
  } else {
    // Also reached when just one of the pair is present, such as cpus 4 without ram_gb. The Python
    // error is raised before any request is sent.
    return py::runtime_error("Must specify either instance_type or cpus and ram_gb");
  }
  // Storage stays optional through to the body, while cluster_size must be an integer; these two
  // apply to either form of machine description.
  defaults.storage = storage;
  defaults.cluster_size = cluster_size;
  return finish(py::wait(held.client->set_workspace_cluster_defaults(id, std::move(defaults))));
}

// The text signatures are written by hand and have to agree with the kParams of each method, both
// in order and in which parameters have defaults.
PyMethodDef kMethods[] = {
    OZ_FASTCALL("get_workspace", get_workspace, "get_workspace($self, workspace_id)\n--\n\n"),
    OZ_FASTCALL("get_workspaces", get_workspaces, "get_workspaces($self, name=None, organization_id=None)\n--\n\n"),
    OZ_FASTCALL("create_workspace", create_workspace,
                "create_workspace($self, name, organization_id)\n--\n\n"
                "Create a workspace without attaching any infrastructure provider to it."),
    OZ_FASTCALL("delete_workspace", delete_workspace, "delete_workspace($self, workspace_id)\n--\n\n"),
    OZ_FASTCALL("get_workspace_cluster_defaults", get_workspace_cluster_defaults,
                "get_workspace_cluster_defaults($self, workspace_id)\n--\n\n"),
    OZ_FASTCALL("set_workspace_cluster_defaults", set_workspace_cluster_defaults,
                "set_workspace_cluster_defaults($self, workspace_id, instance_type, cpus, ram_gb, storage, "
                "cpu_architectures, cluster_size)\n--\n\n"),
    OZ_FASTCALL("get_workspace_default_compute_specs", get_workspace_default_compute_specs,
                "get_workspace_default_compute_specs($self, workspace_id)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the same block on each call. It is built over kMethods, which is private to this source,
// so this function is the way for other code to reach the table.
py::MethodBlock& workspace_block() {
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
