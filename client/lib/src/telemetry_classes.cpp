/*
 * Defines three Python classes: an observer whose hooks queue messages about queries, a poller
 * that samples the metrics of one planned query, and a trace span that checks its arguments and
 * thread but records nothing. Creating an observer starts the consumer of its queue. Planning a
 * query queues the plans, starts the sampling task and returns its poller, which is finished by
 * `close()`, by its release or at interpreter exit. Python arguments are converted under the
 * interpreter lock; waits run without it, because a running sample needs the lock to return.
 */
#include "ostrel_zurud/telemetry_classes.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "client_core/client_control_plane/client.hpp"
#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "oz_py/args.hpp"
#include "oz_py/class.hpp"
#include "ostrel_zurud/telemetry/documents.hpp"
#include "ostrel_zurud/telemetry/observer.hpp"
#include "ostrel_zurud/telemetry/poller.hpp"

namespace ostrel_zurud {
namespace {

namespace zx = zurud_export;
namespace log = client_core::log;
using py::PyResult;
using py::Ref;
using zx::Uuid;

// Goes through `void (*)()`, the generic function pointer, because a direct cast between unlike
// signatures draws a compiler warning. The interpreter casts back according to the method's flags,
// so those must match the real signature of `f`.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// --- argument conversion ----------------------------------------------------

// bytes and bytearray as they are; any other sequence item by item (0 to 255).
PyResult<std::string> to_byte_vector(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &n) != 0) return py::fetched();
    return std::string(data, static_cast<std::size_t>(n));
  }
  if (PyByteArray_Check(obj))
    return std::string(PyByteArray_AsString(obj), static_cast<std::size_t>(PyByteArray_Size(obj)));
  // The slow path. The length found here only sizes the buffer; the iterator decides how many
  // bytes come out.
  auto items = py::detail::list_items(obj);
  if (!items) return tl::unexpected(std::move(items.error()));
  std::string out;
  out.reserve(items->second);
  while (Ref item = Ref::steal(PyIter_Next(items->first.get()))) {
    // bool is a subclass of int, so True passes and becomes the byte 1.
    if (!PyLong_Check(item.get()))
      return py::type_error("'" + py::type_name(item.get()) + "' object cannot be interpreted as an integer");
    const long v = PyLong_AsLong(item.get());
    // An integer too large for long, such as 2**100, comes back as -1 with an error set. Clearing
    // that error lets the range test below refuse it with the same message as 256 or -1.
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    if (v < 0 || v > 255) return py::overflow_error("out of range integral type conversion attempted");
    out.push_back(static_cast<char>(v));
  }
  // PyIter_Next returns null both at the end and on a failure; without this test an iterator that
  // raised half-way would pass for a shorter byte string.
  if (PyErr_Occurred()) return py::fetched();
  return out;
}

// Adds the argument's name to a conversion error, so the caller learns which of several arguments
// was refused.
PyResult<std::string> extract_bytes(PyObject* obj, const char* name) {
  auto r = to_byte_vector(obj);
  if (!r) return tl::unexpected(py::detail::noted(std::move(r.error()), name));
  return r;
}

// --- QueryMetricPoller ---------------------------------------------------------

using Poller = zx::PollerState;
using PollerCell = py::Cell<Poller>;

// Holds plain pointers, not references: being listed does not keep a poller alive, and
// `poller_dealloc` takes it out. The set itself is never freed, so no static destructor can remove
// it while the process ends.
std::set<PollerCell*>& live_pollers() {  // under the interpreter lock
  static auto* s = new std::set<PollerCell*>;
  return *s;
}

// `limit`: only the exit hook bounds its wait.
void close_poller(Poller& p, std::optional<std::chrono::seconds> limit = std::nullopt) {
  // The wait is handed back through the callback so that it runs with the lock released. Held
  // here, the lock would block the thread that is fetching a sample, and with it the task being
  // waited for.
  zx::finish_query(
      p,
      [](const std::function<void()>& wait) { py::without_lock(wait); },
      limit);
}

py::MethodRegistry g_poller_methods;
py::TypeCell g_poller_type;

// The exclusive borrow lasts through the wait, during which other Python threads run: a second
// `close()` meanwhile gets the borrow error instead of working on the same state.
PyResult<Ref> poller_close(PyObject* self) {
  auto* cell = reinterpret_cast<PollerCell*>(self);
  auto borrow = py::ExclusiveBorrow::take(cell->flag);
  if (!borrow) return tl::unexpected(std::move(borrow.error()));
  close_poller(cell->value);
  return py::none();
}

// Leaves the live set before closing, since closing lets other threads run and the exit hook could
// otherwise take a new reference to an object already being freed. No limit is passed, so dropping
// the last reference can block until the query is finished. After an explicit `close()` the state
// goes through `finish_query` a second time.
void poller_dealloc(PyObject* self) {
  auto* cell = reinterpret_cast<PollerCell*>(self);
  live_pollers().erase(cell);
  close_poller(cell->value);
  py::dealloc<Poller>(self);
}

// CPython reads the text before the `--` line as the method's signature, provided it starts with
// the method's own name. The row of nulls ends the table.
PyMethodDef kPollerMethods[] = {{"close", py::noargs<&poller_close>, METH_NOARGS, "close($self)\n--\n\n"},
                                {nullptr, nullptr, 0, nullptr}};
// No slots are given, hence no constructor as the other two classes have; `on_query_planned` makes
// the instances.
const py::ClassSpec kPollerSpec{"QueryMetricPoller", "", sizeof(PollerCell), &poller_dealloc, &g_poller_methods,
                                nullptr, kPollerMethods};

PyResult<PyTypeObject*> poller_type() { return py::type_object(g_poller_type, kPollerSpec); }

PyResult<Ref> exit_hook(PyObject*) {
  // Copied: finishing a poller lets other threads run and release theirs.
  const std::set<PollerCell*> live = live_pollers();
  // One deadline for all pollers together, not 30 seconds for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (PollerCell* cell : live) {
    // Membership is tested first, because a poller released during an earlier close is freed
    // memory and its flag must not be read. A flag other than 0 means the poller is borrowed, as
    // in a `close()` still running on another thread, and it is passed over.
    if (!live_pollers().count(cell) || cell->flag.state.load(std::memory_order_relaxed) != 0) continue;
    // Keeps the object alive while `close_poller` has the lock released and another thread may
    // drop the last outside reference.
    Ref keep = Ref::borrow(reinterpret_cast<PyObject*>(cell));
    // Cut to whole seconds: if the first poller takes 12.4 seconds, 17.6 are left and the next
    // gets 17. Past the deadline the value turns negative and is raised to 0, so the remaining
    // pollers are still closed, with no time to wait.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    close_poller(cell->value, std::max(left, std::chrono::seconds(0)));
  }
  // Samples still in Python get a few seconds to return; after that the
  // interpreter may end their threads, but no thread of the runtime.
  py::without_lock([] { py::stop_calls_into_python(std::chrono::seconds(5)); });
  return py::none();
}

// Static because the function object made from it keeps a pointer to this definition.
PyMethodDef kExitHook = {"_ostrel_zurud_close_pollers", py::noargs<&exit_hook>, METH_NOARGS, nullptr};

PyResult<void> ensure_exit_hook() {
  // Set only once atexit has accepted the function, so a failed attempt can be repeated and a
  // successful one does not register the hook twice.
  static bool installed = false;
  if (installed) return {};
  Ref fn = Ref::steal(PyCFunction_New(&kExitHook, nullptr));
  if (!fn) return py::fetched();
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return py::fetched();
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  if (!r) return py::fetched();
  installed = true;
  return {};
}

// The type as the module registers it at import, which also sets the exit hook.
PyResult<PyTypeObject*> registered_poller_type() {
  if (auto r = ensure_exit_hook(); !r) return tl::unexpected(std::move(r.error()));
  return poller_type();
}

// Runs on the task's worker, which waits for the host's snapshot as bytes
// while a thread of its own makes the call under the lock. What that thread
// touches is shared with it: the worker stops waiting at exit.
zx::FetchSnapshot snapshot_fetcher(Ref handle) {
  // Shared ownership lets the calling thread keep the host's handle after the worker has given up
  // and dropped this function.
  return [handle = std::make_shared<Ref>(std::move(handle))]() -> tl::expected<std::string, std::string> {
    static constexpr const char* kExiting = "the interpreter is shutting down";
    // Starts out as the shutdown error and lives on the heap, as the calling thread may write to
    // it after the worker has returned.
    auto out = std::make_shared<tl::expected<std::string, std::string>>(tl::unexpected(std::string(kExiting)));
    const bool called = py::call_in_python([handle, out] {
      Ref result = Ref::steal(PyObject_CallMethod(handle->get(), "snapshot_query_metrics", nullptr));
      PyResult<std::string> bytes = result ? to_byte_vector(result.get()) : py::fetched();
      // The bytes are copied by now, so the host's object is let go here, under the lock. An
      // exception is likewise turned into text in this thread, and the worker receives plain
      // strings without touching Python objects.
      result.reset();
      if (!bytes) {
        Ref err = std::move(bytes.error()).normalized();
        *out = tl::unexpected(py::exception_text(reinterpret_cast<PyObject*>(Py_TYPE(err.get())), err.get()));
      } else {
        *out = std::move(*bytes);
      }
    });
    // Leaves `*out` unread: the other thread may still be writing to it.
    if (!called) return tl::unexpected(std::string(kExiting));
    return std::move(*out);
  };
}

// --- QueryZurudObserver ----------------------------------------------------------

struct Observer {
  // `observer_new` fills this for each instance it makes; the hooks dereference it without a test.
  std::optional<zx::ObserverSender> sender;
};
using ObserverCell = py::Cell<Observer>;

py::MethodRegistry g_observer_methods;
py::TypeCell g_observer_type;

PyResult<Ref> observer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const py::Param kParams[] = {{"workspace_id"}};
  PyObject* s[1];
  if (auto r = py::parse_tuple_dict("QueryZurudObserver", kParams, args, kwargs, s); !r)
    return tl::unexpected(std::move(r.error()));
  auto ws = py::extract_uuid(s[0], "workspace_id");
  if (!ws) return tl::unexpected(std::move(ws.error()));
  // The id is converted before this, as that needs the lock. Building the client, the queue and
  // the consumer does not, so other Python threads can run meanwhile.
  std::optional<zx::ObserverSender> sender = py::without_lock([&] {
    log::debug(zx::kObserverTarget, "initializing new QueryZurudObserver", {{"workspace_id", ws->to_string()}});
    // A placeholder that both branches below replace.
    zx::SharedClient client = tl::unexpected(std::string());
    if (auto c = client_core::client_control_plane::control_plane_client()) {
      client = std::shared_ptr<client_core::client_control_plane::ControlPlaneApi>(std::move(*c));
    } else {
      // A missing client does not fail the constructor: the consumer is started with the error's
      // text in the client's place.
      client = tl::unexpected(zx::alternate_text(c.error()));
    }
    // The sending end stays with the Python object, the receiving end goes to the consumer.
    auto [tx, rx] = zx::ObserverQueue::make(zx::kQueueCapacity);
    zx::observer::spawn(std::move(client), *ws, std::move(rx));
    return std::optional<zx::ObserverSender>(std::move(tx));
  });
  return py::new_instance(type, Observer{std::move(sender)});
}

// Waits for room without a limit; a closed queue drops the message.
void send(Observer& o, zx::ObserverMessage m) { (void)o.sender->blocking_send(std::move(m)); }

// The common start of the hooks: arguments parsed, the shared borrow taken,
// the query id converted (the first argument of each).
struct Hook {
  ObserverCell* cell;
  // Held until the hook returns, so the observer stays borrowed while the lock is released.
  // Shared, so that hooks on several threads can overlap.
  py::SharedBorrow borrow;
  Uuid query_id;
};

// Fills `slots` for the caller and converts the first alone; the rest are left to the hook, which
// knows their types. If the id is refused, the borrow is given back on return.
PyResult<Hook> begin_hook(PyObject* self, const char* name, std::span<const py::Param> params, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  if (auto r = py::parse_fastcall(name, params, args, nargs, kwnames, slots); !r)
    return tl::unexpected(std::move(r.error()));
  auto* cell = reinterpret_cast<ObserverCell*>(self);
  auto borrow = py::SharedBorrow::take(cell->flag);
  if (!borrow) return tl::unexpected(std::move(borrow.error()));
  auto q = py::extract_uuid(slots[0], "query_id");
  if (!q) return tl::unexpected(std::move(q.error()));
  return Hook{cell, std::move(*borrow), *q};
}

// on_query_started(query_id) and on_query_failed(query_id, err).
template <bool kFailed>
PyResult<Ref> report_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"query_id"}, {"err"}};
  PyObject* s[2];
  // The started hook passes one parameter of the two, so `s[1]` belongs to the failed hook and is
  // read there alone.
  auto hook = begin_hook(self, kFailed ? "on_query_failed" : "on_query_started", std::span(kParams, kFailed ? 2 : 1),
                         args, nargs, kwnames, s);
  if (!hook) return tl::unexpected(std::move(hook.error()));
  ObserverCell* cell = hook->cell;
  const Uuid* q = &hook->query_id;
  std::string err;
  if constexpr (kFailed) {
    auto e = py::extract_str(s[1], "err");
    if (!e) return tl::unexpected(std::move(e.error()));
    err = std::move(*e);
  }
  // A full queue can hold this thread up, so the lock is released and `err` was copied out of
  // Python beforehand. The time is taken while the message is built, before any wait for room, and
  // so does not include that wait.
  py::without_lock([&] {
    log::debug(zx::kObserverTarget, kFailed ? "received `on_query_failed` hook" : "received `on_query_started` hook",
               {{"query_id", q->to_string()}});
    if constexpr (kFailed) {
      send(cell->value, zx::Failed{*q, std::move(err), zx::now_utc()});
    } else {
      send(cell->value, zx::Started{*q, zx::now_utc()});
    }
  });
  return py::none();
}

PyResult<Ref> on_query_planned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"query_id"}, {"metric_exporter_handle"}, {"ir_plan"}, {"physical_plan"}};
  PyObject* s[4];
  auto hook = begin_hook(self, "on_query_planned", kParams, args, nargs, kwnames, s);
  if (!hook) return tl::unexpected(std::move(hook.error()));
  ObserverCell* cell = hook->cell;
  const Uuid* q = &hook->query_id;
  // Takes a reference of its own, since the sampling task goes on using the handle after this call
  // has returned.
  Ref handle = Ref::borrow(s[1]);
  auto ir = extract_bytes(s[2], "ir_plan");
  if (!ir) return tl::unexpected(std::move(ir.error()));
  std::optional<std::string> phys;
  // None means there is no physical plan: the message carries none, and the poller is given no
  // node kinds.
  if (s[3] != Py_None) {
    auto p = extract_bytes(s[3], "physical_plan");
    if (!p) return tl::unexpected(std::move(p.error()));
    phys = std::move(*p);
  }
  // Fetched before anything is sent or started, so that a failure here leaves neither a queued
  // plan nor a running task behind.
  auto type = poller_type();
  if (!type) return tl::unexpected(std::move(type.error()));
  std::optional<zx::PlanNodeKinds> kinds = py::without_lock([&] {
    log::debug(zx::kObserverTarget, "received `on_query_planned` hook", {{"query_id", q->to_string()}});
    std::optional<zx::PlanNodeKinds> k;
    // Has to come before the send, which moves `phys` away.
    if (phys) k = zx::plan_node_kinds(*phys);
    send(cell->value, zx::Planned{*q, std::move(*ir), std::move(phys), zx::now_utc()});
    return k;
  });
  zx::CancelToken token;
  // Started after the plan has been sent, so nothing the poller sends can get ahead of it in the
  // queue.
  auto task = zx::spawn_poller(zx::kPollPeriod, token, snapshot_fetcher(std::move(handle)), *cell->value.sender, *q,
                               std::move(kinds));
  auto obj = py::new_instance(*type, Poller{token, task, *q, false});
  if (!obj) {
    // The task is already running but has no Python object to end it. A second state built from
    // the same token and task is closed instead, and the creation error is then returned.
    Poller unplaced{token, task, *q, false};
    close_poller(unplaced);
    return obj;
  }
  live_pollers().insert(reinterpret_cast<PollerCell*>(obj->get()));
  return obj;
}

PyMethodDef kObserverMethods[] = {
    {"on_query_started", as_cfunction(py::fastcall<&report_hook<false>>), METH_FASTCALL | METH_KEYWORDS,
     "on_query_started($self, query_id)\n--\n\n"},
    {"on_query_planned", as_cfunction(py::fastcall<&on_query_planned>), METH_FASTCALL | METH_KEYWORDS,
     "on_query_planned($self, query_id, metric_exporter_handle, ir_plan, physical_plan)\n--\n\n"},
    {"on_query_failed", as_cfunction(py::fastcall<&report_hook<true>>), METH_FASTCALL | METH_KEYWORDS,
     "on_query_failed($self, query_id, err)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyType_Slot kObserverSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&observer_new>)}, {0, nullptr}};
const py::ClassSpec kObserverSpec{"QueryZurudObserver", "QueryZurudObserver(workspace_id)\n--\n\n",
                                  sizeof(ObserverCell), &py::dealloc<Observer>, &g_observer_methods, kObserverSlots,
                                  kObserverMethods};

// --- TraceSpan ----------------------------------------------------------------------

constexpr const char* kSpanTypeName = "ostrel_zurud::tracing::TraceSpan";

struct Span {
  unsigned long creator_thread = 0;
};
using SpanCell = py::Cell<Span>;

py::MethodRegistry g_span_methods;
py::TypeCell g_span_type;

// Throws instead of returning an error, so callers run it first, before they take a borrow.
void ensure_creating_thread(const Span& s) {
  const unsigned long here = PyThread_get_thread_ident();
  if (here != s.creator_thread)
    throw client_core::Panic(std::string(kSpanTypeName) + " is unsendable, but sent to another thread (created on " +
                             std::to_string(s.creator_thread) + ", used on " + std::to_string(here) + ")");
}

PyResult<Ref> span_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const py::Param kParams[] = {{"name"}};
  PyObject* s[1];
  if (auto r = py::parse_tuple_dict("TraceSpan", kParams, args, kwargs, s); !r)
    return tl::unexpected(std::move(r.error()));
  // The name has to be a string but is not stored; the span keeps just the id of its creating
  // thread.
  if (auto name = py::extract_str(s[0], "name"); !name) return tl::unexpected(std::move(name.error()));
  return py::new_instance(type, Span{PyThread_get_thread_ident()});
}

PyResult<Ref> span_enter(PyObject* self) {
  auto* cell = reinterpret_cast<SpanCell*>(self);
  ensure_creating_thread(cell->value);
  // Nothing is changed under this borrow; it serves to refuse a span that is in use, and ends on
  // return.
  auto borrow = py::ExclusiveBorrow::take(cell->flag);
  if (!borrow) return tl::unexpected(std::move(borrow.error()));
  return Ref::borrow(self);
}

PyResult<Ref> span_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"exc_type", false}, {"exc_value", false}, {"traceback", false}};
  PyObject* s[3];
  if (auto r = py::parse_fastcall("__exit__", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  auto* cell = reinterpret_cast<SpanCell*>(self);
  ensure_creating_thread(cell->value);
  auto borrow = py::ExclusiveBorrow::take(cell->flag);
  if (!borrow) return tl::unexpected(std::move(borrow.error()));
  // False tells the with statement not to swallow an exception raised in its body. The three
  // arguments are parsed but not looked at.
  return py::to_py(false);
}

// A release cannot be refused, so the wrong thread is reported as an unraisable error and the
// memory is freed all the same.
void span_dealloc(PyObject* self) {
  auto* cell = reinterpret_cast<SpanCell*>(self);
  if (PyThread_get_thread_ident() != cell->value.creator_thread) {
    PyErr_SetString(PyExc_RuntimeError,
                    (std::string(kSpanTypeName) + " is unsendable, but is being dropped on another thread").c_str());
    // Not the object itself: a hook that kept it would hold freed memory.
    PyErr_WriteUnraisable(nullptr);
  }
  py::dealloc<Span>(self);
}

PyMethodDef kSpanMethods[] = {
    {"__enter__", py::noargs<&span_enter>, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(py::fastcall<&span_exit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyType_Slot kSpanSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&span_new>)}, {0, nullptr}};
const py::ClassSpec kSpanSpec{"TraceSpan", "TraceSpan(name)\n--\n\n", sizeof(SpanCell), &span_dealloc,
                              &g_span_methods, kSpanSlots, kSpanMethods};

// Fills the table's third field for classes that need nothing done with their type: it ignores the
// argument and reports success.
py::PyResult<void> no_adopt(PyTypeObject*) { return {}; }

// Each type is built when its function is called, not when the table is set up. Asking for the
// poller's type also installs the exit hook, which a plain `poller_type` entry would leave out.
const models::ClassEntry kClasses[] = {
    {"TraceSpan", [] { return py::type_object(g_span_type, kSpanSpec); }, &no_adopt},
    {"QueryZurudObserver", [] { return py::type_object(g_observer_type, kObserverSpec); }, &no_adopt},
    {"QueryMetricPoller", &registered_poller_type, &no_adopt},
};

}  // namespace

// The view points at a static table, so it stays valid for the life of the process.
std::span<const models::ClassEntry> telemetry_classes() { return kClasses; }

}  // namespace ostrel_zurud
