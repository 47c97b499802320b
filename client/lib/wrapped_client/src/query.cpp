// Queries read and cancelled through the REST API.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

// ids follows the order of kParams: ids[0] is the workspace and ids[1] the query. Both are ids, so
// swapping them would still compile and would ask for the wrong thing.
PyResult<Ref> get_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"query_id"}};
  return ids_method("ApiClient.get_query", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.get_query(ids[0], ids[1]); });
}

// The filter is default-constructed and no filter option is exposed to Python, so a caller can
// narrow the list only by workspace.
PyResult<Ref> get_queries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}};
  return ids_method("ApiClient.get_queries", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.list_queries(ids[0], ccp::QueryListFilter{}); });
}

// The Python name differs from the client call it makes, cancel_query. It needs the workspace as
// well as the query, in the same order as get_query.
PyResult<Ref> cancel_proxy_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"workspace_id"}, {"query_id"}};
  return ids_method("ApiClient.cancel_proxy_query", kParams, self, args, nargs, kwnames,
                    [](ccp::ControlPlaneApi& c, const auto& ids) { return c.cancel_query(ids[0], ids[1]); });
}

// Parameter names in these strings must match the kParams tables, since keyword arguments are
// bound by the latter.
PyMethodDef kMethods[] = {
    OZ_FASTCALL("get_query", get_query, "get_query($self, workspace_id, query_id)\n--\n\n"),
    OZ_FASTCALL("get_queries", get_queries, "get_queries($self, workspace_id)\n--\n\n"),
    OZ_FASTCALL("cancel_proxy_query", cancel_proxy_query, "cancel_proxy_query($self, workspace_id, query_id)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::MethodBlock& query_block() {
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
