/*
 * Defines the Python classes that hold query settings and the function that builds a
 * PyQuerySettings from its arguments. The Arg specializations convert Python objects to C++
 * values, for the wrapped classes by copying the held value out. serialize_query_settings takes
 * those values, parses the text choices and stores one QuerySettingsValue in a new instance.
 * Errors travel as PyResult through OZ_TRY, so the first failing step decides which exception is
 * raised. The state shared between calls is the type cells, reached through the four type getters.
 */
#include "ostrel_zurud/query_settings_py/settings.hpp"

#include <chrono>

#include "ostrel_zurud/py/class.hpp"

namespace ostrel_zurud::query_settings_py {
namespace {

namespace qset = query_settings;
using py::PyResult;
using py::Ref;

// Gives the parsed value when there is one, otherwise a ValueError with the parser's own text. For
// engine "Auto" that is "expected one of {'auto', 'in-memory', 'streaming', 'gpu'}, got Auto".
template <class E>
PyResult<E> choice(qset::Choice<E> c) {
  if (c.value) return *c.value;
  return py::value_error(std::move(c.error));
}

// Classes made only by functions of the module: calling the class itself is
// refused (an inherited object.__new__ would leave the value unbuilt).
template <const char* Name>
PyResult<Ref> refuse_new(PyTypeObject*, PyObject*, PyObject*) {
  return py::type_error(std::string("No constructor defined for ") + Name);
}
// Named arrays, because a string literal cannot be a template argument and refuse_new takes the
// name as one.
constexpr char kShuffleName[] = "PyShuffleOpts";
constexpr char kSettingsName[] = "PyQuerySettings";

// A bound of PyNumWorkers: None (no bound) or a count of at least 1.
struct Bound {
  // 0 stands for None. The number is free for this because a given 0 is refused on conversion, and
  // to_query_settings leaves out a bound of 0.
  std::uint32_t value = 0;
};

}  // namespace
}  // namespace ostrel_zurud::query_settings_py

namespace ostrel_zurud::py {
// This specialization must be declared before kNumWorkersRows makes the compiler use Arg<Bound>,
// and it cannot be declared inside query_settings_py, so that namespace is closed and reopened
// around it.
template <>
struct Arg<query_settings_py::Bound> {
  static PyResult<query_settings_py::Bound> from(PyObject* obj) {
    if (obj == Py_None) return query_settings_py::Bound{};
    const std::uint32_t v = OZ_TRY(Arg<std::uint32_t>::from(obj));
    if (v == 0) return value_error("invalid zero value");
    return query_settings_py::Bound{v};
  }
};
}  // namespace ostrel_zurud::py

namespace ostrel_zurud::query_settings_py {
namespace {

// --- PyNumWorkers -------------------------------------------------------------

// process life: none, a type made once under the interpreter lock, which a fork copies whole
py::TypeCell g_num_workers_type;
const py::Row kNumWorkersRows[] = {
    py::constructor<+[](PyTypeObject* type, Bound min, Bound max) {
      return py::new_instance(type, qset::NumWorkers{min.value, max.value});
    }>({"min", "max"}),
};
// The cell size and the dealloc function must name the same value type that new_instance stores,
// here NumWorkers. Change them together if the held type changes.
const py::ClassSpec kNumWorkersSpec{"PyNumWorkers", nullptr, sizeof(py::Cell<qset::NumWorkers>),
                                    &py::dealloc<qset::NumWorkers>, nullptr, nullptr, kNumWorkersRows};

// --- PyShuffleOpts --------------------------------------------------------------

// process life: none, a type made once under the interpreter lock, which a fork copies whole
py::TypeCell g_shuffle_type;
// Parses format before compression, so if both texts are wrong the error is about format. The type
// comes from its getter because a static method is not handed one. ShuffleOpts takes its values in
// another order than the parameters: level, format, compression.
PyResult<Ref> shuffle_opts_new(std::string compression, std::string format, std::optional<std::int32_t> level) {
  const qset::ShuffleFormat f = OZ_TRY(choice(qset::parse_shuffle_format(format)));
  const qset::ShuffleCompression c = OZ_TRY(choice(qset::parse_shuffle_compression(compression)));
  PyTypeObject* type = OZ_TRY(py_shuffle_opts_type());
  return py::new_instance(type, qset::ShuffleOpts{level, f, c});
}
const py::Row kShuffleRows[] = {
    py::static_method<&shuffle_opts_new>("new", {"compression", "format", "compression_level"}),
};
// process life: none, the type's slots, which the interpreter reads as it makes the type
PyType_Slot kShuffleSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&refuse_new<kShuffleName>>)},
                               {0, nullptr}};
const py::ClassSpec kShuffleSpec{"PyShuffleOpts", nullptr, sizeof(py::Cell<qset::ShuffleOpts>),
                                 &py::dealloc<qset::ShuffleOpts>, nullptr, kShuffleSlots, kShuffleRows};

// --- PyLineageContext -----------------------------------------------------------

// process life: none, a type made once under the interpreter lock, which a fork copies whole
py::TypeCell g_lineage_type;
// The parent values may be left out. An empty parent text is not the same as none: it stays
// present and is written to the wire as an empty field.
const py::Row kLineageRows[] = {
    py::constructor<+[](PyTypeObject* type, std::string job_namespace, std::string job_name,
                        std::optional<contract_utils::Uuid> parent_run_id,
                        std::optional<std::string> parent_job_namespace, std::optional<std::string> parent_job_name) {
      return py::new_instance(type, qset::LineageContextValue{std::move(job_namespace), std::move(job_name), parent_run_id,
                                                            std::move(parent_job_namespace),
                                                            std::move(parent_job_name)});
    }>({"job_namespace", "job_name", py::opt("parent_run_id"), py::opt("parent_job_namespace"),
        py::opt("parent_job_name")}),
};
const py::ClassSpec kLineageSpec{"PyLineageContext", nullptr, sizeof(py::Cell<qset::LineageContextValue>),
                                 &py::dealloc<qset::LineageContextValue>, nullptr, nullptr, kLineageRows};

// --- PyQuerySettings ------------------------------------------------------------

// process life: none, a type made once under the interpreter lock, which a fork copies whole
py::TypeCell g_settings_type;
PyType_Slot kSettingsSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&refuse_new<kSettingsName>>)},
                                {0, nullptr}};
const py::ClassSpec kSettingsSpec{"PyQuerySettings", nullptr, sizeof(py::Cell<qset::QuerySettingsValue>),
                                  &py::dealloc<qset::QuerySettingsValue>, nullptr, kSettingsSlots};

// Checks the two text choices before building anything, engine first, so a bad engine is reported
// even if execute_until is wrong too.
PyResult<Ref> serialize_query_settings(std::string engine, bool plan_dot, qset::ShuffleOpts shuffle,
                                       std::uint32_t n_retries, std::optional<qset::NumWorkers> workers,
                                       std::optional<qset::DistributedSettingsValue> distributed,
                                       std::optional<std::uint32_t> flags, std::optional<std::chrono::nanoseconds> ttl,
                                       std::optional<bool> maintain, std::int32_t priority,
                                       py::OrDefault<std::string> execute_until) {
  const qset::Engine e = OZ_TRY(choice(qset::parse_engine(engine)));
  const qset::ExecuteUntil u = OZ_TRY(choice(qset::parse_execute_until(execute_until.value_or("execute"))));
  qset::QuerySettingsValue v;
  v.engine = e;
  v.plan_dot = plan_dot;
  v.n_retries = n_retries;
  v.n_workers = workers;
  // Reading distributed_settings does not fill shuffle_opts, so they are joined here, on the
  // function's own copy. Without distributed settings the shuffle argument is still converted, but
  // its value is dropped.
  if (distributed) {
    distributed->shuffle_opts = shuffle;
    v.distributed_settings = distributed;
  }
  v.optimization_flags = flags;
  // Tests presence, not truth: maintain=False alone still creates the flight group, with ttl
  // unset. With neither given, v.flight stays empty and no group is encoded.
  if (ttl || maintain) {
    qset::FlightSettingsValue f;
    if (ttl) {
      const auto ns = ttl->count();
      // Splits the nanosecond count into whole seconds and the rest: 1.5 s is 1'500'000'000 ns and
      // gives seconds 1, nanos 500'000'000.
      f.ttl = qset::Ttl{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
    }
    f.maintain_order = maintain;
    v.flight = f;
  }
  v.priority = priority;
  v.execute_until = u;
  PyTypeObject* type = OZ_TRY(py_query_settings_type());
  return py::new_instance(type, v);
}

// The names pair by position with the parameters of serialize_query_settings, so both lists must
// change together. The default of execute_until also stands twice, here as quoted text and in the
// function as value_or("execute").
const py::Row kSerialize = py::function<&serialize_query_settings>(
    "serialize_query_settings",
    {py::kw("engine"), py::kw("plan_dot"), py::kw("shuffle_opts"), py::kw("n_retries"), py::kw("n_workers"),
     py::kw("distributed_settings"), py::kw("optimization_flags"), py::kw("flight_ttl"),
     py::kw("flight_maintain_order"), py::kw("priority"), py::kw(py::opt("execute_until", "\"execute\""))});

}  // namespace

// Each getter ties one cell to one spec. The Arg conversions below use these same getters, so they
// check against the types that new instances are made from.
PyResult<PyTypeObject*> py_num_workers_type() { return py::type_object(g_num_workers_type, kNumWorkersSpec); }
PyResult<PyTypeObject*> py_shuffle_opts_type() { return py::type_object(g_shuffle_type, kShuffleSpec); }
PyResult<PyTypeObject*> py_lineage_context_type() { return py::type_object(g_lineage_type, kLineageSpec); }
PyResult<PyTypeObject*> py_query_settings_type() { return py::type_object(g_settings_type, kSettingsSpec); }

const py::Row& serialize_query_settings_row() { return kSerialize; }

// The array is static because the returned span only points at it.
std::span<const py::ClassEntry> classes() {
  static constexpr py::ClassEntry kClasses[] = {
      {"PyLineageContext", &py_lineage_context_type, nullptr},
      {"PyNumWorkers", &py_num_workers_type, nullptr},
      {"PyQuerySettings", &py_query_settings_type, nullptr},
      {"PyShuffleOpts", &py_shuffle_opts_type, nullptr},
  };
  return kClasses;
}

}  // namespace ostrel_zurud::query_settings_py

namespace ostrel_zurud::py {

namespace qset = query_settings;

PyResult<qset::QuerySettingsValue> Arg<qset::QuerySettingsValue>::from(PyObject* obj) {
  return copy_of<qset::QuerySettingsValue>(obj, &query_settings_py::py_query_settings_type, "PyQuerySettings");
}
PyResult<qset::LineageContextValue> Arg<qset::LineageContextValue>::from(PyObject* obj) {
  return copy_of<qset::LineageContextValue>(obj, &query_settings_py::py_lineage_context_type, "PyLineageContext");
}
PyResult<qset::ShuffleOpts> Arg<qset::ShuffleOpts>::from(PyObject* obj) {
  return copy_of<qset::ShuffleOpts>(obj, &query_settings_py::py_shuffle_opts_type, "PyShuffleOpts");
}
PyResult<qset::NumWorkers> Arg<qset::NumWorkers>::from(PyObject* obj) {
  return copy_of<qset::NumWorkers>(obj, &query_settings_py::py_num_workers_type, "PyNumWorkers");
}

// Reads attributes by name without checking the class, so an object with these seven attributes of
// the right types will do. shuffle_opts is not read here; serialize_query_settings sets it
// afterwards.
PyResult<qset::DistributedSettingsValue> Arg<qset::DistributedSettingsValue>::from(PyObject* obj) {
  // T must own its data: v drops its reference to the attribute on return, so a view into the
  // Python object could dangle. A failed lookup passes on Python's own exception.
  auto attr = [&]<class T>(const char* name) -> PyResult<T> {
    Ref v = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!v) return fetched();
    return Arg<T>::from(v.get());
  };
  qset::DistributedSettingsValue d;
  d.sort_partitioned = OZ_TRY(attr.template operator()<bool>("sort_partitioned"));
  d.pre_aggregation = OZ_TRY(attr.template operator()<bool>("pre_aggregation"));
  d.expression_lowering = OZ_TRY(attr.template operator()<std::optional<bool>>("expression_lowering"));
  d.equi_join_broadcast_limit = OZ_TRY(attr.template operator()<std::uint64_t>("equi_join_broadcast_limit"));
  d.partitions_per_worker = OZ_TRY(attr.template operator()<std::optional<std::uint32_t>>("partitions_per_worker"));
  const std::string ops = OZ_TRY(attr.template operator()<std::string>("single_worker_ops"));
  d.single_worker_ops = OZ_TRY(query_settings_py::choice(qset::parse_single_worker_ops(ops)));
  const std::string planner = OZ_TRY(attr.template operator()<std::string>("planner"));
  d.planner = OZ_TRY(query_settings_py::choice(qset::parse_planner(planner)));
  return d;
}

}  // namespace ostrel_zurud::py
