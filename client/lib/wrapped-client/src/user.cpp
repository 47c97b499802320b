// The signed-in user.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

const py::Row kRows[] = {
    py::method<+[](Api api) { return done(api->client->get_user()); }>("get_user"),
    py::method<+[](Api api, Uuid ws) { return done(api->client->update_user(ws)); }>("set_user_default_workspace",
                                                                                   {"workspace_id"}),
};

}  // namespace

py::MethodBlock& user_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
