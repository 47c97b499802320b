// _ostrel_zurud_probe: a test-only extension (never installed) that exposes the
// blocking bridge, the panic path, borrows, the argument extractors and the
// error conversion, so that the module's own names stay exactly its own.

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/error.hpp"
#include "client_core/runtime.hpp"
#include "flight_py.hpp"
#include "oz_py/args.hpp"
#include "oz_py/class.hpp"
#include "oz_py/wait.hpp"
#include "ostrel_zurud/flight/flight.hpp"
#include "query_scheduler/client.hpp"

namespace {

using namespace ostrel_zurud;
using client_core::ClientError;
using py::PyResult;
using py::Ref;

std::atomic<long> g_cancelled{0};
std::atomic<long> g_completed{0};

// A work that sleeps on a runtime timer; counts how it ended.
asio::awaitable<bool> sleep_work(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    g_cancelled.fetch_add(1);
    co_return false;
  }
  g_completed.fetch_add(1);
  co_return true;
}

PyResult<Ref> bool_or_interrupt(PyResult<bool> r) {
  if (!r) return tl::unexpected(std::move(r.error()));
  return py::to_py(*r);
}

std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

PyResult<double> arg_double(PyObject* o, const char* name) {
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return tl::unexpected(py::with_note(py::PyErrValue::fetch(), name));
  return d;
}

// sleep(seconds, hold_gil=False) -> True when the work completed.
PyResult<Ref> probe_sleep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"seconds"}, {"hold_gil", false}};
  PyObject* s[2];
  if (auto r = py::parse_fastcall("sleep", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  auto seconds = arg_double(s[0], "seconds");
  if (!seconds) return tl::unexpected(std::move(seconds.error()));
  const bool hold = s[1] && PyObject_IsTrue(s[1]) == 1;
  if (hold) return bool_or_interrupt(py::wait_holding_lock(sleep_work(to_ms(*seconds))));
  return bool_or_interrupt(py::wait(sleep_work(to_ms(*seconds))));
}

PyResult<Ref> probe_counters(PyObject*) {
  PyObject* t = Py_BuildValue("(ll)", g_completed.load(), g_cancelled.load());
  if (!t) return py::fetched();
  return Ref::steal(t);
}

// Calls block_on on a worker thread of the runtime; gives the refusal text.
PyResult<Ref> probe_block_on_runtime_thread(PyObject*) {
  std::promise<std::string> done;
  auto fut = done.get_future();
  py::without_lock([&] {
    asio::post(client_core::runtime::runtime().io(), [&done] {
      try {
        (void)client_core::runtime::block_on(sleep_work(std::chrono::milliseconds(1)));
        done.set_value("not refused");
      } catch (const client_core::Panic& p) {
        done.set_value(p.what());
      }
    });
    fut.wait();
  });
  return py::to_py(fut.get());
}

// panic(text=None): a panic with that text, or one whose payload is not text.
PyResult<Ref> probe_panic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"text", false}};
  PyObject* s[1];
  if (auto r = py::parse_fastcall("panic", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  if (!s[0] || s[0] == Py_None) throw 42;
  auto text = py::extract_str(s[0], "text");
  if (!text) return tl::unexpected(std::move(text.error()));
  throw client_core::Panic(*text);
}

// client_error(kind, ...): raises the conversion of one ClientError.
PyResult<Ref> probe_client_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"kind"},
                                      {"status", false, true},
                                      {"body", false, true},
                                      {"code", false, true},
                                      {"message", false, true},
                                      {"details", false, true},
                                      {"cause", false, true},
                                      {"url", false, true},
                                      {"exc", false, true}};
  PyObject* s[9];
  if (auto r = py::parse_fastcall("client_error", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  auto kind = py::extract_str(s[0], "kind");
  if (!kind) return tl::unexpected(std::move(kind.error()));
  auto str_of = [&](int i) -> std::optional<std::string> {
    if (!s[i] || s[i] == Py_None) return std::nullopt;
    if (PyBytes_Check(s[i])) return std::string(PyBytes_AsString(s[i]), static_cast<std::size_t>(PyBytes_Size(s[i])));
    auto v = py::str_utf8(s[i]);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  auto int_of = [&](int i) -> long { return s[i] ? PyLong_AsLong(s[i]) : 0; };
  std::optional<ClientError> e;
  if (*kind == "status") {
    e = ClientError::status(static_cast<std::uint16_t>(int_of(1)), str_of(7).value_or("https://api.localhost/"),
                            str_of(2).value_or(""));
  } else if (*kind == "http") {
    client_core::error::HttpClientError h;
    h.kind = client_core::error::HttpClientError::Kind::Request;
    h.url = str_of(7);
    h.cause = str_of(6);
    e = ClientError::http_transport(std::move(h));
  } else if (*kind == "middleware") {
    e = ClientError::middleware({client_core::error::GeneralError{str_of(4).value_or(""), {}}});
  } else if (*kind == "grpc") {
    client_core::error::GrpcStatus st;
    st.code = static_cast<int>(int_of(3));
    st.message = str_of(4).value_or("");
    st.details = str_of(5).value_or("");
    st.cause = str_of(6);
    e = ClientError::grpc_status(std::move(st));
  } else if (*kind == "grpc_transport") {
    e = ClientError::grpc_transport({client_core::error::GrpcTransportError::Kind::Transport, str_of(6)});
  } else if (*kind == "auth_load") {
    e = ClientError::auth_load(str_of(4).value_or(""));
  } else if (*kind == "misspecified") {
    e = ClientError::compute_cluster_misspecified(str_of(4).value_or(""));
  } else if (*kind == "uuid") {
    e = ClientError::uuid_parsing({str_of(4).value_or("")});
  } else if (*kind == "other") {
    e = ClientError::other(str_of(4).value_or(""));
  } else if (*kind == "pyerr") {
    PyObject* exc = s[8];
    Py_INCREF(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    Py_INCREF(exc);
    PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
    e = ClientError::py_err(py::PyErrValue::fetch().into_handle());
  } else {
    return py::value_error("unknown kind " + *kind);
  }
  return tl::unexpected(py::into_py_err(std::move(*e)));
}

// extract(kind, value): runs one extractor; gives a plain Python value.
PyResult<Ref> probe_extract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"kind"}, {"value", false}};
  PyObject* s[2];
  if (auto r = py::parse_fastcall("extract", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  auto kind = py::extract_str(s[0], "kind");
  if (!kind) return tl::unexpected(std::move(kind.error()));
  PyObject* v = s[1];
  auto fail = [](py::PyErrValue e) -> PyResult<Ref> { return tl::unexpected(std::move(e)); };
  if (*kind == "uri") {
    auto r = py::parse_uri(v);
    if (!r) return fail(std::move(r.error()));
    return py::to_py(r->to_string());
  }
  if (*kind == "domain_name") {
    auto r = py::parse_domain_name(v);
    if (!r) return fail(std::move(r.error()));
    return *r ? py::to_py(**r) : PyResult<Ref>(py::none());
  }
  if (*kind == "extra_headers") {
    auto r = py::parse_extra_headers(v);
    if (!r) return fail(std::move(r.error()));
    if (!*r) return py::none();
    Ref dict = Ref::steal(PyDict_New());
    for (const auto& [k, val] : **r) {
      Ref pv = Ref::steal(PyBytes_FromStringAndSize(val.data(), static_cast<Py_ssize_t>(val.size())));
      PyDict_SetItemString(dict.get(), k.c_str(), pv.get());
    }
    return dict;
  }
  if (*kind == "labels") {
    auto r = py::extract_labels(v);
    if (!r) return fail(std::move(r.error()));
    if (!*r) return py::none();
    Ref list = Ref::steal(PyList_New(0));
    for (const auto& item : **r) {
      auto pi = py::to_py(item);
      PyList_Append(list.get(), pi->get());
    }
    return list;
  }
  if (*kind == "env_vars") {
    auto r = py::extract_env_vars(v);
    if (!r) return fail(std::move(r.error()));
    return Ref::steal(PyLong_FromSize_t(r->size()));
  }
  if (*kind == "uuid") {
    auto r = py::extract_optional_uuid(v, "uuid");
    if (!r) return fail(std::move(r.error()));
    return *r ? py::to_py((*r)->to_string()) : PyResult<Ref>(py::none());
  }
  if (*kind == "storage") {
    auto r = py::extract_optional_u32(v, "storage");
    if (!r) return fail(std::move(r.error()));
    return *r ? Ref::steal(PyLong_FromUnsignedLong(**r)) : py::none();
  }
  if (*kind == "priority") {
    auto r = py::extract_i32(v, "priority");
    if (!r) return fail(std::move(r.error()));
    return Ref::steal(PyLong_FromLong(*r));
  }
  if (*kind == "execute_until") {
    auto r = py::extract_execute_until(v);
    if (!r) return fail(std::move(r.error()));
    return py::to_py(*r);
  }
  if (*kind == "duration") {
    auto r = py::extract_optional_duration(v, "reject_tokens_expiring_in_less_than");
    if (!r) return fail(std::move(r.error()));
    return *r ? Ref::steal(PyLong_FromLongLong((*r)->count())) : py::none();
  }
  return py::value_error("unknown kind " + *kind);
}

// flight_from_info(uri, info): the Flight part of a scan from its first
// FlightInfo on (`info`, serialized), read by a client without authorization
// on `uri`: for servers that answer neither the status wait nor PollFlightInfo.
PyResult<Ref> probe_flight_from_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  namespace qsch = query_scheduler;
  static const py::Param kParams[] = {{"uri"}, {"info"}};
  PyObject* s[2];
  if (auto r = py::parse_fastcall("flight_from_info", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  auto uri = py::parse_uri(s[0], "uri");
  if (!uri) return tl::unexpected(std::move(uri.error()));
  if (!PyBytes_Check(s[1])) return py::type_error("info: expected bytes");
  const auto info_bytes = protos_common::Bytes::copy_of(
      std::string_view(PyBytes_AsString(s[1]), static_cast<std::size_t>(PyBytes_Size(s[1]))));
  auto info = protos_common::flight::FlightInfo::decode(info_bytes);
  if (!info) return py::value_error("info: not a FlightInfo");
  qsch::ClientOptionsValue options;
  options.uri = std::move(*uri);
  auto channel = py::wait(qsch::grpc_connect(options));
  if (!channel) return tl::unexpected(std::move(channel.error()));
  auto client = qsch::assemble(options, std::move(*channel), nullptr);
  if (!client) return tl::unexpected(py::into_py_err(std::move(client.error())));
  protos_common::flight::PollInfo poll;
  poll.info = std::move(*info);
  flight::FlightStart start;
  start.service = [svc = client->flight_service] { return svc; };
  auto stream = flight::start_flight(flight::FlightClient(client->flight_service), std::move(poll), start);
  if (!stream) return tl::unexpected(py::into_py_err(std::move(stream.error())));
  return flight_py::new_flight_result(std::move(*stream));
}

// --- a class whose methods borrow their instance ------------------------

struct Counter {
  long value = 0;
};
using CounterCell = py::Cell<Counter>;

py::MethodRegistry g_counter_methods;
py::TypeCell g_counter_type;

PyResult<Ref> counter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const py::Param kParams[] = {{"value", false}};
  PyObject* s[1];
  if (auto r = py::parse_tuple_dict("Counter", kParams, args, kwargs, s); !r)
    return tl::unexpected(std::move(r.error()));
  Counter c;
  if (s[0]) c.value = PyLong_AsLong(s[0]);
  if (PyErr_Occurred()) return py::fetched();
  return py::new_instance(type, c);
}

// hold(seconds, exclusive): borrows self, releases the lock and sleeps.
PyResult<Ref> counter_hold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"seconds"}, {"exclusive"}};
  PyObject* s[2];
  if (auto r = py::parse_fastcall("hold", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  auto seconds = arg_double(s[0], "seconds");
  if (!seconds) return tl::unexpected(std::move(seconds.error()));
  auto* cell = reinterpret_cast<CounterCell*>(self);
  const bool exclusive = PyObject_IsTrue(s[1]) == 1;
  std::optional<py::ExclusiveBorrow> ex;
  std::optional<py::SharedBorrow> sh;
  if (exclusive) {
    auto b = py::ExclusiveBorrow::take(cell->flag);
    if (!b) return tl::unexpected(std::move(b.error()));
    ex.emplace(std::move(*b));
  } else {
    auto b = py::SharedBorrow::take(cell->flag);
    if (!b) return tl::unexpected(std::move(b.error()));
    sh.emplace(std::move(*b));
  }
  auto r = py::wait(sleep_work(to_ms(*seconds)));
  if (!r) return tl::unexpected(std::move(r.error()));
  if (exclusive) ++cell->value.value;
  return Ref::steal(PyLong_FromLong(cell->value.value));
}

PyMethodDef kCounterMethods[] = {
    {"hold", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::fastcall<&counter_hold>)),
     METH_FASTCALL | METH_KEYWORDS, "hold($self, seconds, exclusive)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyType_Slot kCounterSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&counter_new>)}, {0, nullptr}};
py::MethodBlock g_counter_block{kCounterMethods, kCounterSlots};
const bool g_counter_registered = (py::push_method_block(g_counter_methods, &g_counter_block), true);

const py::ClassSpec kCounterSpec{"Counter", "Counter(value=0)\n--\n\n", sizeof(CounterCell),
                                 &py::dealloc<Counter>, &g_counter_methods};

// --- module ---------------------------------------------------------------

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kFunctions[] = {
    {"sleep", as_cfunction(py::fastcall<&probe_sleep>), METH_FASTCALL | METH_KEYWORDS, "sleep(seconds, hold_gil=False)\n--\n\n"},
    {"counters", py::noargs<&probe_counters>, METH_NOARGS, "counters()\n--\n\n"},
    {"block_on_runtime_thread", py::noargs<&probe_block_on_runtime_thread>, METH_NOARGS,
     "block_on_runtime_thread()\n--\n\n"},
    {"panic", as_cfunction(py::fastcall<&probe_panic>), METH_FASTCALL | METH_KEYWORDS, "panic(text=None)\n--\n\n"},
    {"client_error", as_cfunction(py::fastcall<&probe_client_error>), METH_FASTCALL | METH_KEYWORDS,
     "client_error(kind, **fields)\n--\n\n"},
    {"extract", as_cfunction(py::fastcall<&probe_extract>), METH_FASTCALL | METH_KEYWORDS, "extract(kind, value)\n--\n\n"},
    {"flight_from_info", as_cfunction(py::fastcall<&probe_flight_from_info>), METH_FASTCALL | METH_KEYWORDS,
     "flight_from_info(uri, info)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

int probe_exec(PyObject* module) {
  // Raise the very exception classes of the module under test.
  PyObject* oz = PyImport_ImportModule("ostrel_zurud");
  if (!oz) return -1;
  static const std::pair<const char*, py::PyErrValue::Lazy> kNames[] = {
      {"NotFoundError", py::PyErrValue::Lazy::NotFoundError},
      {"AuthLoadError", py::PyErrValue::Lazy::AuthLoadError},
      {"EncodedOstrelError", py::PyErrValue::Lazy::EncodedOstrelError},
      {"ComputeClusterMisspecified", py::PyErrValue::Lazy::ComputeClusterMisspecified}};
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
    std::move(type.error()).restore();
    return -1;
  }
  Py_INCREF(reinterpret_cast<PyObject*>(*type));
  if (PyModule_AddObject(module, "Counter", reinterpret_cast<PyObject*>(*type)) != 0) return -1;
  Py_INCREF(py::panic_exception_type());
  if (PyModule_AddObject(module, "PanicException", py::panic_exception_type()) != 0) return -1;
  py::install_signal_check();
  (void)g_counter_registered;
  return 0;
}

int probe_exec_entry(PyObject* m) { return py::detail::enter_exec(&probe_exec, m); }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec_entry)}, {0, nullptr}};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_ostrel_zurud_probe", "", 0, kFunctions, kSlots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ostrel_zurud_probe(void) {
  return PyModuleDef_Init(&kModule);
}
