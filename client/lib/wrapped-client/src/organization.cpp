// Organizations.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

// Maps Python method names to organization operations. Each row gives a lambda, the Python name
// and the parameter names, which line up in order with the lambda's parameters after Api. A lambda
// only starts one operation on the bound client and passes it to done. organization_block hands
// the table out.
const py::Row kRows[] = {
    py::method<+[](Api api, Uuid id) { return done(api->client->get_organization(id)); }>("get_organization",
                                                                                         {"organization_id"}),
    py::method<+[](Api api, std::optional<std::string> name) {
      // An absent name travels on as an empty optional, so the client decides what that lists.
      return done(api->client->list_organizations(std::move(name)));
    }>("get_organizations", {"name"}),
    py::method<+[](Api api, std::string name) { return done(api->client->create_organization(std::move(name))); }>(
        "create_organization", {"name"}),
    py::method<+[](Api api, Uuid id) { return done(api->client->delete_organization(id)); }>("delete_organization",
                                                                                            {"organization_id"}),
};

}  // namespace

// Constant-initialized, so later calls return the same block.
py::MethodBlock& organization_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
