#pragma once
// The arguments of Python-visible callables: the one family of extractors,
// keyed by the C++ type a parameter is converted into (Arg<T>). Components add the kinds they own
// (enum members, copies of their classes' values) as specializations. Every
// extraction failure carries the note "while processing '<name>'".

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "contract_utils/try.hpp"
#include "contract_utils/uuid.hpp"
#include "ostrel_zurud/py/core.hpp"

namespace ostrel_zurud::py {

// --- the extractor family --------------------------------------------------

// Arg<T>::from(obj) converts one Python object (never null) into T; the
// failure is the exception without its note.
template <class T, class = void>
struct Arg;

// Takes `obj` (null: the parameter was left out) as a T, the failure noted
// with the parameter's name.
template <class T>
PyResult<T> extract(PyObject* obj, std::string_view name);

// A parameter that may be left out, whose default the implementation gives;
// a value passed is converted as T (None included).
template <class T>
struct OrDefault : std::optional<T> {
  using std::optional<T>::optional;
  OrDefault(std::optional<T> v) : std::optional<T>(std::move(v)) {}  // NOLINT
};

// A byte string: bytes or bytearray whole, any other sequence (not a str)
// item by item, each an integer 0 to 255.
struct ByteString {
  std::string bytes;
};

// Text: a str (or a subclass), as UTF-8.
template <>
struct Arg<std::string> {
  static PyResult<std::string> from(PyObject* obj);
};
// A flag: True or False; numpy's boolean scalar through its truth value.
template <>
struct Arg<bool> {
  static PyResult<bool> from(PyObject* obj);
};
// Unsigned integers: an int or an object with __index__; a negative value is
// the interpreter's OverflowError, one beyond the type's range "number too
// large to fit in target type".
template <>
struct Arg<std::uint32_t> {
  static PyResult<std::uint32_t> from(PyObject* obj);
};
template <>
struct Arg<std::uint64_t> {
  static PyResult<std::uint64_t> from(PyObject* obj);
};
// A signed 32-bit integer: an int or an object with __index__, through the
// interpreter's conversion to a C long.
template <>
struct Arg<std::int32_t> {
  static PyResult<std::int32_t> from(PyObject* obj);
};
// A uuid.UUID instance (subclasses included), read through its `int`.
template <>
struct Arg<contract_utils::Uuid> {
  static PyResult<contract_utils::Uuid> from(PyObject* obj);
};
// A non-negative datetime.timedelta.
template <>
struct Arg<std::chrono::nanoseconds> {
  static PyResult<std::chrono::nanoseconds> from(PyObject* obj);
};
// A dict (or a subclass) of str to str.
template <>
struct Arg<std::map<std::string, std::string>> {
  static PyResult<std::map<std::string, std::string>> from(PyObject* obj);
};
template <>
struct Arg<ByteString> {
  static PyResult<ByteString> from(PyObject* obj);
};
// Any object, borrowed for the call.
template <>
struct Arg<PyObject*> {
  static PyResult<PyObject*> from(PyObject* obj) { return obj; }
};

// None or a T.
template <class T>
struct Arg<std::optional<T>> {
  static PyResult<std::optional<T>> from(PyObject* obj) {
    if (obj == Py_None) return std::optional<T>{};
    auto v = OZ_TRY(Arg<T>::from(obj));
    return std::optional<T>(std::move(v));
  }
};

// Which objects a sequence argument takes besides those that pass the
// interpreter's sequence check.
enum class SequenceCheck {
  OrAbc,    // or an instance of collections.abc.Sequence (the list arguments)
  AbcOnly,  // only instances of collections.abc.Sequence (sys.argv)
};

namespace detail {
// The items of a sequence argument (not a str): an iterator and the length
// as a hint, capped at what is sensible to reserve; a failing length is the
// interpreter's error.
PyResult<std::pair<Ref, std::size_t>> sequence_items(PyObject* obj, SequenceCheck check);
}  // namespace detail

// The items of a sequence, each converted by `item`; iteration decides what
// is read, whatever the length says.
template <class T, class Item>
PyResult<std::vector<T>> read_sequence(PyObject* obj, SequenceCheck check, Item&& item) {
  auto items = OZ_TRY(detail::sequence_items(obj, check));
  std::vector<T> out;
  out.reserve(items.second);
  while (PyObject* next = PyIter_Next(items.first.get())) {
    Ref held = Ref::steal(next);
    out.push_back(OZ_TRY(item(next)));
  }
  if (PyErr_Occurred()) return fetched();
  return out;
}

// Calls f(key, value) for each item of a dict (or a subclass) of str to str,
// in the dict's order; TypeError for any other object, key or value. The
// first failure of f ends it.
template <class F>
PyResult<void> for_each_str_item(PyObject* obj, F&& f) {
  if (!PyDict_Check(obj)) return not_instance(obj, "dict");
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(obj, &pos, &k, &v)) {
    std::string key = OZ_TRY(str_utf8(k));
    std::string value = OZ_TRY(str_utf8(v));
    OZ_TRY(f(std::move(key), std::move(value)));
  }
  return {};
}

// A sequence (a str refused) whose items are Ts.
template <class T>
struct Arg<std::vector<T>> {
  static PyResult<std::vector<T>> from(PyObject* obj) {
    return read_sequence<T>(obj, SequenceCheck::OrAbc, [](PyObject* item) { return Arg<T>::from(item); });
  }
};

namespace detail {
template <class T>
struct MayBeLeftOut : std::false_type {};
template <class T>
struct MayBeLeftOut<std::optional<T>> : std::true_type {};
template <class T>
struct MayBeLeftOut<OrDefault<T>> : std::true_type {};
template <>
struct MayBeLeftOut<PyObject*> : std::true_type {};

template <class T>
struct DefaultedValue {
  using Type = T;
};
template <class T>
struct DefaultedValue<OrDefault<T>> {
  using Type = T;
};

[[noreturn]] void missing_argument(std::string_view name);
}  // namespace detail

template <class T>
PyResult<T> extract(PyObject* obj, std::string_view name) {
  if (!obj) {
    if constexpr (detail::MayBeLeftOut<T>::value) {
      return T{};
    } else {
      detail::missing_argument(name);
    }
  }
  using Value = typename detail::DefaultedValue<T>::Type;
  if constexpr (std::is_same_v<Value, T>) {
    PyResult<T> r = Arg<T>::from(obj);
    if (!r) return tl::unexpected(with_note(std::move(r.error()), name));
    return r;
  } else {
    PyResult<Value> r = Arg<Value>::from(obj);
    if (!r) return tl::unexpected(with_note(std::move(r.error()), name));
    return T(std::move(*r));
  }
}

}  // namespace ostrel_zurud::py
