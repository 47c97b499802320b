#pragma once
// The frame every ApiClient method runs in: its row binds the arguments,
// takes the shared borrow and converts the arguments in signature order
// (each failure noted with its parameter); the method's body makes one
// operation of the shared client, which `done` waits for through the
// blocking bridge before it converts the result or raises the error. The
// groups of methods (one source file each) only state their rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_models/compute_requests.hpp"
#include "client_core/client_control_plane/api.hpp"
#include "client_core/client_control_plane/client.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_zurud/models/convert.hpp"
#include "ostrel_zurud/models/enums.hpp"
#include "ostrel_zurud/models/records.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "ostrel_zurud/py/wait.hpp"

namespace ostrel_zurud::wrapped_client {

namespace ccp = client_core::client_control_plane;
using client_core::ClientError;
using client_core::Result;
using client_core::Unit;
using contract_utils::Uuid;
using py::PyResult;
using py::Ref;

// The shared client as a method sees it: the one the ApiClient was made
// with, or in a process forked since, the one that process builds for
// itself (the parent's, whose state its threads may hold, is not used there;
// see `wait`).
class SharedClient {
 public:
  explicit SharedClient(std::shared_ptr<ccp::ControlPlaneApi> client) : client_(std::move(client)) {}
  ccp::ControlPlaneApi* operator->() const { return get().get(); }
  ccp::ControlPlaneApi& operator*() const { return *get(); }
  operator std::shared_ptr<ccp::ControlPlaneApi>() const { return get(); }

 private:
  std::shared_ptr<ccp::ControlPlaneApi> get() const;
  std::shared_ptr<ccp::ControlPlaneApi> client_;
};

struct ApiClientValue {
  SharedClient client;
};
// The instance as a method's body receives it: `api->client` is the shared client.
using Api = py::Shared<ApiClientValue>;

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
    using T = py::ResultValue<OpT>;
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
    Ref item = OZ_TRY(to_py_result(std::move(values[i])));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list;
}

// The result's Python form, or the error as raised.
template <class T>
PyResult<Ref> finish(PyResult<T> r) {
  return to_py_result(OZ_TRY(std::move(r)));
}

// Waits for one operation of the shared client. A forked child runs it on
// the calling thread: its own client answers what needs no request and
// refuses the rest at once.
template <class W>
auto wait(W&& work) {
  return py::wait(std::forward<W>(work), client_core::runtime::InForkedChild::RunHere);
}

// Waits for one operation of the shared client and converts its result.
template <class W>
PyResult<Ref> done(W&& work) {
  return finish(wait(std::forward<W>(work)));
}

// The body of a method of (name, organization_id) that sends them as a
// workspace request.
template <auto Op>
PyResult<Ref> workspace_request(Api api, std::string name, Uuid organization_id) {
  return done(((*api->client).*Op)(ccp::CreateWorkspaceBody{organization_id, std::move(name)}));
}

}  // namespace ostrel_zurud::wrapped_client
