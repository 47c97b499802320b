/*
 * Gives C++ enumerations Python classes whose variants are single shared objects, set as
 * attributes on the type. A description lists the variants and, for some classes, the texts they
 * are parsed from and printed as. The constructor turns it into a class spec, and `make_variants`
 * fills `objects_` in the order of that list. A C++ value then goes out through `object` and a
 * Python object comes in through `extract`. `adopt` instead takes over a type that already has its
 * variants.
 */
#include "ostrel_zurud/models/enums.hpp"

#include <cstring>

#include "contract_utils/try.hpp"
#include "process_life/at_load.hpp"

namespace ostrel_zurud::models {

using py::PyResult;
using py::Ref;

// Builds the slot and method tables behind `spec_`. The spec keeps the address of the slots and of
// this object, so the object must stay where it was built and `slots_` must not grow once the spec
// is set.
template <class E>
EnumClass<E>::EnumClass(EnumDesc<E> desc) : desc_(std::move(desc)) {
  slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&EnumClass::repr)});
  slots_.push_back({Py_nb_int, reinterpret_cast<void*>(&EnumClass::as_int)});
  // Without a hash of its own, a class that compares values is unhashable.
  if (desc_.compares_values) slots_.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&EnumClass::richcompare)});
  // A zero slot ends the list for the C API, so it has to come after the optional comparison slot.
  slots_.push_back({0, nullptr});
  // Without texts there is nothing to parse or print, so such a class gets neither `from_str` nor
  // `as_str`.
  if (!desc_.texts.empty()) {
    rows_.push_back(py::static_method<&EnumClass::from_str>("from_str", {"s"}));
    rows_.push_back(py::method<&EnumClass::as_str>("as_str"));
  }
  spec_ = py::ClassSpec{desc_.name,    desc_.doc, static_cast<int>(sizeof(py::Cell<E>)), &py::dealloc<E>, nullptr,
                        slots_.data(), rows_,     &EnumClass::make_variants,              this};
}

template <class E>
PyResult<void> EnumClass<E>::make_variants(PyObject* type, const void* self) {
  auto* cls = static_cast<EnumClass*>(const_cast<void*>(self));
  // An object is pushed only after its attribute is set, so a run after a failed one goes on at
  // the first missing variant: with two of four made, it starts at index 2. After a full run the
  // loop does nothing.
  for (std::size_t i = cls->objects_.size(); i < cls->desc_.variants.size(); ++i) {
    const auto& [name, value] = cls->desc_.variants[i];
    auto obj = OZ_TRY(py::new_instance(reinterpret_cast<PyTypeObject*>(type), value));
    if (PyObject_SetAttrString(type, name, obj.get()) != 0) return py::fetched();
    cls->objects_.push_back(obj.release());
  }
  return {};
}

// Finds the value's place in `variants` and returns the object at the same place in `objects_`, so
// equal values give the very same Python object and `is` works between them.
template <class E>
PyResult<Ref> EnumClass<E>::object(E value) {
  // Making the type first fills `objects_`; without it the index below could reach into an empty
  // vector.
  OZ_TRY(type());
  for (std::size_t i = 0; i < desc_.variants.size(); ++i) {
    if (desc_.variants[i].second == value) return Ref::borrow(objects_[i]);
  }
  throw client_core::Panic(std::string("a value outside the variants of ") + desc_.name);
}

template <class E>
PyResult<E> EnumClass<E>::extract(PyObject* obj) {
  auto t = OZ_TRY(type());
  if (PyObject_TypeCheck(obj, t)) return value_of(obj);
  return py::not_instance(obj, desc_.name);
}

// Takes over a type made elsewhere together with its variant objects, so that `object` hands out
// the same objects that Python sees as the type's attributes. They are read in the order of
// `variants`, because `object` relies on matching indices. If a variant is missing, the call fails
// before `cell_` is touched.
template <class E>
PyResult<void> EnumClass<E>::adopt(PyTypeObject* type) {
  objects_.clear();
  for (const auto& [name, value] : desc_.variants) {
    PyObject* obj = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name);
    if (!obj) return py::fetched();
    objects_.push_back(obj);  // kept for the process
  }
  // The cell keeps the type for the process, so it takes a reference of its own.
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  cell_.type = type;
  cell_.attrs_filled = true;
  return {};
}

// Gives `LogLevelModel.Info` for that variant. A value not in the list becomes `LogLevelModel.?`,
// so printing still works where `object` and `as_str` would throw.
template <class E>
PyObject* EnumClass<E>::repr(PyObject* self) {
  const EnumClass& cls = enum_class<E>();
  const E v = value_of(self);
  for (const auto& [name, value] : cls.desc_.variants) {
    if (value == v) return PyUnicode_FromFormat("%s.%s", cls.desc_.name, name);
  }
  return PyUnicode_FromFormat("%s.?", cls.desc_.name);
}

template <class E>
PyObject* EnumClass<E>::as_int(PyObject* self) {
  return PyLong_FromLong(static_cast<long>(value_of(self)));
}

template <class E>
PyObject* EnumClass<E>::richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering is left to the other operand; if that declines too, Python raises a TypeError for `<`
  // and the like.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const long long mine = static_cast<long long>(value_of(self));
  long long theirs = 0;
  if (PyObject_TypeCheck(other, Py_TYPE(self))) {
    theirs = static_cast<long long>(value_of(other));
  } else {
    // int, bool and __index__ objects; floats, texts, other enums (int()
    // only) and numbers beyond 64 bits are not comparable.
    theirs = PyLong_AsLongLong(other);
    // -1 is also a valid number, so only a pending exception tells a failed conversion from it.
    // The exception is cleared because NotImplemented must be returned with none set.
    if (theirs == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  // One expression serves both operators: for values 1 and 2, `==` compares false with true and
  // gives false, while `!=` compares false with false and gives true.
  return py::to_py((mine == theirs) == (op == Py_EQ)).release();
}

// No text means the default variant, so `LogLevelModel.from_str(None)` gives Info. Matching is
// exact and case-sensitive: `info` is found, `Info` ends in the error below.
template <class E>
PyResult<Ref> EnumClass<E>::from_str(std::optional<std::string> text) {
  EnumClass& cls = enum_class<E>();
  if (!text) return cls.object(cls.desc_.none_default);
  for (const auto& [t, value] : cls.desc_.texts) {
    if (*text == t) return cls.object(value);
  }
  std::string message = cls.desc_.unknown_text;
  // The message must contain `{}`, or `find` yields npos and `replace` throws std::out_of_range.
  // For the text `warn` the log level message begins `Invalid LogLevelSchema: 'warn'`.
  message.replace(message.find("{}"), 2, *text);
  return py::value_error(std::move(message));
}

// Texts and variants are separate lists, so a variant left out of a non-empty `texts` shows up
// here, as a Panic.
template <class E>
PyResult<Ref> EnumClass<E>::as_str(PyObject* self) {
  const EnumClass& cls = enum_class<E>();
  const E v = value_of(self);
  for (const auto& [t, value] : cls.desc_.texts) {
    if (value == v) return py::to_py(std::string_view(t));
  }
  throw client_core::Panic(std::string("a value outside the variants of ") + cls.desc_.name);
}

// The classes, in the order of their enumerations' definition.

namespace am = api_models;

// process life: none, each class's type made once under the interpreter lock, which a fork copies whole
#define OZ_ENUM_CLASS(E, ...)                      \
  template class EnumClass<E>;                     \
  template <>                                      \
  EnumClass<E>& enum_class() {                     \
    return *OZ_AT_LOAD(new EnumClass<E>(EnumDesc<E>{__VA_ARGS__})); \
  }

// The arguments after the type fill the description in order: name, doc, variants, whether values
// compare, texts, the variant for None and the error message. A new enumerator needs a row in the
// variants, or `object` panics on it, and one in the texts where the class has them.
// OrganizationTierModel and OrganizationSubscriptionStateModel pass false, so `==` on them goes by
// identity, which works because each variant is one shared object.
OZ_ENUM_CLASS(am::AwsConnectionStatusModel, "AwsConnectionStatusModel",
              "Where a workspace's AWS connection is in its lifecycle.",
              {{"Pending", am::AwsConnectionStatusModel::Pending},
               {"Completed", am::AwsConnectionStatusModel::Completed},
               {"Failed", am::AwsConnectionStatusModel::Failed},
               {"Deleted", am::AwsConnectionStatusModel::Deleted}})
OZ_ENUM_CLASS(am::LogLevelModel, "LogLevelModel", nullptr,
              {{"Trace", am::LogLevelModel::Trace}, {"Debug", am::LogLevelModel::Debug}, {"Info", am::LogLevelModel::Info}},
              true,
              {{"trace", am::LogLevelModel::Trace}, {"debug", am::LogLevelModel::Debug}, {"info", am::LogLevelModel::Info}},
              am::LogLevelModel::Info, "Invalid LogLevelSchema: '{}'. Expected one of {'info','debug','trace'}")
OZ_ENUM_CLASS(am::ComputeStatusModel, "ComputeStatusModel", nullptr,
              {{"Starting", am::ComputeStatusModel::Starting},
               {"Idle", am::ComputeStatusModel::Idle},
               {"Running", am::ComputeStatusModel::Running},
               {"Stopping", am::ComputeStatusModel::Stopping},
               {"Stopped", am::ComputeStatusModel::Stopped},
               {"Failed", am::ComputeStatusModel::Failed}})
OZ_ENUM_CLASS(am::ClusterDeploymentModel, "ClusterDeploymentModel", "Where a cluster's compute runs.",
              {{"Aws", am::ClusterDeploymentModel::Aws},
               {"OnPrem", am::ClusterDeploymentModel::OnPrem},
               {"Serverless", am::ClusterDeploymentModel::Serverless},
               {"Kubernetes", am::ClusterDeploymentModel::Kubernetes},
               {"Ray", am::ClusterDeploymentModel::Ray},
               {"BareMetal", am::ClusterDeploymentModel::BareMetal}})
OZ_ENUM_CLASS(am::DBClusterModeModel, "DBClusterModeModel", nullptr,
              {{"Proxy", am::DBClusterModeModel::Proxy}, {"Direct", am::DBClusterModeModel::Direct}}, true,
              {{"proxy", am::DBClusterModeModel::Proxy}, {"direct", am::DBClusterModeModel::Direct}},
              am::DBClusterModeModel::Direct, "Invalid DBClusterModeSchema: '{}'. Expected 'proxy' or 'direct'")
OZ_ENUM_CLASS(am::TerminationReasonModel, "TerminationReasonModel", nullptr,
              {{"StoppedByUser", am::TerminationReasonModel::StoppedByUser},
               {"StoppedInactive", am::TerminationReasonModel::StoppedInactive},
               {"Failed", am::TerminationReasonModel::Failed}})
OZ_ENUM_CLASS(am::DBCPUArchitectureModel, "DBCPUArchitectureModel", nullptr,
              {{"X86_64", am::DBCPUArchitectureModel::X86_64}, {"Arm64", am::DBCPUArchitectureModel::Arm64}}, true,
              {{"x86_64", am::DBCPUArchitectureModel::X86_64}, {"arm64", am::DBCPUArchitectureModel::Arm64}},
              am::DBCPUArchitectureModel::X86_64, "Invalid DBCPUArchitecture: '{}'. Expected 'x86_64' or 'arm64'")
OZ_ENUM_CLASS(am::QueryTypeModel, "QueryTypeModel", nullptr,
              {{"Single", am::QueryTypeModel::Single}, {"Distributed", am::QueryTypeModel::Distributed}})
OZ_ENUM_CLASS(am::QueryEngineModel, "QueryEngineModel", nullptr,
              {{"InMemory", am::QueryEngineModel::InMemory}, {"Streaming", am::QueryEngineModel::Streaming}})
OZ_ENUM_CLASS(am::FileTypeModel, "FileTypeModel", nullptr,
              {{"Parquet", am::FileTypeModel::Parquet},
               {"IPC", am::FileTypeModel::IPC},
               {"Csv", am::FileTypeModel::Csv},
               {"NDJSON", am::FileTypeModel::NDJSON},
               {"JSON", am::FileTypeModel::JSON}})
OZ_ENUM_CLASS(am::QueryExecuteUntilModel, "QueryExecuteUntilModel",
              "How far through the pipeline a query was asked to run.\n\nAnything other than `Execute` means the "
              "query was planned but deliberately\nnever executed, so it has plans and produced no output.",
              {{"OptimizeIr", am::QueryExecuteUntilModel::OptimizeIr},
               {"Plan", am::QueryExecuteUntilModel::Plan},
               {"Execute", am::QueryExecuteUntilModel::Execute}})
OZ_ENUM_CLASS(am::QueryStatusCodeModel, "QueryStatusCodeModel", nullptr,
              {{"Queued", am::QueryStatusCodeModel::Queued},
               {"Scheduled", am::QueryStatusCodeModel::Scheduled},
               {"InProgress", am::QueryStatusCodeModel::InProgress},
               {"Success", am::QueryStatusCodeModel::Success},
               {"Failed", am::QueryStatusCodeModel::Failed},
               {"Canceled", am::QueryStatusCodeModel::Canceled}})
OZ_ENUM_CLASS(am::OrganizationTierModel, "OrganizationTierModel", nullptr,
              {{"FreeTier", am::OrganizationTierModel::FreeTier}, {"PayAsYouGo", am::OrganizationTierModel::PayAsYouGo}},
              false)
OZ_ENUM_CLASS(am::WorkspaceStateModel, "WorkspaceStateModel", nullptr,
              {{"Uninitialized", am::WorkspaceStateModel::Uninitialized},
               {"Pending", am::WorkspaceStateModel::Pending},
               {"Active", am::WorkspaceStateModel::Active},
               {"Failed", am::WorkspaceStateModel::Failed},
               {"Deleted", am::WorkspaceStateModel::Deleted}})
OZ_ENUM_CLASS(am::WorkspaceDeploymentModel, "WorkspaceDeploymentModel", nullptr,
              {{"Aws", am::WorkspaceDeploymentModel::Aws}, {"OnPrem", am::WorkspaceDeploymentModel::OnPrem}})
OZ_ENUM_CLASS(am::OrganizationSubscriptionStateModel, "OrganizationSubscriptionStateModel",
              "Superseded by [`OrganizationTierModel`]. Kept only so that clients up to 0.10.x, which\ndeserialize "
              "[`OrganizationModel`] strictly, can still parse our responses. None of them\nread the value.",
              {{"PreTrial", am::OrganizationSubscriptionStateModel::PreTrial},
               {"Trial", am::OrganizationSubscriptionStateModel::Trial},
               {"TrialExpired", am::OrganizationSubscriptionStateModel::TrialExpired},
               {"Subscribing", am::OrganizationSubscriptionStateModel::Subscribing},
               {"Subscribed", am::OrganizationSubscriptionStateModel::Subscribed},
               {"Unsubscribed", am::OrganizationSubscriptionStateModel::Unsubscribed}},
              false)
OZ_ENUM_CLASS(protos_client_compute::PlanFormat, "PlanFormatPy", nullptr,
              {{"Dot", protos_client_compute::PlanFormat::Dot}, {"Explain", protos_client_compute::PlanFormat::Explain}})

#undef OZ_ENUM_CLASS

}  // namespace ostrel_zurud::models
