// Organizations.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

PyResult<Ref> get_organization(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One entry, so ids[0] is the sole valid index in the lambda. The table is static and outlives
  // the call.
  static const py::Param kParams[] = {{"organization_id"}};
  return ids_method("ApiClient.get_organization", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.get_organization(ids[0]); });
}

// Binds by hand instead of using ids_method, because its argument is a name and not an id.
PyResult<Ref> get_organizations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"name"}};
  PyObject* s[1];
  if (auto r = bind("ApiClient.get_organizations", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  // Optional in value though listed without a default in the signature: callers write
  // get_organizations(None) to send no name. The empty optional is passed on as it is.
  OZ_TRY(name, py::extract_optional_str(s[0], "name"));
  return finish(py::wait(held.client->list_organizations(std::move(name))));
}

// Follows the same steps as get_organizations, but here the name is mandatory in value too.
PyResult<Ref> create_organization(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"name"}};
  PyObject* s[1];
  if (auto r = bind("ApiClient.create_organization", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  // Uses the plain string reading, so None is a type error here and never reaches the server as a
  // missing name.
  OZ_TRY(name, py::extract_str(s[0], "name"));
  return finish(py::wait(held.client->create_organization(std::move(name))));
}

// Takes the id only; a caller that has just a name must find the id first, for example through
// get_organizations.
PyResult<Ref> delete_organization(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"organization_id"}};
  return ids_method("ApiClient.delete_organization", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.delete_organization(ids[0]); });
}

// Both get_organizations and create_organization show a bare name parameter; that the first also
// takes None is visible only in its code.
PyMethodDef kMethods[] = {
    OZ_FASTCALL("get_organization", get_organization, "get_organization($self, organization_id)\n--\n\n"),
    OZ_FASTCALL("get_organizations", get_organizations, "get_organizations($self, name)\n--\n\n"),
    OZ_FASTCALL("create_organization", create_organization, "create_organization($self, name)\n--\n\n"),
    OZ_FASTCALL("delete_organization", delete_organization, "delete_organization($self, organization_id)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::MethodBlock& organization_block() {
  // A function-local static is initialized once, even if several threads make the first call
  // together.
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
