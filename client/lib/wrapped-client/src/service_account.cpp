// Service accounts of a workspace.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

const py::Row kRows[] = {
    py::method<+[](Api api, Uuid ws) { return done(api->client->list_service_accounts(ws)); }>(
        "get_service_accounts", {"workspace_id"}),
    py::method<+[](Api api, Uuid ws, std::string name, std::optional<std::string> description) {
      return done(api->client->create_service_account(ws, std::move(name), std::move(description)));
    }>("create_service_account", {"workspace_id", "name", "description"}),
    py::method<+[](Api api, Uuid ws, Uuid user) { return done(api->client->delete_service_account(ws, user)); }>(
        "delete_service_account", {"workspace_id", "user_id"}),
};

}  // namespace

py::MethodBlock& service_account_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
