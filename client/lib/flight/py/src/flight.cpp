#include "ostrel_zurud/flight_py/flight.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "arrow_ipc/c_export.hpp"
#include "client_core/runtime.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_zurud/flight/scan.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "ostrel_zurud/py/wait.hpp"
#include "ostrel_zurud/query_scheduler_py/scheduler.hpp"

namespace ostrel_zurud::flight_py {
namespace {

namespace rt = client_core::runtime;
using py::PyResult;
using py::Ref;

struct FlightResultValue {
  // Taken out once by __arrow_c_stream__, under a shared borrow; the lock is
  // held only for that.
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();
  mutable std::optional<flight::FlightBatchIter> stream;
};

// The requested schema of __arrow_c_stream__: a capsule, accepted and not used.
struct Capsule {
  PyObject* object;
};

// process life: none, a type made once under the interpreter lock, which a fork copies whole
py::TypeCell g_result_type;

constexpr const char* kCapsuleName = "arrow_array_stream";

void release_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (!stream) {
    PyErr_Clear();
    return;
  }
  // A consumer that took the stream over left release null.
  // Dropping the reader posts the cancellation of its tasks and returns.
  if (stream->release) stream->release(stream);
  delete stream;
}

}  // namespace
}  // namespace ostrel_zurud::flight_py

namespace ostrel_zurud::py {
template <>
struct Arg<flight_py::Capsule> {
  static PyResult<flight_py::Capsule> from(PyObject* obj) {
    if (!PyCapsule_CheckExact(obj)) return not_instance(obj, "PyCapsule");
    return flight_py::Capsule{obj};
  }
};
}  // namespace ostrel_zurud::py

namespace ostrel_zurud::flight_py {
namespace {

// The stream carries the result's own schema and its batches as received.
PyResult<Ref> arrow_c_stream(py::Shared<FlightResultValue> self, std::optional<Capsule>) {
  const FlightResultValue& value = *self;
  std::optional<flight::FlightBatchIter> taken;
  {
    std::lock_guard lock(*value.mu);
    if (value.stream) {
      taken.emplace(std::move(*value.stream));
      value.stream.reset();
    }
  }
  if (!taken) return py::runtime_error("__arrow_c_stream called more than once on FlightResult");
  auto* stream = new ArrowArrayStream;
  arrow_ipc::export_stream(std::make_unique<flight::FlightBatchIter>(std::move(*taken)), stream);
  PyObject* capsule = PyCapsule_New(stream, kCapsuleName, &release_capsule);
  if (!capsule) {
    stream->release(stream);
    delete stream;
    return py::fetched();
  }
  return Ref::steal(capsule);
}

const py::Row kResultRows[] = {
    // Consumers of the stream protocol pass `requested_schema` by keyword; `schema` stays for those that used it.
    py::method<&arrow_c_stream>("__arrow_c_stream__", {py::alias(py::opt("requested_schema"), "schema")}),
};
const py::ClassSpec kResultSpec{"FlightResult", nullptr, sizeof(py::Cell<FlightResultValue>),
                                &py::dealloc<FlightResultValue>, nullptr, nullptr, kResultRows};

// ---- SchedulerClient.scan_flight ----

PyResult<Ref> scan_flight(PyObject* self, contract_utils::Uuid id) {
  auto client = OZ_TRY(query_scheduler_py::scheduler_record(self));
  auto stream = OZ_TRY(py::wait(flight::scan_flight(std::move(client), id)));
  if (!stream) return py::none();
  return new_flight_result(std::move(*stream));
}

const py::Row kScanRows[] = {py::method<&scan_flight>("scan_flight", {"query_id"})};
// process life: none, a method block made once under the interpreter lock, read only after
py::MethodBlock g_scan_block{kScanRows};
const bool g_scan_registered = (py::push_method_block(query_scheduler_py::scheduler_client_methods(), &g_scan_block), true);

}  // namespace

PyResult<PyTypeObject*> flight_result_type() {
  (void)g_scan_registered;
  return py::type_object(g_result_type, kResultSpec);
}

PyResult<Ref> new_flight_result(flight::FlightBatchIter stream) {
  auto type = OZ_TRY(flight_result_type());
  FlightResultValue v;
  v.stream.emplace(std::move(stream));
  return py::new_instance(type, std::move(v));
}

std::span<const py::ClassEntry> classes() {
  static constexpr py::ClassEntry kClasses[] = {
      {"FlightResult", &flight_result_type, nullptr},
  };
  return kClasses;
}

}  // namespace ostrel_zurud::flight_py
