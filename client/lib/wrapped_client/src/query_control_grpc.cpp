// Queries submitted over the control plane's gRPC service and their results.

#include "client_core/client_control_plane/client.hpp"
#include "ostrel_zurud/wrapped_client/frame.hpp"
#include "protos_client_control/client.hpp"
#include "protos_common/query_id.hpp"
#include "query_settings/encode.hpp"
#include "settings_py.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

namespace pcc = protos_client_control;
namespace rpc = protos_common::rpc;

// 10,485,760 bytes. It is compared with the encoded length of the whole request, not with the plan
// alone.
constexpr std::size_t kRequestLimit = 10 * 1024 * 1024;

// bytes or bytearray whole; any other sequence item by item, each 0..255.
PyResult<std::string> plan_bytes(PyObject* obj) {
  // Copies by explicit length, so zero bytes inside a plan are kept and do not end the string.
  auto copy = [](const char* data, Py_ssize_t n) { return std::string(data, static_cast<std::size_t>(n)); };
  if (PyBytes_Check(obj)) return copy(PyBytes_AsString(obj), PyBytes_Size(obj));
  if (PyByteArray_Check(obj)) return copy(PyByteArray_AsString(obj), PyByteArray_Size(obj));
  auto items = py::extract_list<char>(obj, "plan", [](PyObject* item) -> PyResult<char> {
    // Accepts integers and objects with __index__, and refuses floats, so 1.0 is a type error and
    // is not rounded. The call returns a new reference, which Ref takes over.
    Ref index = Ref::steal(PyNumber_Index(item));
    if (!index) return py::fetched();
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
    // A result of -1 is ambiguous: it is also the value of a real -1. Only a pending exception
    // makes it a failure; a plain -1 goes on to the range tests below.
    if (v == -1 && PyErr_Occurred()) return py::fetched();
    // Covers both values beyond long, flagged by overflow, and those that fit but exceed a byte,
    // such as 256. Likewise -1 fails the next test by its value and a huge negative number by the
    // flag.
    if (overflow > 0 || v > 255) return py::overflow_error("number too large to fit in target type");
    if (overflow < 0 || v < 0) return py::overflow_error("number too small to fit in target type");
    // The range is settled by now, so the cast keeps the bit pattern: 200 becomes the byte 0xC8
    // even where char is signed.
    return static_cast<char>(v);
  });
  if (!items) return tl::unexpected(std::move(items.error()));
  return std::string(items->begin(), items->end());
}

// The call's own token step gives the bearer value, checked before it
// reaches the transport (which refuses bytes outside visible ASCII).
asio::awaitable<Result<rpc::CallOptions>> authorized(ccp::ControlPlaneClient& client) {
  // Asked for on each call and not stored here, so renewing a token is left to the client. A
  // failure ends the operation before any gRPC request.
  auto token = co_await client.access_token();
  if (!token) co_return tl::unexpected(std::move(token.error()));
  rpc::CallOptions opts;
  opts.metadata.emplace_back("authorization", "Bearer " + *token);
  if (auto why = rpc::invalid_metadata(opts.metadata))
    co_return tl::unexpected(ClientError::other("The access token cannot be sent as gRPC metadata: " + *why));
  co_return opts;
}

// Client and request are taken by value so that the coroutine owns them. A reference could dangle
// once the coroutine is suspended and its caller's locals are gone.
ccp::Op<Uuid> submit(std::shared_ptr<ccp::ControlPlaneClient> client, pcc::SubmitQueryRequest request) {
  auto opts = co_await authorized(*client);
  if (!opts) co_return tl::unexpected(std::move(opts.error()));
  // Kept in a local so that the object returned by grpc() stays held while the request is awaited.
  auto grpc = client->grpc();
  auto answer = co_await grpc->submit_query(request, std::move(*opts));
  // Transport and status errors are translated to ClientError here, so that callers see one error
  // type for the token step and the request alike.
  if (!answer) co_return tl::unexpected(client_core::to_client_error(std::move(answer.error())));
  // An answer that arrived may still lack a usable id; that failure is converted by the same call
  // as the success.
  co_return client_core::to_client_result(pcc::query_id_of(answer->message));
}

ccp::Op<protos_common::QueryResult> fetch_result(std::shared_ptr<ccp::ControlPlaneClient> client, Uuid query_id) {
  auto opts = co_await authorized(*client);
  if (!opts) co_return tl::unexpected(std::move(opts.error()));
  auto grpc = client->grpc();
  const auto request = protos_common::to_query_id_request(query_id);
  auto answer = co_await grpc->get_query_result(request, std::move(*opts));
  if (!answer) co_return tl::unexpected(client_core::to_client_error(std::move(answer.error())));
  // A successful RPC is not yet a usable result, so reading it out of the message is checked as a
  // separate step.
  auto result = pcc::result_of(answer->message);
  if (!result) co_return tl::unexpected(client_core::to_client_error(std::move(result.error())));
  // The outer dereference opens the checked result and the inner one reaches the QueryResult,
  // which is returned by value because answer ends with this coroutine.
  co_return **result;
}

// All Python values are converted to C++ ones before the wait, so the coroutine works on plain
// data. The order of the steps fixes which error is seen first: compute_id, plan, settings,
// labels, then lineage_context.
PyResult<Ref> submit_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"compute_id"}, {"plan"}, {"settings"}, {"labels"}, {"lineage_context"}};
  PyObject* s[5];
  if (auto r = bind("ApiClient.submit_query", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(compute_id, extract_uuid(s[0], "compute_id"));
  auto plan = plan_bytes(s[1]);  // noted by the list reading
  if (!plan) return tl::unexpected(std::move(plan.error()));
  OZ_TRY(settings, scheduler_py::extract_settings(s[2], "settings"));
  OZ_TRY(labels, py::extract_labels(s[3], "labels"));
  OZ_TRY(lineage, scheduler_py::extract_lineage_context(s[4], "lineage_context"));

  pcc::SubmitQueryRequest request;
  request.compute_id = protos_common::to_compute_id(compute_id);
  // The settings are encoded to bytes of their own and embedded as an opaque field, not as a
  // nested message of the request.
  request.settings = protos_common::Bytes::from_string(query_settings::to_query_settings(std::move(settings)).encode_to_string());
  request.plan = protos_common::Bytes::from_string(std::move(*plan));
  protos_common::QueryMetadata metadata;
  // Labels given as None become an empty list and add nothing. value_or returns a temporary that
  // lives for the whole loop, so its strings can be moved out.
  for (auto& label : labels.value_or(std::vector<std::string>{})) metadata.labels.push_back({std::move(label)});
  // Without a lineage context the field is left unset, which differs from sending an empty one.
  if (lineage) metadata.lineage_context = query_settings::to_lineage_context(std::move(*lineage));
  request.metadata = std::move(metadata);
  // Checked before any token or connection: an oversize plan fails at once.
  const std::size_t length = request.encoded_len();
  if (length > kRequestLimit) return py::value_error("Query plan exceeds limit of 10 MiB");

  // Both calls go through the process-wide client, whatever object they are
  // made on (it is the same client).
  return finish(py::wait(on_shared_client([&](std::shared_ptr<ccp::ControlPlaneClient> client) {
    // request is captured by reference and moved from, so this lambda can serve one call only, and
    // the enclosing frame must not use request afterwards.
    return submit(std::move(client), std::move(request));
  })));
}

PyResult<Ref> get_query_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"query_id"}};
  PyObject* s[1];
  if (auto r = bind("ApiClient.get_query_result", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  OZ_TRY(held, hold(self));
  OZ_TRY(query_id, extract_uuid(s[0], "query_id"));
  // query_id is borrowed from this frame but copied into the coroutine's parameter when
  // fetch_result is called.
  auto result = py::wait(on_shared_client([&](std::shared_ptr<ccp::ControlPlaneClient> client) {
    return fetch_result(std::move(client), query_id);
  }));
  if (!result) return tl::unexpected(std::move(result.error()));
  // The Python object is built here, after the wait, and not in the coroutine, which handles C++
  // values only.
  return models::into_py(models::QueryInfo::from_query_result(std::move(*result), std::nullopt, -1));
}

// Neither method takes a workspace: submit_query is addressed by compute_id, and get_query_result
// by the query id that submit_query returned.
PyMethodDef kMethods[] = {
    OZ_FASTCALL("submit_query", submit_query,
                "submit_query($self, compute_id, plan, settings, labels, lineage_context)\n--\n\n"),
    OZ_FASTCALL("get_query_result", get_query_result, "get_query_result($self, query_id)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::MethodBlock& query_control_grpc_block() {
  // kMethods is declared above in the unnamed namespace, so the same name in the sibling sources
  // does not clash with it.
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
