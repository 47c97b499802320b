// _ostrel_zurud_probe: a test-only extension (never installed) that exposes the
// blocking bridge, the panic path, borrows, the argument extractors, the
// error conversion and the command line's name folding, so that the module's
// own names stay exactly its own.

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/context/names.hpp"
#include "client_core/error.hpp"
#include "client_core/runtime.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_zurud/flight/flight.hpp"
#include "ostrel_zurud/flight_py/flight.hpp"
#include "ostrel_zurud/py/args.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "ostrel_zurud/py/wait.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"
#include "ostrel_zurud/query_scheduler_py/options.hpp"

namespace {

using namespace ostrel_zurud;
using client_core::ClientError;
using py::PyResult;
using py::Ref;

// Both counts belong to the whole process, and sleep_work adds to them from whatever thread its
// coroutine runs on, so they are atomic. Nothing sets them back to zero: a test has to compare a
// reading of probe_counters before its call with one after it.
std::atomic<long> g_cancelled{0};
std::atomic<long> g_completed{0};

// A work that sleeps on a runtime timer; counts how it ended.
asio::awaitable<bool> sleep_work(std::chrono::milliseconds d) {
  // The timer sits on the coroutine's own executor, so its expiry resumes the work there.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  // redirect_error turns a failed wait into a value in ec. With plain use_awaitable a cancelled
  // wait would throw out of the co_await, and the count of cancelled works below would be skipped.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled timer wait resumes with an error and lands here. A coroutine that is destroyed
  // while suspended never resumes, so it moves neither count.
  if (ec) {
    g_cancelled.fetch_add(1);
    co_return false;
  }
  g_completed.fetch_add(1);
  co_return true;
}

PyResult<Ref> bool_or_interrupt(PyResult<bool> r) {
  return py::to_py(OZ_TRY(std::move(r)));
}

// The product is taken before the cast, so fractions of a second survive: 0.25 gives 250 ms. The
// cast drops what is left below a millisecond, so 0.0004 gives 0 ms.
std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

// Seconds, for the probe's waits.
template <>
struct ostrel_zurud::py::Arg<double> {
  // PyFloat_AsDouble returns -1.0 both for the number -1.0 and for a failure, so only a pending
  // Python error tells them apart. An int is accepted as well as a float.
  static PyResult<double> from(PyObject* o) {
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return fetched();
    return d;
  }
};

namespace {

// sleep(seconds, hold_gil=False) -> True when the work completed.
PyResult<Ref> probe_sleep(double seconds, py::OrDefault<bool> hold) {
  // Both branches run the same work and convert its result alike; only the kind of wait differs,
  // so a difference between the two calls comes from the wait.
  if (hold.value_or(false)) return bool_or_interrupt(py::wait_holding_lock(sleep_work(to_ms(seconds))));
  return bool_or_interrupt(py::wait(sleep_work(to_ms(seconds))));
}

PyResult<Ref> probe_counters() {
  // Completed comes first, cancelled second. The two loads are separate, so a work that ends
  // between them can show in one number of the pair and not in the other.
  PyObject* t = Py_BuildValue("(ll)", g_completed.load(), g_cancelled.load());
  if (!t) return py::fetched();
  return Ref::steal(t);
}

// Calls block_on on a worker thread of the runtime; gives the refusal text.
PyResult<Ref> probe_block_on_runtime_thread() {
  // The promise lives in this frame and the posted handler holds it by reference, so this function
  // must not return before the handler has set it.
  std::promise<std::string> done;
  auto fut = done.get_future();
  py::without_lock([&] {
    asio::post(client_core::runtime::runtime().io(), [&done] {
      try {
        (void)client_core::runtime::block_on(sleep_work(std::chrono::milliseconds(1)));
        // Reached only when block_on came back normally; the caller then sees this text in place
        // of a refusal.
        done.set_value("not refused");
      } catch (const client_core::Panic& p) {
        // The text is copied into the promise, because the panic object ends with this handler and
        // the reader is on another thread.
        done.set_value(p.what());
      }
    });
    // The wait stands inside without_lock, so other Python threads can go on while the handler
    // runs.
    fut.wait();
  });
  // This stands after without_lock because making a Python object needs the lock again.
  return py::to_py(fut.get());
}

// panic(text=None): a panic with that text, or one whose payload is not text.
PyResult<Ref> probe_panic(std::optional<std::string> text) {
  // An int carries no text, which makes this the payload that is not a string. Both paths of this
  // function leave by a C++ exception and never by a PyResult.
  if (!text) throw 42;
  throw client_core::Panic(*text);
}

// client_error(kind, ...): raises the conversion of one ClientError.
PyResult<Ref> probe_client_error(std::string kind, PyObject* status, PyObject* body, PyObject* code, PyObject* message,
                                 PyObject* details, PyObject* cause, PyObject* url, PyObject* exc) {
  // The indexes that str_of and int_of take are the positions in this array: 1 is status, 3 is
  // code, 8 is exc. Slot 0 stays null because kind is already a string. A new parameter put in the
  // middle shifts every number used below.
  PyObject* s[] = {nullptr, status, body, code, message, details, cause, url, exc};
  // An absent argument and None both give nullopt, so each use below chooses between a fallback
  // and leaving the field unset.
  auto str_of = [&](int i) -> std::optional<std::string> {
    if (!s[i] || s[i] == Py_None) return std::nullopt;
    // Bytes are copied by length, so zero bytes and invalid UTF-8 reach the error unchanged:
    // b"a\0b" arrives as three characters.
    if (PyBytes_Check(s[i])) return std::string(PyBytes_AsString(s[i]), static_cast<std::size_t>(PyBytes_Size(s[i])));
    auto v = py::str_utf8(s[i]);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  auto int_of = [&](int i) -> long { return s[i] ? PyLong_AsLong(s[i]) : 0; };
  std::optional<ClientError> e;
  const std::string* k = &kind;
  if (*k == "status") {
    // The status is narrowed to 16 bits: 404 stays 404, while 70000 would arrive as 4464.
    e = ClientError::status(static_cast<std::uint16_t>(int_of(1)), str_of(7).value_or("https://api.localhost/"),
                            str_of(2).value_or(""));
  } else if (*k == "http") {
    client_core::error::HttpClientError h;
    h.kind = client_core::error::HttpClientError::Kind::Request;
    // The url and the cause stay optional here, so a test can convert the error with and without
    // each of them.
    h.url = str_of(7);
    h.cause = str_of(6);
    e = ClientError::http_transport(std::move(h));
  } else if (*k == "middleware") {
    e = ClientError::middleware({client_core::error::GeneralError{str_of(4).value_or(""), {}}});
  } else if (*k == "grpc") {
    client_core::error::GrpcStatus st;
    st.code = static_cast<int>(int_of(3));
    st.message = str_of(4).value_or("");
    st.details = str_of(5).value_or("");
    // Unlike message and details, which fall back to an empty string, an absent cause stays unset.
    st.cause = str_of(6);
    e = ClientError::grpc_status(std::move(st));
  } else if (*k == "grpc_transport") {
    e = ClientError::grpc_transport({client_core::error::GrpcTransportError::Kind::Transport, str_of(6)});
  } else if (*k == "auth_load") {
    e = ClientError::auth_load(str_of(4).value_or(""));
  } else if (*k == "misspecified") {
    e = ClientError::compute_cluster_misspecified(str_of(4).value_or(""));
  } else if (*k == "uuid") {
    e = ClientError::uuid_parsing({str_of(4).value_or("")});
  } else if (*k == "other") {
    e = ClientError::other(str_of(4).value_or(""));
  } else if (*k == "pyerr") {
    PyObject* exc = s[8];
    // PyErr_Restore takes over one reference each to the type, the value and the traceback. The
    // first two are only borrowed here and need their own; PyException_GetTraceback already
    // returns a new one, or null for none.
    Py_INCREF(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    Py_INCREF(exc);
    PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
    e = ClientError::py_err(py::PyErrValue::fetch().into_handle());
  } else {
    // Returning here keeps the rule that e holds a value when the last line dereferences it.
    return py::value_error("unknown kind " + kind);
  }
  // There is no success value: a known kind ends as a raised exception.
  return tl::unexpected(py::into_py_err(std::move(*e)));
}

// extract(kind, value): runs one extractor; gives a plain Python value.
PyResult<Ref> probe_extract(std::string kind, PyObject* v) {
  if (kind == "uri") {
    auto r = OZ_TRY(py::extract<query_scheduler_py::ServiceUri>(v, "uri"));
    return py::to_py(r.uri.to_string());
  }
  if (kind == "domain_name") {
    auto r = OZ_TRY(py::extract<std::optional<query_scheduler_py::DomainName>>(v, "domain_name"));
    // to_py gives a PyResult and none() a plain Ref, so one arm is wrapped to give the conditional
    // a single type.
    return r ? py::to_py(r->host) : PyResult<Ref>(py::none());
  }
  if (kind == "extra_headers") {
    auto r = OZ_TRY(py::extract<std::optional<query_scheduler_py::ExtraHeaders>>(v, "extra_headers"));
    if (!r) return py::none();
    Ref dict = Ref::steal(PyDict_New());
    for (const auto& [k, val] : r->map) {
      // Values go out as bytes with their length, since a header value need not be UTF-8. The dict
      // takes its own reference, and pv gives up ours at the end of the turn.
      Ref pv = Ref::steal(PyBytes_FromStringAndSize(val.data(), static_cast<Py_ssize_t>(val.size())));
      PyDict_SetItemString(dict.get(), k.c_str(), pv.get());
    }
    return dict;
  }
  if (kind == "labels") {
    auto r = OZ_TRY(py::extract<std::optional<std::vector<std::string>>>(v, "labels"));
    if (!r) return py::none();
    Ref list = Ref::steal(PyList_New(0));
    for (const auto& item : *r) {
      auto pi = py::to_py(item);
      PyList_Append(list.get(), pi->get());
    }
    return list;
  }
  if (kind == "env_vars") {
    // The inner parentheses keep the comma of the map's template arguments from splitting the
    // macro's argument in two. Only the number of entries is returned.
    auto r = OZ_TRY((py::extract<std::map<std::string, std::string>>(v, "env_vars")));
    return Ref::steal(PyLong_FromSize_t(r.size()));
  }
  if (kind == "uuid") {
    auto r = OZ_TRY(py::extract<std::optional<contract_utils::Uuid>>(v, "uuid"));
    return r ? py::to_py(r->to_string()) : PyResult<Ref>(py::none());
  }
  if (kind == "storage") {
    auto r = OZ_TRY(py::extract<std::optional<std::uint32_t>>(v, "storage"));
    return r ? Ref::steal(PyLong_FromUnsignedLong(*r)) : py::none();
  }
  if (kind == "priority") {
    auto r = OZ_TRY(py::extract<std::int32_t>(v, "priority"));
    return Ref::steal(PyLong_FromLong(r));
  }
  if (kind == "execute_until") {
    auto r = OZ_TRY(py::extract<py::OrDefault<std::string>>(v, "execute_until"));
    // The fallback is written here, so "execute" comes back both for an omitted value and for that
    // very text.
    return py::to_py(r.value_or("execute"));
  }
  if (kind == "duration") {
    auto r = OZ_TRY(py::extract<std::optional<std::chrono::nanoseconds>>(v, "reject_tokens_expiring_in_less_than"));
    // The result is a count of nanoseconds: a duration of 1.5 seconds gives 1500000000.
    return r ? Ref::steal(PyLong_FromLongLong(r->count())) : py::none();
  }
  return py::value_error("unknown kind " + kind);
}

// flight_from_info(uri, info): the Flight part of a scan from its first
// FlightInfo on (`info`, serialized), read by a client without authorization
// on `uri`: for servers that answer neither the status wait nor PollFlightInfo.
PyResult<Ref> probe_flight_from_info(query_scheduler_py::ServiceUri uri, py::ByteString info_given) {
  namespace qsch = query_scheduler;
  const auto info_bytes = protos_common::Bytes::copy_of(std::string_view(info_given.bytes));
  auto info = protos_common::flight::FlightInfo::decode(info_bytes);
  // Bytes that do not decode end the call here, before a connection is tried.
  if (!info) return py::value_error("info: not a FlightInfo");
  qsch::ClientOptionsValue options;
  options.uri = std::move(uri.uri);
  auto channel = OZ_TRY(py::wait(qsch::grpc_connect(options)));
  auto client = OZ_TRY_MAP(qsch::assemble(options, std::move(channel), nullptr), py::into_py_err);
  protos_common::flight::PollInfo poll;
  // Only info is set. In Flight, a PollInfo without a descriptor to poll again means that the
  // query is complete, so what remains is to read its endpoints.
  poll.info = std::move(*info);
  flight::FlightStart start;
  // The closure keeps its own copy of the service handle, because client ends with this function
  // while the stream is handed to the caller.
  start.service = [svc = client.flight_service] { return svc; };
  auto stream =
      OZ_TRY_MAP(flight::start_flight(flight::FlightClient(client.flight_service), std::move(poll), start), py::into_py_err);
  return flight_py::new_flight_result(std::move(stream));
}

// --- a class whose methods borrow their instance ------------------------

struct Counter {
  // After construction this is read and changed only in counter_hold, while a borrow of the cell
  // is held.
  long value = 0;
};
using CounterCell = py::Cell<Counter>;

py::TypeCell g_counter_type;

// hold(seconds, exclusive): borrows self, releases the lock and sleeps.
PyResult<Ref> counter_hold(PyObject* self, double seconds, bool exclusive) {
  auto* cell = reinterpret_cast<CounterCell*>(self);
  // The borrows are declared outside the branches so that the one taken lasts through the sleep
  // until the function returns. Held in the branch's own variable, it would end at the closing
  // brace and overlapping calls would not meet it.
  std::optional<py::ExclusiveBorrow> ex;
  std::optional<py::SharedBorrow> sh;
  if (exclusive) {
    auto b = OZ_TRY(py::ExclusiveBorrow::take(cell->flag));
    ex.emplace(std::move(b));
  } else {
    auto b = OZ_TRY(py::SharedBorrow::take(cell->flag));
    sh.emplace(std::move(b));
  }
  // A call from another thread during this sleep finds the flag taken. If the wait fails, the
  // function leaves here with the value unchanged, and the borrow's destructor runs.
  OZ_TRY(py::wait(sleep_work(to_ms(seconds))));
  // Only the exclusive borrow may write. On a fresh Counter an exclusive hold returns 1, while a
  // shared one returns 0.
  if (exclusive) ++cell->value.value;
  return Ref::steal(PyLong_FromLong(cell->value.value));
}

// The names of hold follow the C++ parameters after self, in order. The constructor's default
// stands twice, as the text "0" and as value_or(0), and the two must change together.
const py::Row kCounterRows[] = {
    py::constructor<+[](PyTypeObject* type, py::OrDefault<std::int32_t> value) {
      return py::new_instance(type, Counter{value.value_or(0)});
    }>({py::opt("value", "0")}),
    py::method<&counter_hold>("hold", {"seconds", "exclusive"}),
};
// The instance size is that of the cell, not of Counter alone, because counter_hold casts self to
// the cell and uses its flag.
const py::ClassSpec kCounterSpec{"Counter", nullptr, sizeof(CounterCell), &py::dealloc<Counter>, nullptr, nullptr,
                                 kCounterRows};

// lower_case(text): the fold that typed names are matched in by the command line.
PyResult<Ref> probe_lower_case(std::string text) { return py::to_py(client_core::context::lower_case(text)); }

// --- module ---------------------------------------------------------------

const py::Row kFunctions[] = {
    py::function<&probe_sleep>("sleep", {"seconds", py::opt("hold_gil", "False")}),
    py::function<&probe_counters>("counters"),
    py::function<&probe_block_on_runtime_thread>("block_on_runtime_thread"),
    py::function<&probe_panic>("panic", {py::opt("text")}),
    py::function<&probe_client_error>("client_error",
                                      {"kind", py::kw(py::opt("status")), py::kw(py::opt("body")),
                                       py::kw(py::opt("code")), py::kw(py::opt("message")), py::kw(py::opt("details")),
                                       py::kw(py::opt("cause")), py::kw(py::opt("url")), py::kw(py::opt("exc"))}),
    py::function<&probe_extract>("extract", {"kind", py::opt("value")}),
    py::function<&probe_flight_from_info>("flight_from_info", {"uri", "info"}),
    py::function<&probe_lower_case>("lower_case", {"text"}),
};

// Returns 0 for success, or -1 with a Python exception set, which makes the import fail.
int probe_exec(PyObject* module) {
  // Raise the very exception classes of the module under test.
  PyObject* oz = PyImport_ImportModule("ostrel_zurud");
  if (!oz) return -1;
  static const std::pair<const char*, py::PyErrValue::Class> kNames[] = {
      {"NotFoundError", py::PyErrValue::Class::NotFoundError},
      {"AuthLoadError", py::PyErrValue::Class::AuthLoadError},
      {"EncodedOstrelError", py::PyErrValue::Class::EncodedOstrelError},
      {"ComputeClusterMisspecified", py::PyErrValue::Class::ComputeClusterMisspecified}};
  for (const auto& [name, kind] : kNames) {
    PyObject* cls = PyObject_GetAttrString(oz, name);
    if (!cls) {
      Py_DECREF(oz);
      return -1;
    }
    py::adopt_exception_type(kind, cls);
    Py_DECREF(cls);
  }
  Py_DECREF(oz);
  auto type = py::type_object(g_counter_type, kCounterSpec);
  if (!type) {
    // The error is held as a C++ value until now; it must be put back as the pending Python
    // exception before -1 is returned.
    std::move(type.error()).restore();
    return -1;
  }
  // PyModule_AddObject takes over a reference when it succeeds, so one is added for it first.
  Py_INCREF(reinterpret_cast<PyObject*>(*type));
  if (PyModule_AddObject(module, "Counter", reinterpret_cast<PyObject*>(*type)) != 0) return -1;
  Py_INCREF(py::panic_exception_type());
  if (PyModule_AddObject(module, "PanicException", py::panic_exception_type()) != 0) return -1;
  if (auto r = py::add_functions(module, kFunctions); !r) {
    std::move(r.error()).restore();
    return -1;
  }
  // The hooks come after every step that can fail, so a failed import has installed none of them.
  py::install_signal_check();
  py::install_blocking_hook();
  py::register_exit_hook();
  return 0;
}

int probe_exec_entry(PyObject* m) { return py::module_exec<&probe_exec>(m); }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec_entry)}, {0, nullptr}};
// The method table is null because probe_exec adds the functions from kFunctions.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_ostrel_zurud_probe", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ostrel_zurud_probe(void) {
  // This returns the definition, not a finished module: the import system creates the module from
  // it and then runs the exec slot.
  return PyModuleDef_Init(&kModule);
}
