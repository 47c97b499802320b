// SchedulerClient: blocking frames around the scheduler operations. The
// constructors keep the interpreter lock while they connect; every method
// releases it around its wait.
#include "scheduler_py.hpp"

#include <arpa/inet.h>

#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "http_service/span.hpp"
#include "flight_py.hpp"
#include "oz_py/args.hpp"
#include "oz_py/class.hpp"
#include "oz_py/wait.hpp"
#include "options_py.hpp"
#include "py_values.hpp"
#include "ostrel_zurud/models/enums.hpp"
#include "ostrel_zurud/models/records.hpp"
#include "query_scheduler/observatory.hpp"
#include "query_scheduler/plans.hpp"
#include "query_settings/encode.hpp"
#include "settings_py.hpp"

namespace ostrel_zurud::scheduler_py {
namespace {

namespace qsch = query_scheduler;
namespace rt = client_core::runtime;
using py::Param;

// Presents the scheduler and the observatory to Python as one class with blocking calls.
// Construction goes through build, which checks both sets of options, makes the observatory
// client, connects to the scheduler and stores the two clients in one record. A method then
// converts its arguments, takes a copy of that record through value_of, waits for one operation
// and turns the answer into a Python value. Bad arguments, failed calls and answers that cannot be
// interpreted travel the same way, as the error of a PyResult. The method table is entered in
// g_client_methods during static initialization, ahead of the type's creation.
template <class T>
tl::unexpected<py::PyErrValue> fail(PyResult<T>& r) {
  return tl::unexpected(std::move(r.error()));
}
// Spans started here share the info level and the scheduler client's log target. Callers keep the
// span in a local variable so that it lives across the wait that follows.
http_service::Span info_span(std::string name, std::vector<http_service::SpanField> fields = {}) {
  return http_service::Span::start(std::move(name), client_core::log::Level::Info, std::string(qsch::kTarget),
                                std::move(fields), {});
}
// The detour through void (*)() is the usual way to cast between function pointer types without a
// compiler warning. It also switches off type checking: the METH_ flags in the table must match
// the function's real signature, because CPython picks the call form from them.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The value stored in each Python instance. Methods move clients out of copies of it, so the
// stored record stays usable for the next call.
struct SchedulerClientValue {
  qsch::SchedulerClient client;
  qsch::ObservatoryClient observatory;
};
using ClientCell = py::Cell<SchedulerClientValue>;

py::MethodRegistry g_client_methods;
py::TypeCell g_client_type;

// Shared by both constructors; a null provider means that no access token is fetched. The order
// matters: everything that can be judged locally comes before the connection, so bad options fail
// without any network traffic to the scheduler.
PyResult<Ref> build(PyTypeObject* type, PyObject* sched_obj, PyObject* obs_obj, qsch::AccessTokenProvider provider) {
  auto scheduler = extract_client_options(sched_obj, "scheduler");
  if (!scheduler) return fail(scheduler);
  auto observatory = extract_client_options(obs_obj, "observatory");
  if (!observatory) return fail(observatory);
  // The provider is copied here, as assemble still needs it; the move into assemble below must
  // remain its last use.
  auto obs = qsch::make_observatory_client(*observatory, provider);
  if (!obs) {
    // The error has two forms: with value_error set, the message counts and becomes a ValueError.
    // Otherwise client_error must hold a value, since it is read without a check.
    if (obs.error().value_error) return py::value_error(std::move(obs.error().message));
    return tl::unexpected(py::into_py_err(std::move(*obs.error().client_error)));
  }
  // Must come before grpc_connect and assemble: the gRPC library ends the process on a header it
  // cannot carry, while this check turns the same header into a ValueError.
  if (auto bad = qsch::invalid_scheduler_header(*scheduler)) return py::value_error(std::move(*bad));
  // The lock is kept while connecting; the signal check still takes it.
  auto channel = py::wait_holding_lock(qsch::grpc_connect(*scheduler));
  if (!channel) return fail(channel);
  auto client = qsch::assemble(*scheduler, std::move(*channel), std::move(provider));
  if (!client) return tl::unexpected(py::into_py_err(std::move(client.error())));
  return py::new_instance(type, SchedulerClientValue{std::move(*client), std::move(*obs)});
}

PyResult<Ref> client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"scheduler"}, {"observatory"}};
  PyObject* s[2];
  if (auto r = py::parse_tuple_dict("SchedulerClient", kParams, args, kwargs, s); !r) return fail(r);
  // Started after the arguments are parsed, so a call with the wrong arguments opens no span.
  auto span = info_span("SchedulerClient::new");
  return build(type, s[0], s[1], qsch::default_access_token_provider());
}

// A static method receives no class, so the type is looked up here, and the result is a
// SchedulerClient whichever class the call went through.
PyResult<Ref> without_default_auth(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param kParams[] = {{"scheduler"}, {"observatory"}};
  PyObject* s[2];
  if (auto r = py::parse_fastcall("without_default_auth", kParams, args, nargs, kwnames, s); !r) return fail(r);
  auto type = scheduler_client_type();
  if (!type) return fail(type);
  auto span = info_span("SchedulerClient::without_default_auth");
  return build(*type, s[0], s[1], nullptr);
}

// The record, shared for the call: copies share the channel.
PyResult<SchedulerClientValue> value_of(PyObject* self) {
  auto* cell = reinterpret_cast<ClientCell*>(self);
  auto b = py::SharedBorrow::take(cell->flag);
  if (!b) return fail(b);
  // Returning a copy ends the borrow before the caller starts to wait. The wait lets other threads
  // run, and they can use the same client object meanwhile.
  return cell->value;
}

// Everything is converted to C++ values before the wait, because the operation runs while the
// interpreter lock is released and must not touch Python objects. The conversions follow the
// parameter order, apart from the header check of the user name, which comes last.
PyResult<Ref> do_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param kParams[] = {{"plan"},
                                  {"settings"},
                                  {"username", false},
                                  {"labels", false},
                                  {"execution_id", false},
                                  {"lineage_context", false}};
  PyObject* s[6];
  if (auto r = py::parse_fastcall("do_query", kParams, args, nargs, kwnames, s); !r) return fail(r);
  auto client = value_of(self);
  if (!client) return fail(client);
  auto plan = extract_bytes(s[0], "plan");
  if (!plan) return fail(plan);
  auto settings = extract_settings(s[1], "settings");
  if (!settings) return fail(settings);
  auto username = py::extract_optional_str(s[2], "username");
  if (!username) return fail(username);
  auto labels = py::extract_labels(s[3], "labels");
  if (!labels) return fail(labels);
  auto execution_id = py::extract_optional_str(s[4], "execution_id");
  if (!execution_id) return fail(execution_id);
  auto lineage = extract_lineage_context(s[5], "lineage_context");
  if (!lineage) return fail(lineage);

  // The gRPC library aborts the process on a header it cannot send: the
  // name is checked before anything is built.
  auto user = qsch::username_header(std::move(*username));
  // An unusable name becomes a ValueError here and nothing is sent. A missing name is no error; it
  // gives an empty optional, which submit_query takes as no header.
  if (!user) return py::value_error(user.error());
  qsch::Submission sub;
  sub.settings = query_settings::to_query_settings(*settings);
  sub.plan = protos_common::Bytes::from_string(std::move(*plan));
  std::optional<protos_common::LineageContext> lc;
  // lineage has two layers: the outer one is the conversion's outcome, checked above, and the
  // inner one says whether the caller gave a context at all.
  if (*lineage) lc = query_settings::to_lineage_context(std::move(**lineage));
  // Missing labels are encoded like an empty list, so the two cannot be told apart afterwards; a
  // missing execution_id or lineage context is passed on as absent.
  sub.metadata = query_settings::encode_query_metadata(labels->value_or(std::vector<std::string>{}), *execution_id, lc);
  auto id = py::wait(qsch::submit_query(std::move(client->client), std::move(sub), std::move(*user)));
  if (!id) return fail(id);
  return uuid_to_py(*id);
}

using UnitOp = asio::awaitable<client_core::Unit> (*)(qsch::SchedulerClient, contract_utils::Uuid);
// The operation is a template argument, so one body serves both calls; fname is the Python name
// that the argument parser uses. Despite the name, the call waits until the operation has ended.
template <UnitOp Op>
PyResult<Ref> fire_and_forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              const char* fname) {
  static const Param kParams[] = {{"query_id"}};
  PyObject* s[1];
  if (auto r = py::parse_fastcall(fname, kParams, args, nargs, kwnames, s); !r) return fail(r);
  auto client = value_of(self);
  if (!client) return fail(client);
  auto id = extract_uuid(s[0], "query_id");
  if (!id) return fail(id);
  auto done = py::wait(Op(std::move(client->client), *id));
  // Unit carries no outcome of the remote call, so an error here comes from the wait itself. If
  // the scheduler refuses the request, Python still gets None.
  if (!done) return fail(done);
  return py::none();
}

PyResult<Ref> cancel_direct_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fire_and_forget<&qsch::cancel_query>(self, args, nargs, kwnames, "cancel_direct_query");
}
PyResult<Ref> delete_direct_query_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fire_and_forget<&qsch::delete_query_result>(self, args, nargs, kwnames, "delete_direct_query_result");
}

// The scheduler's status numbers as the members callers compare against.
PyResult<Ref> status_member(std::int32_t code) {
  using S = api_models::QueryStatusCodeModel;
  // Indexed by the status number itself: 3 gives Success and 6 gives InProgress, the same member
  // as 2. The entry at 0 fills the place of a number that the check below refuses.
  static constexpr S kByCode[] = {S::Queued, S::Scheduled, S::InProgress, S::Success, S::Failed, S::Canceled,
                                  S::InProgress};
  // Guards the array access as well as the meaning: 0 and numbers above 6 or below 1 raise a
  // RuntimeError instead of reading past the table.
  if (code < 1 || code > 6) return py::runtime_error("Server returned unknown query status code");
  return models::enum_class<S>().object(kByCode[code]);
}

// Argument handling for methods whose sole parameter is query_id; fname must be the Python method
// name, as it is handed to the parser.
PyResult<contract_utils::Uuid> one_query_id(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  static const Param kParams[] = {{"query_id"}};
  PyObject* s[1];
  if (auto r = py::parse_fastcall(fname, kParams, args, nargs, kwnames, s); !r) return fail(r);
  return extract_uuid(s[0], "query_id");
}

PyResult<Ref> get_direct_query_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto id = one_query_id("get_direct_query_status", args, nargs, kwnames);
  if (!id) return fail(id);
  auto client = value_of(self);
  if (!client) return fail(client);
  // The client is moved out of the local copy, which must not be used after this line; the one in
  // the Python object is unaffected.
  auto code = py::wait(qsch::get_query_status(std::move(client->client), *id));
  if (!code) return fail(code);
  return status_member(*code);
}

PyResult<Ref> get_direct_query_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param kParams[] = {{"query_id"}, {"timeout_ms"}};
  PyObject* s[2];
  if (auto r = py::parse_fastcall("get_direct_query_result", kParams, args, nargs, kwnames, s); !r) return fail(r);
  auto client = value_of(self);
  if (!client) return fail(client);
  auto id = extract_uuid(s[0], "query_id");
  if (!id) return fail(id);
  // The limit is tested right after the conversion, before a span or a call starts. An hour has
  // 3,600,000 ms, so 99,999,999 hours make 359,999,996,400,000 ms: that value is accepted and one
  // millisecond more is a ValueError.
  auto timeout = extract_u64(s[1], "timeout_ms");
  if (!timeout) return fail(timeout);
  // The gRPC deadline header holds at most eight digits of hours.
  if (*timeout > qsch::kMaxResultTimeoutMs)
    return tl::unexpected(py::with_note(
        py::PyErrValue::lazy(py::PyErrValue::Lazy::ValueError,
                             "timeout_ms is too long: at most " + std::to_string(qsch::kMaxResultTimeoutMs)),
        "timeout_ms"));
  auto span = info_span("await_query_result", {{"query_id", id->to_string()}, {"timeout_ms", std::to_string(*timeout)}});
  auto answer = py::wait(qsch::await_query_result(std::move(client->client), *id, *timeout));
  if (!answer) return fail(answer);
  // The answer has two layers: the outer one holds a failed call, handled above, and the inner one
  // is empty when the deadline passed. The latter becomes Python's TimeoutError, set in the
  // interpreter first and then taken over by fetched as a PyResult error.
  if (!*answer) {
    PyErr_SetString(PyExc_TimeoutError, "timed out waiting for the query result");
    return py::fetched();
  }
  auto& r = **answer;
  // Tested before the parts are moved into the Python record. A number outside 1 to 6 fails the
  // whole call, even though the result itself has arrived.
  if (r.query_status < 1 || r.query_status > 6) return py::runtime_error("Server returned unknown query status code");
  return models::into_py(
      models::QueryInfo::from_query_result(std::move(*r.query_result), std::move(r.compute_info), r.query_status));
}

PyResult<Ref> get_direct_query_plan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param kParams[] = {{"query_id"}, {"phys", false}, {"ir", false}};
  PyObject* s[3];
  if (auto r = py::parse_fastcall("get_direct_query_plan", kParams, args, nargs, kwnames, s); !r) return fail(r);
  auto client = value_of(self);
  if (!client) return fail(client);
  auto id = extract_uuid(s[0], "query_id");
  if (!id) return fail(id);
  std::optional<protos_client_compute::PlanFormat> phys;
  // Leaving phys out and passing None both mean that no physical plan is wanted.
  if (s[1] && s[1] != Py_None) {
    auto f = models::extract_enum<protos_client_compute::PlanFormat>(s[1], "phys");
    if (!f) return fail(f);
    phys = *f;
  }
  bool ir = false;
  // Only an argument left out gives the default; None is passed on to extract_bool, unlike for
  // phys.
  if (s[2]) {
    auto b = extract_bool(s[2], "ir");
    if (!b) return fail(b);
    ir = *b;
  }
  auto span = info_span("get_query_plans", {{"phys", protos_client_compute::fmt_debug(phys)},
                                             {"ir", ir ? "true" : "false"},
                                             {"query_id", id->to_string()}});
  // The request says merely whether a physical plan is wanted. The format the caller chose stays
  // here and is applied by render_plans: with phys set to Dot, the scheduler is asked with true
  // and Dot is used for the rendering.
  auto response = py::wait(qsch::get_query_plans(std::move(client->client), *id, ir, phys.has_value()));
  if (!response) return fail(response);
  // Read and rendered with the lock held, as the frame's callers expect.
  auto plans = qsch::render_plans(std::move(*response), phys);
  // A plan that arrived but cannot be rendered is a RuntimeError with the text from render_plans;
  // a failed call has already returned through response.
  if (!plans) return py::runtime_error(std::move(plans.error()));
  return models::into_py(models::QueryPlans{plans->format, std::move(plans->ir_plan), std::move(plans->phys_plan)});
}

PyResult<Ref> get_compute_versions(PyObject* self) {
  auto client = value_of(self);
  if (!client) return fail(client);
  auto response = py::wait(qsch::get_compute_versions(std::move(client->client)));
  if (!response) return fail(response);
  auto versions = protos_client_compute::versions_of(*response);
  // An answer that arrived can still lack usable versions. That error is first made a ClientError,
  // so that it is turned into a Python exception by the same conversion as other client errors.
  if (!versions) return tl::unexpected(py::into_py_err(client_core::to_client_error(std::move(versions.error()))));
  return models::into_py(**versions);
}

// Keeps an absent time absent, so Python sees None rather than an empty text. The qualified call
// inside picks the function for a plain time, not this overload.
std::optional<std::string> utc_text(const std::optional<json_reader::DateTime>& t) {
  if (!t) return std::nullopt;
  return qsch::utc_text(*t);
}

// Takes the model by value so that its texts and errors can be moved into the result. Enum values
// become text here and times become UTC text, so the Python record needs none of the model's
// types.
models::QueryDetail detail_value(api_models::observatory::QueryDetailModel m) {
  models::QueryDetail d;
  d.id = m.id.to_string();
  d.user_name = std::move(m.user.name);
  d.status = std::string(api_models::as_str(m.status));
  d.request_time = qsch::utc_text(m.request_time);
  d.start_time = utc_text(m.start_time);
  d.end_time = utc_text(m.end_time);
  const auto& t = m.query_plan_timing;
  // Filled by position, and the six values have the same type: swapping two of them would still
  // compile and silently exchange the times. The order must follow the fields of the target
  // struct.
  d.query_plan_timing = {utc_text(t.plan_start_time),       utc_text(t.parse_start_time),
                         utc_text(t.optimize_start_time),   utc_text(t.distribute_start_time),
                         utc_text(t.distribute_end_time),   utc_text(t.plan_end_time)};
  d.total_num_stages = m.total_num_stages;
  d.failed_stage = m.failed_stage;
  d.in_progress_stages.assign(m.in_progress_stages.begin(), m.in_progress_stages.end());  // a set: ascending
  d.finished_stages.assign(m.finished_stages.begin(), m.finished_stages.end());
  d.total_bytes_shuffled = m.total_bytes_shuffled;
  d.total_node_time_ns = m.total_node_time_ns;
  d.percentage_time_shuffling = m.percentage_time_shuffling;
  d.total_num_files = m.total_num_files;
  d.original_num_files = m.original_num_files;
  d.total_rows_read = m.total_rows_read;
  d.errors = std::move(m.errors);
  d.engine = std::string(api_models::observatory::as_str(m.engine));
  d.query_type = std::string(api_models::as_str(m.query_type));
  d.output_location = std::move(m.output_location);
  d.output_files = m.output_files;
  d.output_rows = m.output_rows;
  return d;
}

PyResult<Ref> get_query_details(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto id = one_query_id("get_query_details", args, nargs, kwnames);
  if (!id) return fail(id);
  auto client = value_of(self);
  if (!client) return fail(client);
  // The one method here that uses the observatory client; the request goes over HTTP and not over
  // the scheduler's channel.
  auto detail = py::wait(qsch::get_query_details(std::move(client->observatory), *id));
  if (!detail) return fail(detail);
  // The outer layer, checked above, is the outcome of the wait; this inner one is the outcome of
  // the request, whose error is a plain text and is raised as a RuntimeError.
  if (!*detail) return py::runtime_error(std::move(detail->error()));
  return models::into_py(detail_value(std::move(**detail)));
}

// name serves as the C++ function, the Python method name and the start of the signature text, so
// the three cannot drift apart. sig must be a string literal, as it is joined to its neighbours at
// compile time, and its defaults must be kept in step with the function's Param table by hand.
#define OZ_METHOD(name, sig) \
  {#name, as_cfunction(py::fastcall<&name>), METH_FASTCALL | METH_KEYWORDS, #name sig "\n--\n\n"}

// CPython reads up to the null entry, so new methods go before it. get_compute_versions is written
// out because it takes no arguments and needs METH_NOARGS, which the macro does not give.
PyMethodDef kClientMethods[] = {
    {"without_default_auth", as_cfunction(py::fastcall<&without_default_auth>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "without_default_auth(scheduler, observatory)\n--\n\n"
     "Never contacts the control plane for an access token, so the client sends only the headers\n"
     "`ClientOptions::extra_headers` carries. Use this against a cluster that authenticates\n"
     "requests some other way; requests still reach it with whatever credentials those headers\n"
     "hold."},
    OZ_METHOD(do_query, "($self, plan, settings, username=None, labels=None, execution_id=None, lineage_context=None)"),
    OZ_METHOD(get_direct_query_status, "($self, query_id)"),
    OZ_METHOD(get_direct_query_result, "($self, query_id, timeout_ms)"),
    OZ_METHOD(get_direct_query_plan, "($self, query_id, phys=None, ir=False)"),
    OZ_METHOD(cancel_direct_query, "($self, query_id)"),
    OZ_METHOD(delete_direct_query_result, "($self, query_id)"),
    OZ_METHOD(get_query_details, "($self, query_id)"),
    {"get_compute_versions", py::noargs<&get_compute_versions>, METH_NOARGS, "get_compute_versions($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
#undef OZ_METHOD

PyType_Slot kClientSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&client_new>)}, {0, nullptr}};
py::MethodBlock g_client_block{kClientMethods, kClientSlots};
// Runs during static initialization. g_client_methods is defined further up in the same source
// file and is therefore initialized before this line uses it.
const bool g_client_registered = (py::push_method_block(g_client_methods, &g_client_block), true);
// The size and the deallocator both have to match SchedulerClientValue, the type that build passes
// to new_instance.
const py::ClassSpec kClientSpec{"SchedulerClient", "SchedulerClient(scheduler, observatory)\n--\n\n", sizeof(ClientCell),
                                &py::dealloc<SchedulerClientValue>, &g_client_methods};

}  // namespace

py::MethodRegistry& scheduler_client_methods() { return g_client_methods; }

// Fails while the object is exclusively borrowed. The client is moved out of a local copy, so the
// caller owns its own handle and the Python object keeps working.
PyResult<qsch::SchedulerClient> scheduler_record(PyObject* self) {
  auto v = value_of(self);
  if (!v) return fail(v);
  return std::move(v->client);
}

PyResult<PyTypeObject*> scheduler_client_type() {
  (void)g_client_registered;
  return py::type_object(g_client_type, kClientSpec);
}

// The array is static because the returned span merely points at it. Rows hold functions rather
// than types, since fetching a type can fail and that must be reported to whoever asks for it. The
// rows are in alphabetical order.
std::span<const models::ClassEntry> classes() {
  static const models::ClassEntry kClasses[] = {
      {"ClientOptions", &client_options_type, nullptr},
      {"FlightResult", &flight_py::flight_result_type, nullptr},
      {"PyLineageContext", &py_lineage_context_type, nullptr},
      {"PyNumWorkers", &py_num_workers_type, nullptr},
      {"PyQuerySettings", &py_query_settings_type, nullptr},
      {"PyShuffleOpts", &py_shuffle_opts_type, nullptr},
      {"SchedulerClient", &scheduler_client_type, nullptr},
      {"TLSOptions", &tls_options_type, nullptr},
  };
  return kClasses;
}

}  // namespace ostrel_zurud::scheduler_py
