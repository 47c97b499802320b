#pragma once
// The conversion of record fields into Python values, one overload per field
// type, the same for every class. Each read makes a new value (a nested
// record becomes a new object over a copy); enumeration values are the
// cached variant objects.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "api_models/semver.hpp"
#include "contract_utils/try.hpp"
#include "contract_utils/uuid.hpp"
#include "json_reader/datetime.hpp"
#include "ostrel_zurud/models/enums.hpp"
#include "ostrel_zurud/models/records.hpp"
#include "version_number/version.hpp"

namespace ostrel_zurud::models {

// Looks up uuid.UUID, datetime.datetime and datetime.timezone.utc once (at
// import; a conversion before that looks them up itself).
py::PyResult<void> init_conversions();

py::PyResult<py::Ref> to_value(const std::string& s);
py::PyResult<py::Ref> to_value(bool b);
py::PyResult<py::Ref> to_value(double d);
py::PyResult<py::Ref> to_value(std::int64_t i);
py::PyResult<py::Ref> to_value(std::uint64_t u);
inline py::PyResult<py::Ref> to_value(std::int32_t i) { return to_value(static_cast<std::int64_t>(i)); }
inline py::PyResult<py::Ref> to_value(std::uint32_t u) { return to_value(static_cast<std::uint64_t>(u)); }
// uuid.UUID(None, None, None, None, <the 128-bit value>)
py::PyResult<py::Ref> to_value(const contract_utils::Uuid& u);
// An aware datetime in UTC with microseconds (finer digits cut off); a leap
// second reads as second 59 after a warning; years Python cannot hold raise
// its ValueError.
py::PyResult<py::Ref> to_value(const json_reader::DateTime& t);
// "1.4.0rc2", "0.9.2b3"
py::PyResult<py::Ref> to_value(const version_number::Version& v);
// "2.1.0-beta.3+7f3a"
py::PyResult<py::Ref> to_value(const api_models::SemVer& v);
py::PyResult<py::Ref> to_value(const api_models::InstanceSpecsModel& v);

template <class E>
  requires std::is_enum_v<E>
py::PyResult<py::Ref> to_value(E e);
template <class T>
py::PyResult<py::Ref> to_value(const std::optional<T>& v);
template <class T>
py::PyResult<py::Ref> to_value(const std::vector<T>& v);
// A list in the set's (ascending) order.
template <class T>
py::PyResult<py::Ref> to_value(const std::set<T>& v);
template <class K, class V>
py::PyResult<py::Ref> to_value(const std::map<K, V>& m);
template <class R>
  requires std::is_class_v<R>
py::PyResult<py::Ref> to_value(const R& record);

template <class E>
  requires std::is_enum_v<E>
py::PyResult<py::Ref> to_value(E e) {
  return enum_class<E>().object(e);
}

template <class T>
py::PyResult<py::Ref> to_value(const std::optional<T>& v) {
  if (!v) return py::none();
  return to_value(*v);
}

// A list of the items in the container's order.
template <class C>
py::PyResult<py::Ref> to_list(const C& items) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return py::fetched();
  Py_ssize_t i = 0;
  for (const auto& each : items) {
    auto item = OZ_TRY(to_value(each));
    PyList_SetItem(list.get(), i++, item.release());  // steals
  }
  return list;
}

template <class T>
py::PyResult<py::Ref> to_value(const std::vector<T>& v) {
  return to_list(v);
}

template <class T>
py::PyResult<py::Ref> to_value(const std::set<T>& v) {
  return to_list(v);
}

template <class K, class V>
py::PyResult<py::Ref> to_value(const std::map<K, V>& m) {
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return py::fetched();
  for (const auto& [k, v] : m) {
    auto key = OZ_TRY(to_value(k));
    auto value = OZ_TRY(to_value(v));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return py::fetched();
  }
  return dict;
}

template <class R>
  requires std::is_class_v<R>
py::PyResult<py::Ref> to_value(const R& record) {
  return into_py(R(record));
}

// The getter of one record member: `&field<&Record::member>`.
template <auto M>
py::PyResult<py::Ref> field(const typename MemberOf<decltype(M)>::Record& record) {
  return to_value(record.*M);
}

}  // namespace ostrel_zurud::models
