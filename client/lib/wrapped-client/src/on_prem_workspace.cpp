// On-premises workspaces.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

const py::Row kRows[] = {
    py::method<&workspace_request<&ccp::ControlPlaneApi::create_on_prem_workspace>>("create_on_prem_workspace",
                                                                                   {"name", "organization_id"}),
    py::method<+[](Api api, Uuid ws) { return done(api->client->delete_on_prem_workspace(ws)); }>(
        "delete_on_prem_workspace", {"workspace_id"}),
};

}  // namespace

py::MethodBlock& on_prem_workspace_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
