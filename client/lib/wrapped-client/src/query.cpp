// Queries read and cancelled through the REST API.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

const py::Row kRows[] = {
    py::method<+[](Api api, Uuid ws, Uuid q) { return done(api->client->get_query(ws, q)); }>(
        "get_query", {"workspace_id", "query_id"}),
    py::method<+[](Api api, Uuid ws) { return done(api->client->list_queries(ws, ccp::QueryListFilter{})); }>(
        "get_queries", {"workspace_id"}),
    py::method<+[](Api api, Uuid ws, Uuid q) { return done(api->client->cancel_query(ws, q)); }>(
        "cancel_proxy_query", {"workspace_id", "query_id"}),
};

}  // namespace

py::MethodBlock& query_block() {
  // process life: none, a method block made once under the interpreter lock, read only after
  static constinit py::MethodBlock block{kRows};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
