// On-premises workspaces.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

// Argument handling is left to workspace_request_method; only the control plane call in the lambda
// is particular to this method.
PyResult<Ref> create_on_prem_workspace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return workspace_request_method("ApiClient.create_on_prem_workspace", self, args, nargs, kwnames,
                                  [](ccp::ControlPlaneApi& c, ccp::CreateWorkspaceBody b) {
                                    // The lambda owns the body it receives, so it can be moved
                                    // into the call without a copy.
                                    return c.create_on_prem_workspace(std::move(b));
                                  });
}

PyResult<Ref> delete_on_prem_workspace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The position in this table is the index used below: workspace_id is entry 0 and arrives as
  // ids[0].
  static const py::Param kParams[] = {{"workspace_id"}};
  return ids_method("ApiClient.delete_on_prem_workspace", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.delete_on_prem_workspace(ids[0]); });
}

// The signature strings carry no defaults, so both methods show their parameters as required.
PyMethodDef kMethods[] = {
    OZ_FASTCALL("create_on_prem_workspace", create_on_prem_workspace,
                "create_on_prem_workspace($self, name, organization_id)\n--\n\n"),
    OZ_FASTCALL("delete_on_prem_workspace", delete_on_prem_workspace,
                "delete_on_prem_workspace($self, workspace_id)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table itself is private to this file; this accessor is how it is reached from outside.
py::MethodBlock& on_prem_workspace_block() {
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
