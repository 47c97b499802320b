/*
 * Turns C++ field values into Python objects, one overload per type, and hands a Python exception
 * back as a failed result. Plain numbers and texts need no Python classes looked up; UUIDs and
 * times need classes from `uuid` and `datetime`, which are fetched once and kept in `g_cached`.
 * The conversions that need them call `cached()` first, so `init_conversions` may run early but
 * does not have to.
 */
#include "ostrel_zurud/models/convert.hpp"

#include "contract_utils/try.hpp"

namespace ostrel_zurud::models {
namespace {

using py::PyResult;
using py::Ref;

struct Cached {
  PyObject* uuid = nullptr;
  PyObject* datetime = nullptr;
  PyObject* utc = nullptr;
};
// process life: none, filled once under the interpreter lock, which a fork copies whole
Cached g_cached;  // filled once under the interpreter lock, kept for the process

// The caller owns the returned reference. The module reference is dropped on return, and the
// attribute lives on by its own count.
PyResult<PyObject*> attr_of(const char* module, const char* name) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return py::fetched();
  PyObject* v = PyObject_GetAttrString(mod.get(), name);
  if (!v) return py::fetched();
  return v;
}

PyResult<const Cached*> cached() {
  if (!g_cached.utc) {
    OZ_TRY(init_conversions());
  }
  return &g_cached;
}

}  // namespace

PyResult<void> init_conversions() {
  if (g_cached.utc) return {};
  auto uuid = OZ_TRY(attr_of("uuid", "UUID"));
  auto datetime = OZ_TRY(attr_of("datetime", "datetime"));
  auto timezone = OZ_TRY(attr_of("datetime", "timezone"));
  PyObject* utc = PyObject_GetAttrString(timezone, "utc");
  Py_DECREF(timezone);
  if (!utc) return py::fetched();
  // The three pointers are stored together after the last lookup has passed, so a non-null `utc`
  // proves the other two are set, and a failed attempt is tried again by the next call.
  g_cached = Cached{uuid, datetime, utc};
  return {};
}

PyResult<Ref> to_value(const std::string& s) { return py::to_py(s); }

PyResult<Ref> to_value(bool b) { return py::to_py(b); }

PyResult<Ref> to_value(double d) {
  PyObject* o = PyFloat_FromDouble(d);
  if (!o) return py::fetched();
  return Ref::steal(o);
}

PyResult<Ref> to_value(std::int64_t i) {
  PyObject* o = PyLong_FromLongLong(i);
  if (!o) return py::fetched();
  return Ref::steal(o);
}

PyResult<Ref> to_value(std::uint64_t u) {
  PyObject* o = PyLong_FromUnsignedLongLong(u);
  if (!o) return py::fetched();
  return Ref::steal(o);
}

PyResult<Ref> to_value(const contract_utils::Uuid& u) {
  auto c = OZ_TRY(cached());
  std::uint64_t hi = 0, lo = 0;
  // Bytes are read most significant first: 0x00 to 0x0f in order give hi 0x0001020304050607 and lo
  // 0x08090a0b0c0d0e0f, which Python integers then join as hi << 64 | lo.
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | u.bytes()[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | u.bytes()[static_cast<std::size_t>(i)];
  Ref high = Ref::steal(PyLong_FromUnsignedLongLong(hi));
  Ref low = Ref::steal(PyLong_FromUnsignedLongLong(lo));
  Ref shift = Ref::steal(PyLong_FromLong(64));
  if (!high || !low || !shift) return py::fetched();
  Ref shifted = Ref::steal(PyNumber_Lshift(high.get(), shift.get()));
  if (!shifted) return py::fetched();
  Ref value = Ref::steal(PyNumber_Or(shifted.get(), low.get()));
  if (!value) return py::fetched();
  // `UUID` takes hex, bytes, bytes_le, fields and int in that order, so four Nones put the number
  // in the `int` place.
  Ref args = Ref::steal(PyTuple_Pack(5, Py_None, Py_None, Py_None, Py_None, value.get()));
  if (!args) return py::fetched();
  PyObject* o = PyObject_Call(c->uuid, args.get(), nullptr);
  if (!o) return py::fetched();
  return Ref::steal(o);
}

PyResult<Ref> to_value(const json_reader::DateTime& t) {
  auto c = OZ_TRY(cached());
  std::uint32_t nanos = t.nanos;
  if (nanos >= 1'000'000'000) {
    // The record already holds the second before the leap second.
    if (PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 1) != 0)
      return py::fetched();
    nanos -= 1'000'000'000;
  }
  const json_reader::DateTime::Civil civil = t.to_civil();
  // Python keeps microseconds, so the rest is cut off, not rounded: nanos of 1'500'001'999 become
  // 500'001'999 after the leap-second step and 500'001 here. A year outside 1 to 9999 makes
  // `datetime` raise.
  Ref args = Ref::steal(Py_BuildValue("(LIIIIII)", static_cast<long long>(civil.year), civil.month, civil.day, civil.hour,
                                      civil.minute, civil.second, nanos / 1000));
  if (!args) return py::fetched();
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "tzinfo", c->utc) != 0) return py::fetched();
  PyObject* o = PyObject_Call(c->datetime, args.get(), kwargs.get());
  if (!o) return py::fetched();
  return Ref::steal(o);
}

PyResult<Ref> to_value(const version_number::Version& v) { return py::to_py(v.to_string()); }

PyResult<Ref> to_value(const api_models::SemVer& v) { return py::to_py(v.to_string()); }

}  // namespace ostrel_zurud::models
