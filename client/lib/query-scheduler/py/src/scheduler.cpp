// SchedulerClient: blocking frames around the scheduler operations. The
// constructors' connect and every method release the interpreter lock
// around their wait: a connect retries for up to a minute against a
// scheduler that is starting or never answers, and other Python threads
// (a heartbeat, a progress bar, the interpreter's exit) go on meanwhile.
#include "ostrel_zurud/query_scheduler_py/scheduler.hpp"

#include <arpa/inet.h>

#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "http_service/span.hpp"
#include "ostrel_zurud/models/convert.hpp"
#include "ostrel_zurud/models/enums.hpp"
#include "ostrel_zurud/models/records.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "ostrel_zurud/py/wait.hpp"
#include "ostrel_zurud/query_scheduler/observatory.hpp"
#include "ostrel_zurud/query_scheduler/plans.hpp"
#include "ostrel_zurud/query_scheduler_py/options.hpp"
#include "ostrel_zurud/query_settings/encode.hpp"
#include "ostrel_zurud/query_settings_py/settings.hpp"

namespace ostrel_zurud::query_scheduler_py {
namespace {

namespace qsch = query_scheduler;
using contract_utils::Uuid;
using py::PyResult;
using py::Ref;

// Callers keep the returned span in a local, so it lives until their method returns and spans the
// wait.
http_service::Span info_span(std::string name, std::vector<http_service::SpanField> fields = {}) {
  return http_service::Span::start(std::move(name), client_core::log::Level::Info, std::string(qsch::kTarget),
                                std::move(fields), {});
}

// Two clients made together in build. Only get_query_details uses observatory; the other methods
// go through client and its gRPC channel.
struct SchedulerClientValue {
  qsch::SchedulerClient client;
  qsch::ObservatoryClient observatory;
};
// The record, shared for the call: copies share the channel.
using Client = py::Shared<SchedulerClientValue>;

// process life: none, the class's method blocks and type, made once under the interpreter lock
py::MethodRegistry g_client_methods;
py::TypeCell g_client_type;

// Shared by both ways of making a client; they differ only in the provider. The steps that need no
// connection come first, so unusable observatory options or headers fail at once and not after a
// connect that may retry for up to a minute.
PyResult<Ref> build(PyTypeObject* type, const qsch::ClientOptionsValue& scheduler,
                    const qsch::ClientOptionsValue& observatory, qsch::AccessTokenProvider provider) {
  // The provider is passed without a move, since assemble needs it again below.
  auto obs = OZ_TRY_MAP(qsch::make_observatory_client(observatory, provider), py::into_py_err);
  // Has to stay ahead of the connect: the gRPC library aborts the process on a header it cannot
  // send, so a bad one must become a ValueError here.
  if (auto bad = qsch::invalid_scheduler_header(scheduler)) return py::value_error(std::move(*bad));
  auto channel = OZ_TRY(py::wait(qsch::grpc_connect(scheduler)));
  // The last use of channel and provider, so both are moved in.
  auto client = OZ_TRY_MAP(qsch::assemble(scheduler, std::move(channel), std::move(provider)), py::into_py_err);
  return py::new_instance(type, SchedulerClientValue{std::move(client), std::move(obs)});
}

// The options arrive as values already copied out of the Python objects. Another thread may change
// those objects while the connect waits with the lock released, and this connect does not see it.
PyResult<Ref> client_new(PyTypeObject* type, qsch::ClientOptionsValue scheduler, qsch::ClientOptionsValue observatory) {
  auto span = info_span("SchedulerClient::new");
  return build(type, scheduler, observatory, qsch::default_access_token_provider());
}

// A static method is given no class, so the type is looked up here; called through a subclass, it
// still returns a plain SchedulerClient. The null provider is what leaves out the access token,
// for the scheduler and the observatory alike.
PyResult<Ref> without_default_auth(qsch::ClientOptionsValue scheduler, qsch::ClientOptionsValue observatory) {
  PyTypeObject* type = OZ_TRY(scheduler_client_type());
  auto span = info_span("SchedulerClient::without_default_auth");
  return build(type, scheduler, observatory, nullptr);
}

// Turns the Python arguments into one Submission while the lock is held, then waits for the
// scheduler to take it. The id it returns is what the status, result, plan, cancel and delete
// methods expect.
PyResult<Ref> do_query(Client self, py::ByteString plan, query_settings::QuerySettingsValue settings,
                       std::optional<std::string> username, std::optional<std::vector<std::string>> labels,
                       std::optional<std::string> execution_id,
                       std::optional<query_settings::LineageContextValue> lineage) {
  // The gRPC library aborts the process on a header it cannot send: the
  // name is checked before anything is built.
  auto user = qsch::username_header(std::move(username));
  if (!user) return py::value_error(user.error());
  qsch::Submission sub;
  sub.settings = query_settings::to_query_settings(settings);
  // The plan bytes are handed on as they came; nothing here parses them.
  sub.plan = protos_common::Bytes::from_string(std::move(plan.bytes));
  std::optional<protos_common::LineageContext> lc;
  if (lineage) lc = query_settings::to_lineage_context(std::move(*lineage));
  // Omitted labels and an empty list are encoded alike, whereas a missing execution id or lineage
  // stays an empty optional for the encoder to see.
  sub.metadata = query_settings::encode_query_metadata(labels.value_or(std::vector<std::string>{}), execution_id, lc);
  const Uuid id = OZ_TRY(py::wait(qsch::submit_query(self->client, std::move(sub), std::move(*user))));
  return models::to_value(id);
}

// The operation is a template argument, so one frame serves cancel and delete. Another operation
// that takes a client and an id and answers with Unit needs only a new row in kClientRows. The
// Unit is dropped and Python gets None; a failure leaves through OZ_TRY.
template <asio::awaitable<client_core::Unit> (*Op)(qsch::SchedulerClient, Uuid)>
PyResult<Ref> on_query(Client self, Uuid id) {
  OZ_TRY(py::wait(Op(self->client, id)));
  return py::none();
}

// Both answers refuse a status number without a meaning alike.
const char kUnknownStatus[] = "Server returned unknown query status code";

PyResult<Ref> get_direct_query_status(Client self, Uuid id) {
  const protos_common::QueryStatus code = OZ_TRY(py::wait(qsch::get_query_status(self->client, id)));
  // status_of gives nothing for a number it does not know, and that ends in a RuntimeError, never
  // in None or a guessed status.
  const auto status = models::status_of(code);
  if (!status) return py::runtime_error(kUnknownStatus);
  return models::to_value(*status);
}

PyResult<Ref> get_direct_query_result(Client self, Uuid id, std::uint64_t timeout) {
  // The gRPC deadline header holds at most eight digits of hours.
  if (timeout > qsch::kMaxResultTimeoutMs)
    return tl::unexpected(py::with_note(
        py::PyErrValue::lazy(py::PyErrValue::Class::ValueError,
                             "timeout_ms is too long: at most " + std::to_string(qsch::kMaxResultTimeoutMs)),
        "timeout_ms"));
  // Started after the limit check, so a refused timeout leaves no span.
  auto span = info_span("await_query_result", {{"query_id", id.to_string()}, {"timeout_ms", std::to_string(timeout)}});
  // Two outcomes are kept apart: a failed call leaves through OZ_TRY, while an empty answer means
  // the time ran out before a result was there.
  auto answer = OZ_TRY(py::wait(qsch::await_query_result(self->client, id, timeout)));
  if (!answer) {
    // Sets the Python error directly, and fetched then picks it up so that it travels as this
    // function's error result.
    PyErr_SetString(PyExc_TimeoutError, "timed out waiting for the query result");
    return py::fetched();
  }
  auto& r = *answer;
  // Checked before the record is built, so a result with an unknown status is refused whole. The
  // conversion below moves the other fields out of r.
  if (!models::status_of(r.query_status)) return py::runtime_error(kUnknownStatus);
  return models::into_py(
      models::QueryInfo::from_query_result(std::move(r.query_result), std::move(r.compute_info), r.query_status));
}

PyResult<Ref> get_direct_query_plan(Client self, Uuid id, std::optional<protos_client_compute::PlanFormat> phys,
                                    py::OrDefault<bool> ir_given) {
  const bool ir = ir_given.value_or(false);
  auto span = info_span("get_query_plans", {{"phys", protos_client_compute::fmt_debug(phys)},
                                             {"ir", ir ? "true" : "false"},
                                             {"query_id", id.to_string()}});
  // The request says only whether a physical plan is wanted; the format in phys is applied here
  // afterwards by render_plans. With ir=True and no phys, the flags sent are true and false.
  auto response = OZ_TRY(py::wait(qsch::get_query_plans(self->client, id, ir, phys.has_value())));
  // Read and rendered with the lock held, as the frame's callers expect.
  auto plans = qsch::render_plans(std::move(response), phys);
  if (!plans) return py::runtime_error(std::move(plans.error()));
  return models::into_py(models::QueryPlans{plans->format, std::move(plans->ir_plan), std::move(plans->phys_plan)});
}

PyResult<Ref> get_compute_versions(Client self) {
  auto response = OZ_TRY(py::wait(qsch::get_compute_versions(self->client)));
  auto versions = protos_client_compute::versions_of(response);
  // An answer that cannot be read is first made a client error, so it is raised through the same
  // conversion as other client failures.
  if (!versions) return tl::unexpected(py::into_py_err(client_core::to_client_error(std::move(versions.error()))));
  return models::into_py(**versions);
}

// A failed lookup is a RuntimeError with the failure in one line, not the
// failure's own exception.
asio::awaitable<tl::expected<api_models::observatory::QueryDetailModel, std::string>> details_or_failure(
    qsch::ObservatoryClient client, Uuid id) {
  // The client and the id are taken by value, so the coroutine frame owns them while it is
  // suspended.
  auto op = qsch::get_query_details(std::move(client), id);  // see try.hpp: GCC 12 and co_await
  OZ_CO_TRY_MAP(detail, co_await std::move(op), qsch::query_details_failure);
  co_return std::move(*detail);
}

PyResult<Ref> get_query_details(Client self, Uuid id) {
  // There are two layers of failure: OZ_TRY passes on an error of the wait itself, and a failed
  // lookup comes back inside detail as a string for the RuntimeError below.
  auto detail = OZ_TRY(py::wait(details_or_failure(self->observatory, id)));
  if (!detail) return py::runtime_error(std::move(detail.error()));
  return models::into_py(std::move(*detail));
}

// The names in each row stand for the C++ parameters after self, in order, so a parameter that is
// added or moved must change in both places. The Python name may differ, as with lineage_context
// for lineage.
const py::Row kClientRows[] = {
    py::constructor<&client_new>({"scheduler", "observatory"}),
    py::static_method<&without_default_auth>(
        "without_default_auth", {"scheduler", "observatory"},
        py::doc("Never contacts the control plane for an access token, so the client sends only the headers\n"
                "`ClientOptions::extra_headers` carries. Use this against a cluster that authenticates\n"
                "requests some other way; requests still reach it with whatever credentials those headers\n"
                "hold.")),
    py::method<&do_query>("do_query", {"plan", "settings", py::opt("username"), py::opt("labels"),
                                       py::opt("execution_id"), py::opt("lineage_context")}),
    py::method<&get_direct_query_status>("get_direct_query_status", {"query_id"}),
    py::method<&get_direct_query_result>("get_direct_query_result", {"query_id", "timeout_ms"}),
    py::method<&get_direct_query_plan>("get_direct_query_plan", {"query_id", py::opt("phys"), py::opt("ir", "False")}),
    py::method<&on_query<&qsch::cancel_query>>("cancel_direct_query", {"query_id"}),
    py::method<&on_query<&qsch::delete_query_result>>("delete_direct_query_result", {"query_id"}),
    py::method<&get_query_details>("get_query_details", {"query_id"}),
    py::method<&get_compute_versions>("get_compute_versions"),
};
const py::ClassSpec kClientSpec{"SchedulerClient", nullptr, sizeof(py::Cell<SchedulerClientValue>),
                                &py::dealloc<SchedulerClientValue>, &g_client_methods, nullptr, kClientRows};

}  // namespace

// Hands out the same registry that kClientSpec points to, not a copy; the variable itself cannot
// be named outside this file.
py::MethodRegistry& scheduler_client_methods() { return g_client_methods; }

// Lets other C++ code use the connection of a Python client. The copy returned shares the channel,
// so no second connect takes place, and the observatory client is left out.
PyResult<qsch::SchedulerClient> scheduler_record(PyObject* self) {
  auto client = OZ_TRY(Client::take(self));
  return client->client;
}

PyResult<PyTypeObject*> scheduler_client_type() { return py::type_object(g_client_type, kClientSpec); }

std::span<const py::ClassEntry> classes() {
  // Static, because the returned span only points at the array. The entries hold functions and not
  // types, so listing the classes creates none of them.
  static constexpr py::ClassEntry kClasses[] = {
      {"ClientOptions", &client_options_type, nullptr},
      {"SchedulerClient", &scheduler_client_type, nullptr},
      {"TLSOptions", &tls_options_type, nullptr},
  };
  return kClasses;
}

}  // namespace ostrel_zurud::query_scheduler_py
