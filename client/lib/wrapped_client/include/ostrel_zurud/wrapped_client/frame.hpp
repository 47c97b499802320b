#pragma once
// The frame every ApiClient method runs in: bind, take the shared borrow,
// convert the arguments in signature order (each failure noted with its
// parameter), release the interpreter lock and wait for one operation of
// the shared client raced with the signal check, then convert the result or
// raise the error. The groups of methods (one source file each) only state
// their parameters, rules and operation.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_models/compute_requests.hpp"
#include "client_core/client_control_plane/api.hpp"
#include "client_core/client_control_plane/client.hpp"
#include "client_core/runtime.hpp"
#include "oz_py/args.hpp"
#include "oz_py/class.hpp"
#include "oz_py/wait.hpp"
#include "ostrel_zurud/models/convert.hpp"
#include "ostrel_zurud/models/enums.hpp"
#include "ostrel_zurud/models/records.hpp"

namespace ostrel_zurud::wrapped_client {

namespace ccp = client_core::client_control_plane;
using client_core::ClientError;
using client_core::Result;
using client_core::Unit;
using contract_utils::Uuid;
using py::PyResult;
using py::Ref;

struct ApiClientValue {
  std::shared_ptr<ccp::ControlPlaneApi> client;
};

// One method block per group, in the class's order.
py::MethodBlock& auth_block();
py::MethodBlock& organization_block();
py::MethodBlock& service_account_block();
py::MethodBlock& query_control_grpc_block();
py::MethodBlock& aws_workspace_block();
py::MethodBlock& user_block();
py::MethodBlock& query_block();
py::MethodBlock& config_defaults_block();
py::MethodBlock& compute_block();
py::MethodBlock& on_prem_workspace_block();
py::MethodBlock& workspace_block();

// The object's client under a shared borrow, for the length of one call.
struct Held {
  py::SharedBorrow borrow;
  std::shared_ptr<ccp::ControlPlaneApi> client;
};
PyResult<Held> hold(PyObject* self);

// --- argument kinds ---------------------------------------------------------

using py::extract_optional_uuid;
using py::extract_uuid;
// True or False; a numpy.bool_ through its truth value.
PyResult<bool> extract_flag(PyObject* obj, const char* name);
PyResult<std::optional<std::int32_t>> extract_optional_i32(PyObject* obj, const char* name);
// None, or a sequence (not a str) of DBCPUArchitectureModel members.
PyResult<std::optional<std::vector<api_models::DBCPUArchitectureModel>>> extract_optional_architectures(
    PyObject* obj, const char* name);

// --- the wait ----------------------------------------------------------------

template <class T>
ccp::Op<T> failed_op(ClientError e) {
  co_return tl::unexpected(std::move(e));
}

// A work for py::wait on the process-wide client, which is made (on its
// first use) once the lock is released.
template <class MakeOp>
auto on_shared_client(MakeOp make) {
  return [make = std::move(make)]() mutable {
    using OpT = std::invoke_result_t<MakeOp&, std::shared_ptr<ccp::ControlPlaneClient>>;
    using T = typename py::detail::IsResult<typename py::detail::WorkValue<OpT>::Type>::Value;
    auto client = ccp::control_plane_client();
    if (!client) return failed_op<T>(std::move(client.error()));
    return make(std::move(*client));
  };
}

// --- results -------------------------------------------------------------------

inline PyResult<Ref> to_py_result(Unit) { return py::none(); }
inline PyResult<Ref> to_py_result(std::string s) { return py::to_py(s); }
inline PyResult<Ref> to_py_result(Uuid u) { return models::to_value(u); }
template <class V>
PyResult<Ref> to_py_result(V v) {
  return models::into_py(std::move(v));
}
template <class V>
PyResult<Ref> to_py_result(std::optional<V> v) {
  if (!v) return py::none();
  return to_py_result(std::move(*v));
}
template <class V>
PyResult<Ref> to_py_result(std::vector<V> values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return py::fetched();
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto item = to_py_result(std::move(values[i]));
    if (!item) return item;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());  // steals
  }
  return list;
}

// Step 8 of the frame: the result's Python form, or the error as raised.
template <class T>
PyResult<Ref> finish(PyResult<T> r) {
  if (!r) return tl::unexpected(std::move(r.error()));
  return to_py_result(std::move(*r));
}

// The whole frame around one operation made from the held client.
template <class MakeOp>
PyResult<Ref> run(PyObject* self, MakeOp&& make) {
  auto held = hold(self);
  if (!held) return tl::unexpected(std::move(held.error()));
  return finish(py::wait(make(*held->client)));
}

// Argument binding of a method; `fname` is "ApiClient.<method>".
inline PyResult<void> bind(const char* fname, std::span<const py::Param> params, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  return py::parse_fastcall(fname, params, args, nargs, kwnames, out);
}

// A method whose parameters are all UUIDs: `call(client, ids)` makes the operation.
template <std::size_t N, class Call>
PyResult<Ref> ids_method(const char* fname, const py::Param (&params)[N], PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, Call call) {
  PyObject* s[N];
  if (auto r = bind(fname, params, args, nargs, kwnames, s); !r) return tl::unexpected(std::move(r.error()));
  auto held = hold(self);
  if (!held) return tl::unexpected(std::move(held.error()));
  std::array<Uuid, N> ids{};
  for (std::size_t i = 0; i < N; ++i) {
    auto id = extract_uuid(s[i], params[i].name);
    if (!id) return tl::unexpected(std::move(id.error()));
    ids[i] = *id;
  }
  return finish(py::wait(call(*held->client, ids)));
}

// A method of (name, organization_id) that sends them as a workspace
// request: `call(client, body)` makes the operation.
template <class Call>
PyResult<Ref> workspace_request_method(const char* fname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames, Call call) {
  static const py::Param kParams[] = {{"name"}, {"organization_id"}};
  PyObject* s[2];
  if (auto r = bind(fname, kParams, args, nargs, kwnames, s); !r) return tl::unexpected(std::move(r.error()));
  auto held = hold(self);
  if (!held) return tl::unexpected(std::move(held.error()));
  auto name = py::extract_str(s[0], "name");
  if (!name) return tl::unexpected(std::move(name.error()));
  auto organization_id = extract_uuid(s[1], "organization_id");
  if (!organization_id) return tl::unexpected(std::move(organization_id.error()));
  return finish(py::wait(call(*held->client, ccp::CreateWorkspaceBody{*organization_id, std::move(*name)})));
}

// Unwraps a conversion or returns its error from the enclosing method.
#define OZ_TRY(var, expr)                                      \
  auto var##_r = (expr);                                       \
  if (!var##_r) return tl::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

template <py::FastcallImpl F>
constexpr PyCFunction fastcall_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::fastcall<F>));
}

#define OZ_FASTCALL(name, impl, doc) \
  PyMethodDef { name, ::ostrel_zurud::wrapped_client::fastcall_method<&impl>(), METH_FASTCALL | METH_KEYWORDS, doc }
#define OZ_NOARGS(name, impl, doc) \
  PyMethodDef { name, &::ostrel_zurud::py::noargs<&impl>, METH_NOARGS, doc }

}  // namespace ostrel_zurud::wrapped_client
