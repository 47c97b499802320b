/*
 * Runs a query's scan for Python and hands the result over once as an Arrow C stream. scan_flight,
 * registered among the scheduler client's methods during static initialization, waits for the scan
 * and wraps the reader it yields in a FlightResult. __arrow_c_stream__ then moves that reader into
 * a heap-allocated ArrowArrayStream owned by a capsule. After that the FlightResult is empty, and
 * batches reach the consumer without passing through it.
 */
#include "flight_py.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "arrow_ipc/c_export.hpp"
#include "client_core/runtime.hpp"
#include "oz_py/args.hpp"
#include "oz_py/class.hpp"
#include "oz_py/wait.hpp"
#include "ostrel_zurud/flight/scan.hpp"
#include "py_values.hpp"
#include "scheduler_py.hpp"

namespace ostrel_zurud::flight_py {
namespace {

namespace rt = client_core::runtime;
using py::PyResult;
using py::Ref;

template <class F>
PyCFunction as_cfunction(F f) {
  // The step through void (*)() avoids the compiler's warning about casting between unlike
  // function types; the METH_ flags in the method table tell CPython which signature to call.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The mutex sits behind a pointer because std::mutex cannot be moved, while new_flight_result
// moves the whole value into the Python object.
struct FlightResultValue {
  // Taken out once by __arrow_c_stream__; the lock is held only for that.
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();
  std::optional<flight::FlightBatchIter> stream;
};
using ResultCell = py::Cell<FlightResultValue>;

py::TypeCell g_result_type;

constexpr const char* kCapsuleName = "arrow_array_stream";

void release_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (!stream) {
    // A failed lookup leaves a Python exception set, which a destructor has no caller to report
    // to.
    PyErr_Clear();
    return;
  }
  // A consumer that took the stream over left release null.
  // Dropping the reader posts the cancellation of its tasks and returns.
  if (stream->release) stream->release(stream);
  // Releasing frees what the stream holds, not the struct itself, which arrow_c_stream made with
  // new; so it is deleted even when release is null.
  delete stream;
}

PyResult<Ref> arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"schema", false}};
  PyObject* s[1];
  if (auto r = py::parse_fastcall("__arrow_c_stream__", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  // A requested schema is accepted and not used: the stream carries the
  // result's own schema and its batches as received.
  if (s[0] && s[0] != Py_None && !PyCapsule_CheckExact(s[0]))
    return tl::unexpected(py::with_note(
        py::PyErrValue::lazy(py::PyErrValue::Lazy::TypeError,
                             "'" + py::type_name(s[0]) + "' object is not an instance of 'PyCapsule'"),
        "schema"));
  auto* cell = reinterpret_cast<ResultCell*>(self);
  auto borrow = py::SharedBorrow::take(cell->flag);
  if (!borrow) return tl::unexpected(std::move(borrow.error()));
  std::optional<flight::FlightBatchIter> taken;
  {
    std::lock_guard lock(*cell->value.mu);
    if (cell->value.stream) {
      taken.emplace(std::move(*cell->value.stream));
      // Moving from an optional leaves it engaged, so without this reset a second call would
      // export a moved-from reader instead of raising the error below.
      cell->value.stream.reset();
    }
  }
  if (!taken) return py::runtime_error("__arrow_c_stream called more than once on FlightResult");
  auto* stream = new ArrowArrayStream;
  arrow_ipc::export_stream(std::make_unique<flight::FlightBatchIter>(std::move(*taken)), stream);
  PyObject* capsule = PyCapsule_New(stream, kCapsuleName, &release_capsule);
  // With no capsule there is no destructor to run, so the stream is released and freed by hand
  // here.
  if (!capsule) {
    stream->release(stream);
    delete stream;
    return py::fetched();
  }
  return Ref::steal(capsule);
}

PyMethodDef kResultMethods[] = {
    {"__arrow_c_stream__", as_cfunction(py::fastcall<&arrow_c_stream>), METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, schema=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

const py::ClassSpec kResultSpec{"FlightResult",          nullptr, sizeof(ResultCell), &py::dealloc<FlightResultValue>,
                                nullptr,                 nullptr, kResultMethods};

// ---- SchedulerClient.scan_flight ----

PyResult<Ref> scan_flight(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"query_id"}};
  PyObject* s[1];
  if (auto r = py::parse_fastcall("scan_flight", kParams, args, nargs, kwnames, s); !r)
    return tl::unexpected(std::move(r.error()));
  // The id is checked before the wait, so a malformed one fails without starting a scan.
  auto id = scheduler_py::extract_uuid(s[0], "query_id");
  if (!id) return tl::unexpected(std::move(id.error()));
  auto client = scheduler_py::scheduler_record(self);
  if (!client) return tl::unexpected(std::move(client.error()));
  auto done = py::wait(flight::scan_flight(std::move(*client), *id));
  if (!done) return tl::unexpected(std::move(done.error()));
  // Two layers are unwrapped: the expected held an error to raise, while an empty optional inside
  // it becomes None.
  if (!*done) return py::none();
  return new_flight_result(std::move(**done));
}

PyMethodDef kScanMethods[] = {
    {"scan_flight", as_cfunction(py::fastcall<&scan_flight>), METH_FASTCALL | METH_KEYWORDS,
     "scan_flight($self, query_id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyType_Slot kNoSlots[] = {{0, nullptr}};
py::MethodBlock g_scan_block{kScanMethods, kNoSlots};
// The comma expression gives the push a value to initialize with, so it runs once at load, after
// g_scan_block above it is constructed.
const bool g_scan_registered = (py::push_method_block(scheduler_py::scheduler_client_methods(), &g_scan_block), true);

}  // namespace

PyResult<PyTypeObject*> flight_result_type() {
  (void)g_scan_registered;
  return py::type_object(g_result_type, kResultSpec);
}

// The reader is taken by value, so when the type cannot be made it is destroyed on return and its
// tasks are cancelled.
PyResult<Ref> new_flight_result(flight::FlightBatchIter stream) {
  auto type = flight_result_type();
  if (!type) return tl::unexpected(std::move(type.error()));
  FlightResultValue v;
  v.stream.emplace(std::move(stream));
  return py::new_instance(*type, std::move(v));
}

}  // namespace ostrel_zurud::flight_py
