#pragma once
// The enum classes: one object per variant, made with the class (so every
// conversion, class attribute and from_str result is that very object),
// shown as "Class.Variant", converted by int(), and (all but two classes)
// compared for equality with their own class and with integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api_models/compute.hpp"
#include "api_models/organization.hpp"
#include "api_models/query.hpp"
#include "api_models/result.hpp"
#include "api_models/workspace.hpp"
#include "ostrel_zurud/py/args.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "protos_client_compute/messages.hpp"

namespace ostrel_zurud::models {

template <class E>
struct EnumDesc {
  const char* name;
  const char* doc;  // null: none
  std::vector<std::pair<const char*, E>> variants;  // in declaration order
  // False: equality and hash by identity (no comparison of values).
  bool compares_values = true;
  // The lowercase texts of from_str/as_str; empty when the class has neither.
  std::vector<std::pair<const char*, E>> texts = {};
  E none_default{};                      // from_str(None)
  const char* unknown_text = nullptr;    // ValueError of from_str; "{}" is the text
};

template <class E>
class EnumClass {
 public:
  explicit EnumClass(EnumDesc<E> desc);
  EnumClass(const EnumClass&) = delete;
  EnumClass& operator=(const EnumClass&) = delete;

  const char* name() const { return desc_.name; }
  py::PyResult<PyTypeObject*> type() { return py::type_object(cell_, spec_); }
  // A new reference to the variant's object.
  py::PyResult<py::Ref> object(E value);
  // The value of an object of this class; any other object is a TypeError.
  py::PyResult<E> extract(PyObject* obj);
  // Takes the type and the variant objects of another copy of the code.
  py::PyResult<void> adopt(PyTypeObject* type);

  // from_str(s) and as_str(), for the classes with texts.
  static py::PyResult<py::Ref> from_str(std::optional<std::string> s);
  static py::PyResult<py::Ref> as_str(PyObject* self);

 private:
  static E value_of(PyObject* self) { return reinterpret_cast<py::Cell<E>*>(self)->value; }
  static py::PyResult<void> make_variants(PyObject* type, const void* self);
  static PyObject* repr(PyObject* self);
  static PyObject* as_int(PyObject* self);
  static PyObject* richcompare(PyObject* self, PyObject* other, int op);

  EnumDesc<E> desc_;
  std::vector<PyObject*> objects_;  // one per variant, kept for the process
  std::vector<PyType_Slot> slots_;
  std::vector<py::Row> rows_;
  py::ClassSpec spec_{};
  py::TypeCell cell_;
};

// The class of each enumeration (enums.cpp).
template <class E>
EnumClass<E>& enum_class();

template <>
EnumClass<api_models::AwsConnectionStatusModel>& enum_class();
template <>
EnumClass<api_models::LogLevelModel>& enum_class();
template <>
EnumClass<api_models::ComputeStatusModel>& enum_class();
template <>
EnumClass<api_models::ClusterDeploymentModel>& enum_class();
template <>
EnumClass<api_models::DBClusterModeModel>& enum_class();
template <>
EnumClass<api_models::TerminationReasonModel>& enum_class();
template <>
EnumClass<api_models::DBCPUArchitectureModel>& enum_class();
template <>
EnumClass<api_models::QueryTypeModel>& enum_class();
template <>
EnumClass<api_models::QueryEngineModel>& enum_class();
template <>
EnumClass<api_models::FileTypeModel>& enum_class();
template <>
EnumClass<api_models::QueryExecuteUntilModel>& enum_class();
template <>
EnumClass<api_models::QueryStatusCodeModel>& enum_class();
template <>
EnumClass<api_models::OrganizationTierModel>& enum_class();
template <>
EnumClass<api_models::WorkspaceStateModel>& enum_class();
template <>
EnumClass<api_models::WorkspaceDeploymentModel>& enum_class();
template <>
EnumClass<api_models::OrganizationSubscriptionStateModel>& enum_class();
template <>
EnumClass<protos_client_compute::PlanFormat>& enum_class();

// An enumeration argument: only an object of its class (or of a subclass)
// is accepted, no texts, no integers.
template <class E>
py::PyResult<E> extract_enum(PyObject* obj) {
  return enum_class<E>().extract(obj);
}

}  // namespace ostrel_zurud::models

namespace ostrel_zurud::py {

// Enumeration arguments, as extract_enum takes them.
template <class E>
struct Arg<E, std::enable_if_t<std::is_enum_v<E>>> {
  static PyResult<E> from(PyObject* obj) { return models::extract_enum<E>(obj); }
};

}  // namespace ostrel_zurud::py
