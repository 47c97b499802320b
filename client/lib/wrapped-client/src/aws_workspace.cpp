// AWS workspaces and a workspace's AWS connection.

#include "client_core/client_control_plane/workspace_aws.hpp"
#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

const py::Row kRows[] = {
    py::method<&workspace_request<&ccp::ControlPlaneApi::create_aws_workspace>>("create_aws_workspace",
                                                                               {"name", "organization_id"}),
    py::method<+[](Api api, Uuid ws) { return done(api->client->get_aws_workspace_setup_url(ws)); }>(
        "get_workspace_setup_url", {"workspace_id"}),
    py::method<+[](Api api, Uuid ws) { return done(api->client->get_aws_workspace_stack(ws)); }>(
        "get_workspace_stack", {"workspace_id"}),
    // A 404 means no connection: the shared reading gives none for it.
    py::method<+[](Api api, Uuid ws) { return done(client_core::workspace_aws::get_aws_connection(api->client, ws)); }>(
        "get_workspace_aws_connection", {"workspace_id"}),
    py::method<+[](Api api, Uuid ws) { return done(api->client->delete_workspace_aws_connection(ws)); }>(
        "delete_workspace_aws_connection", {"workspace_id"}),
};

}  // namespace

py::MethodBlock& aws_workspace_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
