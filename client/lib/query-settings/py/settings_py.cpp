/*
 * Defines four Python classes that each hold a plain settings value in a cell, and the function
 * that builds the query-settings one. That function converts its keyword arguments, copies the
 * values out of the worker and shuffle objects, parses the option texts and wraps the result in a
 * new object. The extractors at the end go the other way and copy a held value out for C++
 * callers. A class's method block joins its registry during static initialization; its type object
 * is obtained later through py::type_object, from a type cell and a spec that points to that
 * registry.
 */
#include "settings_py.hpp"

#include "oz_py/args.hpp"
#include "oz_py/class.hpp"
#include "py_values.hpp"

namespace ostrel_zurud::scheduler_py {
namespace {

namespace qs = query_settings;
using py::Param;

// Python picks the call signature from the METH_ flags and not from this pointer type, so the
// flags beside each use must match the real function. The step through void (*)() avoids the
// compiler's warning about mismatched function types.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Lets an error leave a function whose result type differs. It moves the error out, so r is spent
// afterwards.
template <class T>
tl::unexpected<py::PyErrValue> fail(PyResult<T>& r) {
  return tl::unexpected(std::move(r.error()));
}

// Turns a refused option text into a ValueError carrying the parser's message.
template <class E>
PyResult<E> choice(qs::Choice<E> c) {
  if (c.value) return *c.value;
  return py::value_error(std::move(c.error));
}

// Copies the value of a Cell<T> under a shared borrow.
template <class T>
PyResult<T> copy_value(PyObject* obj) {
  // The cast is unchecked: obj must already have passed expect_instance for the type that holds a
  // T.
  auto* cell = reinterpret_cast<py::Cell<T>*>(obj);
  // The borrow lasts until the return has copied the value; if it cannot be taken, the value is
  // not touched.
  auto b = py::SharedBorrow::take(cell->flag);
  if (!b) return tl::unexpected(std::move(b.error()));
  return cell->value;
}

// Classes made only by functions of the module: calling the class itself is
// refused (an inherited object.__new__ would leave the value unbuilt).
template <const char* Name>
PyResult<Ref> refuse_new(PyTypeObject*, PyObject*, PyObject*) {
  return py::type_error(std::string("No constructor defined for ") + Name);
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char kShuffleName[] = "PyShuffleOpts";
constexpr char kSettingsName[] = "PyQuerySettings";

// --- PyNumWorkers -------------------------------------------------------------

py::MethodRegistry g_num_workers_methods;
py::TypeCell g_num_workers_type;

// None becomes 0, the stored form of no bound, so a literal 0 has to be refused or it would
// silently mean unbounded: None gives 0, 4 gives 4, 0 gives a ValueError.
PyResult<std::uint32_t> bound(PyObject* obj, const char* name) {
  if (obj == Py_None) return 0u;
  auto v = extract_u32(obj, name);
  if (!v) return fail(v);
  if (*v == 0) return tl::unexpected(py::with_note(py::PyErrValue::lazy(py::PyErrValue::Lazy::ValueError,
                                                                        "invalid zero value"),
                                                   name));
  return *v;
}

// Converts min before max, so when both are bad the error names min.
PyResult<Ref> num_workers_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"min"}, {"max"}};
  PyObject* s[2];
  if (auto r = py::parse_tuple_dict("PyNumWorkers", kParams, args, kwargs, s); !r) return fail(r);
  auto min = bound(s[0], "min");
  if (!min) return fail(min);
  auto max = bound(s[1], "max");
  if (!max) return fail(max);
  return py::new_instance(type, qs::NumWorkers{*min, *max});
}

// The zero entry ends the slot list.
PyType_Slot kNumWorkersSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&num_workers_new>)}, {0, nullptr}};
py::MethodBlock g_num_workers_block{nullptr, kNumWorkersSlots};
// The comma expression makes the push run as this constant's initializer. Initialization follows
// the order of definition within a file, so the registry and the block must stay above it.
const bool g_num_workers_registered = (py::push_method_block(g_num_workers_methods, &g_num_workers_block), true);
// The text up to the -- line is the form from which Python takes a signature for help and
// inspection; the arguments accepted are decided by kParams, so the two must be kept in step.
const py::ClassSpec kNumWorkersSpec{"PyNumWorkers", "PyNumWorkers(min, max)\n--\n\n", sizeof(py::Cell<qs::NumWorkers>),
                                    &py::dealloc<qs::NumWorkers>, &g_num_workers_methods};

// --- PyShuffleOpts --------------------------------------------------------------

py::MethodRegistry g_shuffle_methods;
py::TypeCell g_shuffle_type;

// The static method behind PyShuffleOpts.new, which stands in for the refused constructor; its
// first parameter is the unused self.
PyResult<Ref> shuffle_opts_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param kParams[] = {{"compression"}, {"format"}, {"compression_level"}};
  PyObject* s[3];
  if (auto r = py::parse_fastcall("new", kParams, args, nargs, kwnames, s); !r) return fail(r);
  auto compression = py::extract_str(s[0], "compression");
  if (!compression) return fail(compression);
  auto format = py::extract_str(s[1], "format");
  if (!format) return fail(format);
  std::optional<std::int32_t> level;
  // None leaves the level unset, which is kept distinct from a level of 0.
  if (s[2] != Py_None) {
    auto l = py::extract_i32(s[2], "compression_level");
    if (!l) return fail(l);
    level = *l;
  }
  // Option texts are parsed after all three arguments have converted, so a compression_level of
  // the wrong type is reported before an unknown format.
  auto f = choice(qs::parse_shuffle_format(*format));
  if (!f) return fail(f);
  auto c = choice(qs::parse_shuffle_compression(*compression));
  if (!c) return fail(c);
  auto type = py_shuffle_opts_type();
  if (!type) return fail(type);
  // The struct's order is level, format, compression, the reverse of the argument order.
  return py::new_instance(*type, qs::ShuffleOpts{level, *f, *c});
}

// METH_STATIC makes it callable on the class itself, with no instance needed.
PyMethodDef kShuffleMethods[] = {{"new", as_cfunction(py::fastcall<&shuffle_opts_new>),
                                  METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                                  "new(compression, format, compression_level)\n--\n\n"},
                                 {nullptr, nullptr, 0, nullptr}};
PyType_Slot kShuffleSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&refuse_new<kShuffleName>>)},
                               {0, nullptr}};
py::MethodBlock g_shuffle_block{kShuffleMethods, kShuffleSlots};
const bool g_shuffle_registered = (py::push_method_block(g_shuffle_methods, &g_shuffle_block), true);
const py::ClassSpec kShuffleSpec{"PyShuffleOpts", nullptr, sizeof(py::Cell<qs::ShuffleOpts>),
                                 &py::dealloc<qs::ShuffleOpts>, &g_shuffle_methods};

// --- PyLineageContext -----------------------------------------------------------

py::MethodRegistry g_lineage_methods;
py::TypeCell g_lineage_type;

PyResult<Ref> lineage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The false entries may be left out, matching the =None defaults in the signature text below.
  static const Param kParams[] = {{"job_namespace"},
                                  {"job_name"},
                                  {"parent_run_id", false},
                                  {"parent_job_namespace", false},
                                  {"parent_job_name", false}};
  PyObject* s[5];
  if (auto r = py::parse_tuple_dict("PyLineageContext", kParams, args, kwargs, s); !r) return fail(r);
  qs::LineageContextValue v;
  auto ns = py::extract_str(s[0], "job_namespace");
  if (!ns) return fail(ns);
  auto name = py::extract_str(s[1], "job_name");
  if (!name) return fail(name);
  auto run = extract_optional_uuid(s[2], "parent_run_id");
  if (!run) return fail(run);
  auto pns = py::extract_optional_str(s[3], "parent_job_namespace");
  if (!pns) return fail(pns);
  auto pname = py::extract_optional_str(s[4], "parent_job_name");
  if (!pname) return fail(pname);
  // Filled in after the last conversion, so the moves happen once nothing can fail on the
  // arguments any more.
  v.job_namespace = std::move(*ns);
  v.job_name = std::move(*name);
  v.parent_run_id = *run;
  v.parent_job_namespace = std::move(*pns);
  v.parent_job_name = std::move(*pname);
  return py::new_instance(type, std::move(v));
}

PyType_Slot kLineageSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&lineage_new>)}, {0, nullptr}};
py::MethodBlock g_lineage_block{nullptr, kLineageSlots};
const bool g_lineage_registered = (py::push_method_block(g_lineage_methods, &g_lineage_block), true);
const py::ClassSpec kLineageSpec{
    "PyLineageContext",
    "PyLineageContext(job_namespace, job_name, parent_run_id=None, parent_job_namespace=None, parent_job_name=None)\n"
    "--\n\n",
    sizeof(py::Cell<qs::LineageContextValue>), &py::dealloc<qs::LineageContextValue>, &g_lineage_methods};

// --- PyQuerySettings ------------------------------------------------------------

py::MethodRegistry g_settings_methods;
py::TypeCell g_settings_type;
// Calling PyQuerySettings is refused; in this module its instances come from
// serialize_query_settings.
PyType_Slot kSettingsSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&refuse_new<kSettingsName>>)},
                                {0, nullptr}};
py::MethodBlock g_settings_block{nullptr, kSettingsSlots};
const bool g_settings_registered = (py::push_method_block(g_settings_methods, &g_settings_block), true);
const py::ClassSpec kSettingsSpec{"PyQuerySettings", nullptr, sizeof(py::Cell<qs::QuerySettingsValue>),
                                  &py::dealloc<qs::QuerySettingsValue>, &g_settings_methods};

// The seven attributes of a distributed-settings object, read in order.
PyResult<qs::DistributedSettingsValue> read_distributed(PyObject* obj) {
  // Holds the attribute's new reference until the reader returns. A missing attribute comes back
  // as the exception Python raised.
  auto attr = [&](const char* a) -> PyResult<Ref> {
    Ref v = Ref::steal(PyObject_GetAttrString(obj, a));
    if (!v) return py::fetched();
    return v;
  };
  qs::DistributedSettingsValue d;
  auto sp = attr("sort_partitioned");
  if (!sp) return fail(sp);
  // The null name adds no note here; serialize_query_settings notes the whole object as
  // distributed_settings instead.
  auto spv = extract_bool(sp->get(), nullptr);
  if (!spv) return fail(spv);
  auto pa = attr("pre_aggregation");
  if (!pa) return fail(pa);
  auto pav = extract_bool(pa->get(), nullptr);
  if (!pav) return fail(pav);
  auto el = attr("expression_lowering");
  if (!el) return fail(el);
  auto elv = extract_optional_bool(el->get(), nullptr);
  if (!elv) return fail(elv);
  auto ej = attr("equi_join_broadcast_limit");
  if (!ej) return fail(ej);
  auto ejv = extract_u64(ej->get(), nullptr);
  if (!ejv) return fail(ejv);
  auto ppw = attr("partitions_per_worker");
  if (!ppw) return fail(ppw);
  std::optional<std::uint32_t> ppwv;
  // None is tested first because extract_u32 would refuse it. Unset stays distinct from 0.
  if (ppw->get() != Py_None) {
    auto v = extract_u32(ppw->get(), nullptr);
    if (!v) return fail(v);
    ppwv = *v;
  }
  auto swo = attr("single_worker_ops");
  if (!swo) return fail(swo);
  auto swot = py::str_utf8(swo->get());
  if (!swot) return fail(swot);
  // An unknown text is refused at once, before planner is read.
  auto swov = choice(qs::parse_single_worker_ops(*swot));
  if (!swov) return fail(swov);
  auto pl = attr("planner");
  if (!pl) return fail(pl);
  auto plt = py::str_utf8(pl->get());
  if (!plt) return fail(plt);
  auto plv = choice(qs::parse_planner(*plt));
  if (!plv) return fail(plv);
  // shuffle_opts keeps its default here; serialize_query_settings fills it from the separate
  // argument.
  d.sort_partitioned = *spv;
  d.pre_aggregation = *pav;
  d.expression_lowering = *elv;
  d.equi_join_broadcast_limit = *ejv;
  d.partitions_per_worker = ppwv;
  d.single_worker_ops = *swov;
  d.planner = *plv;
  return d;
}

// Works in two passes: the arguments are converted in signature order, then the engine and
// execute_until texts are parsed and the value is put together. A priority of the wrong type is
// therefore reported before an unknown engine, whereas the option texts inside
// distributed_settings are already parsed in the first pass.
PyResult<Ref> serialize_query_settings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The first flag marks a required argument and the second a keyword-only one, as the * in the
  // signature text says; execute_until alone may be left out.
  static const Param kParams[] = {
      {"engine", true, true},           {"plan_dot", true, true},          {"shuffle_opts", true, true},
      {"n_retries", true, true},        {"n_workers", true, true},         {"distributed_settings", true, true},
      {"optimization_flags", true, true}, {"flight_ttl", true, true},      {"flight_maintain_order", true, true},
      {"priority", true, true},         {"execute_until", false, true}};
  // One slot per entry of kParams, in the same order. A parameter inserted in the middle shifts
  // the indexes used below.
  PyObject* s[11];
  if (auto r = py::parse_fastcall("serialize_query_settings", kParams, args, nargs, kwnames, s); !r) return fail(r);
  auto engine = py::extract_str(s[0], "engine");
  if (!engine) return fail(engine);
  auto plan_dot = extract_bool(s[1], "plan_dot");
  if (!plan_dot) return fail(plan_dot);
  auto shuffle_type = py_shuffle_opts_type();
  if (!shuffle_type) return fail(shuffle_type);
  // This check has to precede copy_value, which casts without looking.
  if (auto r = expect_instance(s[2], *shuffle_type, "PyShuffleOpts", "shuffle_opts"); !r) return fail(r);
  // Read and checked even when distributed_settings is None, although the value is then not
  // carried into the result.
  auto shuffle = copy_value<qs::ShuffleOpts>(s[2]);
  if (!shuffle) return tl::unexpected(py::with_note(std::move(shuffle.error()), "shuffle_opts"));
  auto n_retries = extract_u32(s[3], "n_retries");
  if (!n_retries) return fail(n_retries);
  std::optional<qs::NumWorkers> workers;
  // None means no worker setting at all, which differs from a PyNumWorkers whose two bounds are
  // None.
  if (s[4] != Py_None) {
    auto wt = py_num_workers_type();
    if (!wt) return fail(wt);
    if (auto r = expect_instance(s[4], *wt, "PyNumWorkers", "n_workers"); !r) return fail(r);
    auto w = copy_value<qs::NumWorkers>(s[4]);
    if (!w) return tl::unexpected(py::with_note(std::move(w.error()), "n_workers"));
    workers = *w;
  }
  std::optional<qs::DistributedSettingsValue> distributed;
  if (s[5] != Py_None) {
    auto d = read_distributed(s[5]);
    // The note goes on here because the attribute readers were given no name.
    if (!d) return tl::unexpected(py::with_note(std::move(d.error()), "distributed_settings"));
    distributed = *d;
  }
  auto flags = py::extract_optional_u32(s[6], "optimization_flags");
  if (!flags) return fail(flags);
  auto ttl = py::extract_optional_duration(s[7], "flight_ttl");
  if (!ttl) return fail(ttl);
  auto maintain = extract_optional_bool(s[8], "flight_maintain_order");
  if (!maintain) return fail(maintain);
  auto priority = py::extract_i32(s[9], "priority");
  if (!priority) return fail(priority);
  auto until = py::extract_execute_until(s[10]);
  if (!until) return fail(until);

  // From here on the arguments are plain C++ values; the two texts left are matched exactly,
  // including case.
  auto e = choice(qs::parse_engine(*engine));
  if (!e) return fail(e);
  auto u = choice(qs::parse_execute_until(*until));
  if (!u) return fail(u);
  qs::QuerySettingsValue v;
  v.engine = *e;
  v.plan_dot = *plan_dot;
  v.n_retries = *n_retries;
  v.n_workers = workers;
  if (distributed) {
    // The shuffle options travel inside the distributed group, so they must be set before the
    // group is copied into v.
    distributed->shuffle_opts = *shuffle;
    v.distributed_settings = distributed;
  }
  v.optimization_flags = *flags;
  // Tests presence and not truth: flight_maintain_order=False still creates the group, while None
  // for both leaves flight unset.
  if (*ttl || *maintain) {
    qs::FlightSettingsValue f;
    if (*ttl) {
      // The count is split as nanoseconds, which keeps nanos below 1e9: 1,500,000,000 becomes 1
      // second and 500,000,000 nanos.
      const auto ns = (*ttl)->count();
      f.ttl = qs::Ttl{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
    }
    f.maintain_order = *maintain;
    v.flight = f;
  }
  v.priority = *priority;
  v.execute_until = *u;
  auto type = py_query_settings_type();
  if (!type) return fail(type);
  return py::new_instance(*type, v);
}

// Needs static storage, since Python function objects keep a pointer to their definition instead
// of a copy.
PyMethodDef kSerialize = {
    "serialize_query_settings", as_cfunction(py::fastcall<&serialize_query_settings>), METH_FASTCALL | METH_KEYWORDS,
    "serialize_query_settings(*, engine, plan_dot, shuffle_opts, n_retries, n_workers, distributed_settings, "
    "optimization_flags, flight_ttl, flight_maintain_order, priority, execute_until=\"execute\")\n--\n\n"};

}  // namespace

// Relies on the registry having been filled during static initialization, so it should not be
// called from another file's static initializer, which may run earlier.
PyResult<PyTypeObject*> py_num_workers_type() {
  (void)g_num_workers_registered;
  return py::type_object(g_num_workers_type, kNumWorkersSpec);
}
PyResult<PyTypeObject*> py_shuffle_opts_type() {
  (void)g_shuffle_registered;
  return py::type_object(g_shuffle_type, kShuffleSpec);
}
PyResult<PyTypeObject*> py_lineage_context_type() {
  (void)g_lineage_registered;
  return py::type_object(g_lineage_type, kLineageSpec);
}
PyResult<PyTypeObject*> py_query_settings_type() {
  (void)g_settings_registered;
  return py::type_object(g_settings_type, kSettingsSpec);
}

// The result is a copy, independent of the Python object afterwards. A wrong type and a refused
// borrow both carry the argument's name.
PyResult<qs::QuerySettingsValue> extract_settings(PyObject* obj, const char* name) {
  auto type = py_query_settings_type();
  if (!type) return fail(type);
  if (auto r = expect_instance(obj, *type, "PyQuerySettings", name); !r) return fail(r);
  auto v = copy_value<qs::QuerySettingsValue>(obj);
  if (!v) return tl::unexpected(py::with_note(std::move(v.error()), name));
  return v;
}

// Null or None gives an empty optional as a success; an object of another type is a TypeError and
// is not treated as absent.
PyResult<std::optional<qs::LineageContextValue>> extract_lineage_context(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::optional<qs::LineageContextValue>{};
  auto type = py_lineage_context_type();
  if (!type) return fail(type);
  if (auto r = expect_instance(obj, *type, "PyLineageContext", name); !r) return fail(r);
  auto v = copy_value<qs::LineageContextValue>(obj);
  if (!v) return tl::unexpected(py::with_note(std::move(v.error()), name));
  return std::optional<qs::LineageContextValue>(std::move(*v));
}

// Points at the static definition, so the caller must not free it.
PyMethodDef* serialize_query_settings_def() { return &kSerialize; }

}  // namespace ostrel_zurud::scheduler_py
