// The signed-in user.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

// Takes no Python arguments, so there is nothing to bind and the table lists it with OZ_NOARGS.
PyResult<Ref> get_user(PyObject* self) {
  return run(self, [](ccp::ControlPlaneApi& c) { return c.get_user(); });
}

// The default workspace is changed through the general user update, with the workspace id as its
// one argument.
PyResult<Ref> set_user_default_workspace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}};
  return ids_method("ApiClient.set_user_default_workspace", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.update_user(ids[0]); });
}

PyMethodDef kMethods[] = {
    OZ_NOARGS("get_user", get_user, "get_user($self)\n--\n\n"),
    OZ_FASTCALL("set_user_default_workspace", set_user_default_workspace,
                "set_user_default_workspace($self, workspace_id)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The block is built on the first call and lives until the program ends, so the returned reference
// stays valid.
py::MethodBlock& user_block() {
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
