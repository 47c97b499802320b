// AWS workspaces and a workspace's AWS connection.

#include "client_core/client_control_plane/workspace_aws.hpp"
#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

// Exposes AWS workspace creation and the setup, stack and connection calls of a workspace to
// Python. Methods that take only a workspace id share ids_method, which binds, borrows, converts
// and waits, leaving each lambda to name the client operation. Creation uses the similar helper
// for a name and an organization id. Reading the connection runs the same steps by hand, and the
// method table at the end publishes them all.
PyResult<Ref> create_aws_workspace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return workspace_request_method("ApiClient.create_aws_workspace", self, args, nargs, kwnames,
                                  [](ccp::ControlPlaneApi& c, ccp::CreateWorkspaceBody b) {
                                    return c.create_aws_workspace(std::move(b));
                                  });
}

// The array length of kParams sets the number of ids, so with one entry ids[0] is the only valid
// index.
PyResult<Ref> get_workspace_setup_url(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}};
  return ids_method("ApiClient.get_workspace_setup_url", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.get_aws_workspace_setup_url(ids[0]); });
}

// Same path as the setup URL; the function name passed along must match the Python name, as it
// identifies the method when arguments are bound.
PyResult<Ref> get_workspace_stack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}};
  return ids_method("ApiClient.get_workspace_stack", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.get_aws_workspace_stack(ids[0]); });
}

// Written out instead of using ids_method because get_aws_connection takes the shared pointer to
// the client, while ids_method hands its callback only a reference.
PyResult<Ref> get_workspace_aws_connection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}};
  PyObject* s[1];
  if (auto r = bind("ApiClient.get_workspace_aws_connection", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  // Binding, borrowing and converting keep the order of ids_method, so a call with several faults
  // reports the same one first as its siblings do.
  OZ_TRY(held, hold(self));
  OZ_TRY(id, extract_uuid(s[0], "workspace_id"));
  // A 404 means no connection: the shared reading gives none for it.
  return finish(py::wait(client_core::workspace_aws::get_aws_connection(held.client, id)));
}

PyResult<Ref> delete_workspace_aws_connection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}};
  return ids_method("ApiClient.delete_workspace_aws_connection", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.delete_workspace_aws_connection(ids[0]); });
}

// Each signature text repeats the names in the method's kParams and has to change with them, since
// binding uses kParams and Python's help shows the text. The null entry ends the table.
PyMethodDef kMethods[] = {
    OZ_FASTCALL("create_aws_workspace", create_aws_workspace, "create_aws_workspace($self, name, organization_id)\n--\n\n"),
    OZ_FASTCALL("get_workspace_setup_url", get_workspace_setup_url, "get_workspace_setup_url($self, workspace_id)\n--\n\n"),
    OZ_FASTCALL("get_workspace_stack", get_workspace_stack, "get_workspace_stack($self, workspace_id)\n--\n\n"),
    OZ_FASTCALL("get_workspace_aws_connection", get_workspace_aws_connection,
                "get_workspace_aws_connection($self, workspace_id)\n--\n\n"),
    OZ_FASTCALL("delete_workspace_aws_connection", delete_workspace_aws_connection,
                "delete_workspace_aws_connection($self, workspace_id)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The block is built on the first call, and later calls return the same object.
py::MethodBlock& aws_workspace_block() {
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
