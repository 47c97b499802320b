// Service accounts of a workspace.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

// The lambda receives the parsed ids in the order of kParams, so ids[0] is workspace_id.
// Reordering kParams means reordering the indexes too.
PyResult<Ref> get_service_accounts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}};
  return ids_method("ApiClient.get_service_accounts", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.list_service_accounts(ids[0]); });
}

// Spelled out step by step instead of going through ids_method, because only the first argument is
// an id and the other two are strings.
PyResult<Ref> create_service_account(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"name"}, {"description"}};
  // One slot per entry of kParams, in the same order: s[0] is workspace_id, s[1] name, s[2]
  // description.
  PyObject* s[3];
  if (auto r = bind("ApiClient.create_service_account", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(id, extract_uuid(s[0], "workspace_id"));
  OZ_TRY(name, py::extract_str(s[1], "name"));
  // The description has a required entry in kParams yet is read as an optional string, so a caller
  // must pass it even when there is nothing to say.
  OZ_TRY(description, py::extract_optional_str(s[2], "description"));
  return finish(py::wait(held.client->create_service_account(id, std::move(name), std::move(description))));
}

PyResult<Ref> delete_service_account(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"user_id"}};
  return ids_method("ApiClient.delete_service_account", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.delete_service_account(ids[0], ids[1]); });
}

// CPython finds the end of a method table by its null entry, so new methods go above it. The
// "--\n\n" after each signature is what lets CPython split the signature from the docstring.
PyMethodDef kMethods[] = {
    OZ_FASTCALL("get_service_accounts", get_service_accounts, "get_service_accounts($self, workspace_id)\n--\n\n"),
    OZ_FASTCALL("create_service_account", create_service_account,
                "create_service_account($self, workspace_id, name, description)\n--\n\n"),
    OZ_FASTCALL("delete_service_account", delete_service_account,
                "delete_service_account($self, workspace_id, user_id)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::MethodBlock& service_account_block() {
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
