#include "ostrel_zurud/telemetry_py/classes.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_core/client_control_plane/client.hpp"
#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "ostrel_zurud/py/args.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "ostrel_zurud/py/wait.hpp"
#include "ostrel_zurud/telemetry/documents.hpp"
#include "ostrel_zurud/telemetry/observer.hpp"
#include "ostrel_zurud/telemetry/poller.hpp"
#include "process_life/at_load.hpp"
#include "process_life/process_life.hpp"

namespace ostrel_zurud::telemetry_py {
namespace {

namespace zx = zurud_export;
namespace log = client_core::log;
using py::PyResult;
using py::Ref;
using zx::Uuid;

// How long the interpreter's exit waits, in all, for what telemetry still
// has to do: the pollers' final samples, the observers' queued reports, then
// the samples still in Python. Short, because the end of a script must not
// hang on a control plane that cannot be reached: by then each report gets
// one attempt, but an attempt nothing answers lasts as long as its time-out.
constexpr std::chrono::seconds kExitWait{5};
using Clock = std::chrono::steady_clock;

// --- QueryMetricPoller ---------------------------------------------------------

using Poller = zx::PollerState;
using PollerCell = py::Cell<Poller>;

std::set<PollerCell*>& live_pollers() {  // under the interpreter lock
  // process life: none, touched only under the interpreter lock, which a fork copies whole
  return *OZ_AT_LOAD(new std::set<PollerCell*>);
}

void close_poller(Poller& p) {
  zx::finish_query(p, [](const std::function<void()>& wait) { py::without_lock(wait); });
}

void poller_dealloc(PyObject* self) {
  auto* cell = reinterpret_cast<PollerCell*>(self);
  live_pollers().erase(cell);
  close_poller(cell->value);
  py::dealloc<Poller>(self);
}

// process life: none, a type made once under the interpreter lock, which a fork copies whole
py::TypeCell g_poller_type;
const py::Row kPollerRows[] = {
    py::method<+[](py::Exclusive<Poller> self) {
      client_core::runtime::refuse_in_forked_child();
      close_poller(*self);
    }>("close"),
};
const py::ClassSpec kPollerSpec{"QueryMetricPoller", "", sizeof(PollerCell), &poller_dealloc, nullptr, nullptr,
                                kPollerRows};

PyResult<PyTypeObject*> poller_type() { return py::type_object(g_poller_type, kPollerSpec); }

// Closes the pollers still open, all at once, and waits until `deadline`
// for their final samples.
PyResult<void> finish_live_pollers(Clock::time_point deadline) {
  std::vector<zx::TaskHandle> finals;
  // Nothing here lets another thread run and release a poller.
  for (PollerCell* cell : live_pollers()) {
    if (cell->flag.state.load(std::memory_order_relaxed) != 0) continue;  // closing on another thread
    if (auto task = zx::begin_finish(cell->value)) finals.push_back(std::move(*task));
  }
  for (const zx::TaskHandle& task : finals) {
    OZ_TRY(py::wait_until(deadline, [&](Clock::time_point until) { return task.wait_until(until); }));
  }
  return {};
}

// Waits until the observers have handled every report they accepted, or
// until `deadline`.
PyResult<void> wait_for_reports(Clock::time_point deadline) {
  OZ_TRY(py::wait_until(deadline, [](Clock::time_point until) {
    while (zx::Backlog::outstanding() != 0) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }));
  return {};
}

// Ctrl-C ends every part of the wait: the exception then reaches the
// interpreter's exit, which reports it and goes on.
PyResult<void> wait_at_exit() {
  const auto deadline = Clock::now() + kExitWait;
  PyResult<void> waited = finish_live_pollers(deadline);
  // A forked child runs no sample and sends no report: what it counts is the parent's.
  if (client_core::runtime::forked_child()) return {};
  if (waited) waited = wait_for_reports(deadline);
  // What is still queued goes with the process, but not without a word.
  const std::string why = waited ? "the interpreter's exit stopped waiting for the control plane after " +
                                       std::to_string(kExitWait.count()) + " s"
                                 : std::string("Ctrl-C ended the interpreter's wait for the control plane at exit");
  py::without_lock([&] { zx::observer::log_unsent_at_exit(zx::Backlog::outstanding(), why); });
  // Samples still in Python get what is left of the bound (nothing after a
  // Ctrl-C); after that the interpreter may end their threads, but no
  // thread of the runtime.
  auto stopped = py::stop_calls_into_python(waited ? deadline : Clock::now());
  if (!waited) return tl::unexpected(std::move(waited.error()));
  if (!stopped) return tl::unexpected(std::move(stopped.error()));
  return {};
}

// The telemetry queue's step of the interpreter's exit, after the retries'
// stop (the process's table orders them).
void attach_exit_step() {
  // process life: the telemetry queue
  process_life::attach(process_life::Row::telemetry_queue,
                       {.at_interpreter_exit = [] { py::at_exit_with_lock(&wait_at_exit); }});
}

// The type as the module registers it at import, which also attaches the exit step.
PyResult<PyTypeObject*> registered_poller_type() {
  attach_exit_step();
  return poller_type();
}

// Runs on the task's worker, which waits for the host's snapshot as bytes
// while a thread of its own makes the call under the lock. What that thread
// touches is shared with it: the worker stops waiting at exit.
zx::FetchSnapshot snapshot_fetcher(Ref handle) {
  return [handle = std::make_shared<Ref>(std::move(handle))]() -> tl::expected<std::string, std::string> {
    static constexpr const char* kExiting = "the interpreter is shutting down";
    auto out = std::make_shared<tl::expected<std::string, std::string>>(tl::unexpected(std::string(kExiting)));
    const bool called = py::call_in_python([handle, out] {
      Ref result = Ref::steal(PyObject_CallMethod(handle->get(), "snapshot_query_metrics", nullptr));
      PyResult<py::ByteString> bytes = result ? py::Arg<py::ByteString>::from(result.get()) : py::fetched();
      result.reset();
      if (!bytes) {
        Ref err = std::move(bytes.error()).normalized();
        *out = tl::unexpected(py::exception_text(reinterpret_cast<PyObject*>(Py_TYPE(err.get())), err.get()));
      } else {
        *out = std::move(bytes->bytes);
      }
    });
    if (!called) return tl::unexpected(std::string(kExiting));
    return std::move(*out);
  };
}

// --- QueryZurudObserver ----------------------------------------------------------

struct Observer {
  // Sent on under a shared borrow, from any thread: the queue locks itself.
  mutable std::optional<zx::ObserverSender> sender;
};
using Hooked = py::Shared<Observer>;

PyResult<Ref> observer_new(PyTypeObject* type, Uuid ws) {
  std::optional<zx::ObserverSender> sender = py::without_lock([&] {
    log::debug(zx::kObserverTarget, "initializing new QueryZurudObserver", {{"workspace_id", ws.to_string()}});
    zx::SharedClient client = tl::unexpected(std::string());
    if (auto c = client_core::client_control_plane::control_plane_client()) {
      client = std::shared_ptr<client_core::client_control_plane::ControlPlaneApi>(std::move(*c));
    } else {
      client = tl::unexpected(zx::alternate_text(c.error()));
    }
    auto [tx, rx] = zx::ObserverQueue::make(zx::kQueueCapacity);
    zx::observer::spawn(std::move(client), ws, std::move(rx));
    return std::optional<zx::ObserverSender>(std::move(tx));
  });
  return py::new_instance(type, Observer{std::move(sender)});
}

// Waits for room without the lock and without a limit; a closed queue drops
// the message.
void send(const Observer& o, const char* hook, const Uuid& query_id, zx::ObserverMessage m) {
  py::without_lock([&] {
    log::debug(zx::kObserverTarget, hook, {{"query_id", query_id.to_string()}});
    (void)o.sender->blocking_send(std::move(m));
  });
}

PyResult<Ref> on_query_planned(Hooked self, Uuid q, PyObject* handle, py::ByteString ir,
                               std::optional<py::ByteString> phys_given) {
  std::optional<std::string> phys;
  if (phys_given) phys = std::move(phys_given->bytes);
  PyTypeObject* type = OZ_TRY(poller_type());
  std::optional<zx::PlanNodeKinds> kinds = py::without_lock([&] {
    log::debug(zx::kObserverTarget, "received `on_query_planned` hook", {{"query_id", q.to_string()}});
    std::optional<zx::PlanNodeKinds> k;
    if (phys) k = zx::plan_node_kinds(*phys);
    (void)self->sender->blocking_send(zx::Planned{q, std::move(ir.bytes), std::move(phys), zx::now_utc()});
    return k;
  });
  zx::CancelToken token;
  auto task = zx::spawn_poller(zx::kPollPeriod, token, snapshot_fetcher(Ref::borrow(handle)), *self->sender, q,
                               std::move(kinds));
  auto obj = py::new_instance(type, Poller{token, task, q, false});
  if (!obj) {
    Poller unplaced{token, task, q, false};
    close_poller(unplaced);
    return obj;
  }
  live_pollers().insert(reinterpret_cast<PollerCell*>(obj->get()));
  return obj;
}

// process life: none, a type made once under the interpreter lock, which a fork copies whole
py::TypeCell g_observer_type;
const py::Row kObserverRows[] = {
    py::constructor<&observer_new>({"workspace_id"}),
    py::method<+[](Hooked self, Uuid q) {
      send(*self, "received `on_query_started` hook", q, zx::Started{q, zx::now_utc()});
    }>("on_query_started", {"query_id"}),
    py::method<&on_query_planned>("on_query_planned",
                                  {"query_id", "metric_exporter_handle", "ir_plan", "physical_plan"}),
    py::method<+[](Hooked self, Uuid q, std::string err) {
      send(*self, "received `on_query_failed` hook", q, zx::Failed{q, std::move(err), zx::now_utc()});
    }>("on_query_failed", {"query_id", "err"}),
};
const py::ClassSpec kObserverSpec{"QueryZurudObserver", nullptr, sizeof(py::Cell<Observer>), &py::dealloc<Observer>,
                                  nullptr, nullptr, kObserverRows};

// --- TraceSpan ----------------------------------------------------------------------

constexpr const char* kSpanTypeName = "ostrel_zurud::tracing::TraceSpan";

struct Span {
  unsigned long creator_thread = 0;
};

// The span's own thread only; the instance, exclusively borrowed for the call.
PyResult<Ref> on_creating_thread(py::Exclusive<Span> self) {
  const unsigned long here = PyThread_get_thread_ident();
  if (here != self->creator_thread)
    throw client_core::Panic(std::string(kSpanTypeName) + " is unsendable, but sent to another thread (created on " +
                             std::to_string(self->creator_thread) + ", used on " + std::to_string(here) + ")");
  return Ref::borrow(self.object());
}

PyResult<Ref> span_exit(py::Exclusive<Span> self, PyObject*, PyObject*, PyObject*) {
  OZ_TRY(on_creating_thread(std::move(self)));
  return py::to_py(false);
}

void span_dealloc(PyObject* self) {
  auto* cell = reinterpret_cast<py::Cell<Span>*>(self);
  if (PyThread_get_thread_ident() != cell->value.creator_thread) {
    PyErr_SetString(PyExc_RuntimeError,
                    (std::string(kSpanTypeName) + " is unsendable, but is being dropped on another thread").c_str());
    // Not the object itself: a hook that kept it would hold freed memory.
    PyErr_WriteUnraisable(nullptr);
  }
  py::dealloc<Span>(self);
}

// process life: none, a type made once under the interpreter lock, which a fork copies whole
py::TypeCell g_span_type;
const py::Row kSpanRows[] = {
    py::constructor<+[](PyTypeObject* type, std::string) {
      return py::new_instance(type, Span{PyThread_get_thread_ident()});
    }>({"name"}),
    py::method<&on_creating_thread>("__enter__"),
    py::method<&span_exit>("__exit__", {py::opt("exc_type"), py::opt("exc_value"), py::opt("traceback")}),
};
const py::ClassSpec kSpanSpec{"TraceSpan", nullptr, sizeof(py::Cell<Span>), &span_dealloc, nullptr, nullptr,
                              kSpanRows};

py::PyResult<void> no_adopt(PyTypeObject*) { return {}; }

const py::ClassEntry kClasses[] = {
    {"TraceSpan", [] { return py::type_object(g_span_type, kSpanSpec); }, &no_adopt},
    {"QueryZurudObserver", [] { return py::type_object(g_observer_type, kObserverSpec); }, &no_adopt},
    {"QueryMetricPoller", &registered_poller_type, &no_adopt},
};

}  // namespace

std::span<const py::ClassEntry> classes() { return kClasses; }

}  // namespace ostrel_zurud::telemetry_py
