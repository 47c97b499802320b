#pragma once
// Argument lists of Python-visible callables and the extractors that turn
// Python arguments into the system's own values. Every extraction failure
// carries the note "while processing '<name>'".

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "contract_utils/uri.hpp"
#include "contract_utils/uuid.hpp"
#include "oz_py/core.hpp"

namespace ostrel_zurud::py {

struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;
};

// Parses fast-call arguments into one borrowed slot per parameter (null when
// not passed), with the interpreter's TypeError texts for bad argument lists.
PyResult<void> parse_fastcall(const char* fname, std::span<const Param> params, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for the (tuple, dict) form of constructors.
PyResult<void> parse_tuple_dict(const char* fname, std::span<const Param> params, PyObject* args,
                                PyObject* kwargs, PyObject** out);

// Plain kinds.
PyResult<std::string> extract_str(PyObject* obj, const char* name);
PyResult<std::optional<std::string>> extract_optional_str(PyObject* obj, const char* name);
// None or a non-negative datetime.timedelta.
PyResult<std::optional<std::chrono::nanoseconds>> extract_optional_duration(PyObject* obj, const char* name);
// int, signed 32-bit range.
PyResult<std::int32_t> extract_i32(PyObject* obj, const char* name);
// An int (or an object with __index__) in 0..4294967295.
PyResult<std::uint32_t> extract_u32(PyObject* obj, const char* name);
// None, or as extract_u32.
PyResult<std::optional<std::uint32_t>> extract_optional_u32(PyObject* obj, const char* name);
// A uuid.UUID instance (subclasses included), read through its `int`.
PyResult<contract_utils::Uuid> extract_uuid(PyObject* obj, const char* name);
// None (or not passed), or as extract_uuid.
PyResult<std::optional<contract_utils::Uuid>> extract_optional_uuid(PyObject* obj, const char* name);
// str; "execute" when not passed (obj null).
PyResult<std::string> extract_execute_until(PyObject* obj);

// The items of a list argument, each converted by `item` (a function of one
// PyObject* giving PyResult<T>). A str is refused ("Can't extract `str` to
// `Vec`"), as is anything that is not a sequence.
template <class T, class F>
PyResult<std::vector<T>> extract_list(PyObject* obj, const char* name, F&& item);

// A sequence other than str of str (None gives no list).
PyResult<std::optional<std::vector<std::string>>> extract_labels(PyObject* obj, const char* name = "labels");
// dict of str to str (None is refused).
PyResult<std::map<std::string, std::string>> extract_env_vars(PyObject* obj, const char* name = "env_vars");

// Header names in lower case, unique, in insertion order; values as bytes.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;
inline constexpr std::size_t kMaxExtraHeaders = 24576;

// The three extractors of a gRPC endpoint's options.
PyResult<contract_utils::Uri> parse_uri(PyObject* obj, const char* name = "uri");
PyResult<std::optional<std::string>> parse_domain_name(PyObject* obj, const char* name = "domain_name");
PyResult<std::optional<HeaderMap>> parse_extra_headers(PyObject* obj, const char* name = "extra_headers");

// The checks behind parse_extra_headers, on plain values (no Python): the
// error is the ValueError text.
std::optional<std::string> check_header(std::string_view name, std::string_view value);

namespace detail {
// An iterator over a list argument's items and its length when it has one
// (else 0), or the argument's TypeError.
PyResult<std::pair<Ref, std::size_t>> list_items(PyObject* obj);
PyErrValue noted(PyErrValue e, const char* name);
}  // namespace detail

template <class T, class F>
PyResult<std::vector<T>> extract_list(PyObject* obj, const char* name, F&& item) {
  auto items = detail::list_items(obj);
  if (!items) return tl::unexpected(detail::noted(std::move(items.error()), name));
  std::vector<T> out;
  out.reserve(items->second);
  while (PyObject* next = PyIter_Next(items->first.get())) {
    Ref held = Ref::steal(next);
    PyResult<T> v = item(next);
    if (!v) return tl::unexpected(detail::noted(std::move(v.error()), name));
    out.push_back(std::move(*v));
  }
  if (PyErr_Occurred()) return tl::unexpected(detail::noted(PyErrValue::fetch(), name));
  return out;
}

}  // namespace ostrel_zurud::py
