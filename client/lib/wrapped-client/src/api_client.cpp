#include "ostrel_zurud/wrapped_client/api_client.hpp"

#include <mutex>

#include "client_core/client_control_plane/client.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_zurud/models/model_class.hpp"
#include "ostrel_zurud/wrapped_client/frame.hpp"
#include "process_life/at_load.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

PyResult<Ref> new_api_client(PyTypeObject* type) {
  // Built on the first call; a failed build is raised here and tried again
  // by the next call.
  auto client = OZ_TRY_MAP(ccp::control_plane_client(), py::into_py_err);
  return py::new_instance(type, ApiClientValue{SharedClient(std::move(client))});
}

}  // namespace

std::shared_ptr<ccp::ControlPlaneApi> SharedClient::get() const {
  if (!client_core::runtime::forked_child()) return client_;
  // Built for this process on its first use here; should that fail, the
  // parent's is used, and its waits end in the refusal.
  auto own = ccp::control_plane_client();
  return own ? std::shared_ptr<ccp::ControlPlaneApi>(std::move(*own)) : client_;
}

namespace {

models::ModelClass<ApiClientValue>& api_client_class() {
  // process life: none, a type made once under the interpreter lock, which a fork copies whole
  return *OZ_AT_LOAD(new models::ModelClass<ApiClientValue>(models::ClassDesc<ApiClientValue>{
      "ApiClient", nullptr, {}, {py::constructor<&new_api_client>()}}));
}

PyResult<PyTypeObject*> api_client_type() {
  // process life: none, the class's method blocks, joined once under the interpreter lock
  static constinit std::once_flag blocks;
  std::call_once(blocks, [] {
    py::MethodBlock* order[] = {&auth_block(),   &organization_block(),    &service_account_block(),
                                &query_control_grpc_block(), &aws_workspace_block(), &user_block(),
                                &query_block(),  &config_defaults_block(), &compute_block(),
                                &on_prem_workspace_block(),  &workspace_block()};
    // Each push goes to the front: the last pushed is listed first.
    for (auto it = std::rbegin(order); it != std::rend(order); ++it) py::push_method_block(api_client_class().registry, *it);
  });
  return api_client_class().type();
}

const py::ClassEntry kClasses[] = {
    {"ApiClient", &api_client_type,
     [](PyTypeObject* t) -> PyResult<void> {
       api_client_class().adopt(t);
       return {};
     }},
};

}  // namespace

std::span<const py::ClassEntry> classes() { return kClasses; }


}  // namespace ostrel_zurud::wrapped_client
