/*
 * Turns Python objects into C++ values for callables. An `Arg<T>::from` takes a Python object and
 * returns either the converted value or the Python error as a `PyResult`. Integers go through the
 * index protocol and are range-checked before they are narrowed; UUIDs and timedeltas are first
 * matched against their standard-library class, then read through their attributes.
 * `sequence_items` provides the iterator and size hint for list-like arguments. The code calls the
 * interpreter throughout and caches classes in plain statics, so it must run with the interpreter
 * lock held.
 */
#include "ostrel_zurud/py/args.hpp"

#include <array>
#include <algorithm>

#include "contract_utils/try.hpp"

namespace ostrel_zurud::py {
namespace {

// A class of a standard module, looked up once and kept for the process's life.
PyObject* module_class(PyObject*& cell, const char* module, const char* name) {
  // A failed import or lookup leaves the cell null with the Python exception set, so a later call
  // tries again.
  if (!cell) {
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) return nullptr;
    cell = PyObject_GetAttrString(mod, name);
    Py_DECREF(mod);
  }
  // The cell keeps the reference that the lookup gave; callers get a borrowed pointer and must not
  // release it.
  return cell;
}

PyObject* timedelta_type() {
  // process life: none, the interpreter's class, looked up once under its lock
  static constinit PyObject* cls = nullptr;
  return module_class(cls, "datetime", "timedelta");
}

PyObject* uuid_type() {
  // process life: none, the interpreter's class, looked up once under its lock
  static constinit PyObject* cls = nullptr;
  return module_class(cls, "uuid", "UUID");
}

// A timedelta's days, seconds and microseconds, summed in microseconds with
// the interpreter's integers: a subclass's attributes may read any integer,
// and no sum of them may wrap.
PyResult<Ref> timedelta_micros(PyObject* obj) {
  // A negative timedelta has negative days and non-negative other parts, so only the sum shows the
  // sign: days -1, seconds 86399, microseconds 999999 gives -86400000000 + 86399000000 + 999999 =
  // -1.
  static constexpr std::pair<const char*, long long> kParts[] = {
      {"days", 86'400'000'000LL}, {"seconds", 1'000'000LL}, {"microseconds", 1LL}};
  Ref total = Ref::steal(PyLong_FromLong(0));
  if (!total) return fetched();
  for (const auto& [attr, micros] : kParts) {
    Ref v = Ref::steal(PyObject_GetAttrString(obj, attr));
    if (!v) return fetched();
    // The index protocol refuses a float, so a subclass whose attribute is not an integer ends in
    // an error instead of being rounded.
    Ref n = Ref::steal(PyNumber_Index(v.get()));
    Ref unit = Ref::steal(PyLong_FromLongLong(micros));
    if (!n || !unit) return fetched();
    Ref part = Ref::steal(PyNumber_Multiply(n.get(), unit.get()));
    if (!part) return fetched();
    total = Ref::steal(PyNumber_Add(total.get(), part.get()));
    if (!total) return fetched();
  }
  return total;
}

PyObject* abc_sequence() {
  // process life: none, the interpreter's class, looked up once under its lock
  static constinit PyObject* cls = nullptr;
  return module_class(cls, "collections.abc", "Sequence");
}

// Recognises the type by its module and name, which needs no import of numpy. A failed lookup
// counts as no, and its exception is cleared so that it does not stay pending.
bool is_numpy_bool(PyObject* obj) {
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  auto m = str_utf8(module.get());
  if (!m) {
    PyErr_Clear();
    return false;
  }
  if (*m != "numpy") return false;
  const std::string name = type_name(obj);
  return name == "bool_" || name == "bool";
}

}  // namespace

namespace {

// A byte from an item of a byte-string sequence.
PyResult<char> byte_of(PyObject* item) {
  Ref index = Ref::steal(PyNumber_Index(item));
  if (!index) return fetched();
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return fetched();
  // On overflow the returned value is -1, so the too-large test has to come before the test for `v
  // < 0`; otherwise a huge positive item would be reported as too small. 256 is too large, -1 too
  // small.
  if (overflow > 0 || v > 255) return overflow_error("number too large to fit in target type");
  if (overflow < 0 || v < 0) return overflow_error("number too small to fit in target type");
  return static_cast<char>(v);
}

// An unsigned integer through the index protocol, at most `max`.
PyResult<unsigned long long> index_unsigned(PyObject* obj, unsigned long long max) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return fetched();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The largest 64-bit value is also the error marker; only a pending exception tells the two
  // apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return fetched();
    // Negative, or beyond 64 bits: the interpreter's own text stands only for
    // the first, so that every value above the range reads the same.
    PyErrValue negative = PyErrValue::fetch();
    int overflow = 0;
    (void)PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // The signed read serves to tell the direction: 2^64 gives overflow 1 and is too large, while
    // -5 (overflow 0) and -2^70 (overflow -1) return the exception taken above.
    if (overflow > 0) return overflow_error("number too large to fit in target type");
    return tl::unexpected(std::move(negative));
  }
  // Catches what fits 64 bits but not the target, such as 4294967296 for a 32-bit one.
  if (v > max) return overflow_error("number too large to fit in target type");
  return v;
}

// A length hint beyond this reserves no more: the items decide.
constexpr std::size_t kMaxReservedItems = 4096;

}  // namespace

namespace detail {

// Leaves by a C++ exception, not by a `PyResult` error.
[[noreturn]] void missing_argument(std::string_view name) {
  throw client_core::Panic("the parameter '" + std::string(name) + "' has no default its value can take");
}

PyResult<std::pair<Ref, std::size_t>> sequence_items(PyObject* obj, SequenceCheck check) {
  // A str is itself a sequence and would otherwise be split into its characters.
  if (PyUnicode_Check(obj)) return type_error("Can't extract `str` to `Vec`");
  // `AbcOnly` always requires an instance of `collections.abc.Sequence`; otherwise that class is
  // consulted only when the interpreter's own sequence check says no.
  if (check == SequenceCheck::AbcOnly || !PySequence_Check(obj)) {
    PyObject* abc = abc_sequence();
    if (!abc) return fetched();
    const int is = PyObject_IsInstance(obj, abc);
    if (is < 0) return fetched();
    if (!is) return not_instance(obj, "Sequence");
  }
  const Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) return fetched();
  PyObject* it = PyObject_GetIter(obj);
  if (!it) return fetched();
  // The length is only a hint for reserving: a list of 1000000 items reports 4096, and the
  // iterator still yields them all.
  return std::pair<Ref, std::size_t>(Ref::steal(it), std::min(static_cast<std::size_t>(n), kMaxReservedItems));
}

}  // namespace detail

PyResult<std::string> Arg<std::string>::from(PyObject* obj) { return str_utf8(obj); }

// Strict: the integers 0 and 1 are refused, and truthiness is consulted only for numpy's own bool.
PyResult<bool> Arg<bool>::from(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return fetched();
    return truth == 1;
  }
  return not_instance(obj, "bool");
}

PyResult<std::uint32_t> Arg<std::uint32_t>::from(PyObject* obj) {
  return static_cast<std::uint32_t>(OZ_TRY(index_unsigned(obj, UINT32_MAX)));
}

PyResult<std::uint64_t> Arg<std::uint64_t>::from(PyObject* obj) {
  return static_cast<std::uint64_t>(OZ_TRY(index_unsigned(obj, UINT64_MAX)));
}

PyResult<std::int32_t> Arg<std::int32_t>::from(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return fetched();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return fetched();
  // Overflow must be tested as well as the range: 2^70 comes back as -1, which would pass as a
  // valid value.
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX)
    return overflow_error("out of range integral type conversion attempted");
  return static_cast<std::int32_t>(v);
}

PyResult<contract_utils::Uuid> Arg<contract_utils::Uuid>::from(PyObject* obj) {
  PyObject* cls = uuid_type();
  if (!cls) return fetched();
  const int is = PyObject_IsInstance(obj, cls);
  if (is < 0) return fetched();
  if (!is) return type_error("Expected a `uuid.UUID` instance.");
  Ref value = Ref::steal(PyObject_GetAttrString(obj, "int"));
  if (!value) return fetched();
  // A subclass may give anything as its `int`; the shifts below need a real integer.
  if (!PyLong_Check(value.get())) return type_error("Expected a `uuid.UUID` instance.");
  // Two 64-bit halves: the limited API has no 128-bit conversion.
  Ref shift = Ref::steal(PyLong_FromLong(64));
  Ref mask = Ref::steal(PyLong_FromUnsignedLongLong(~0ULL));
  if (!shift || !mask) return fetched();
  Ref high = Ref::steal(PyNumber_Rshift(value.get(), shift.get()));
  Ref low = Ref::steal(PyNumber_And(value.get(), mask.get()));
  if (!high || !low) return fetched();
  // This conversion also rejects a value outside 128 bits: 2^128 leaves 2^64 here, and a negative
  // number stays negative after the shift.
  const unsigned long long hi = PyLong_AsUnsignedLongLong(high.get());
  if (hi == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetched();
  const unsigned long long lo = PyLong_AsUnsignedLongLong(low.get());
  if (lo == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetched();
  std::array<std::uint8_t, 16> bytes{};
  // Most significant byte first: for the integer 2^64 + 5, `hi` is 1 and `lo` is 5, so byte 7
  // becomes 1 and byte 15 becomes 5.
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return contract_utils::Uuid(bytes);
}

PyResult<std::chrono::nanoseconds> Arg<std::chrono::nanoseconds>::from(PyObject* obj) {
  PyObject* td = timedelta_type();
  if (!td) return fetched();
  const int is = PyObject_IsInstance(obj, td);
  if (is < 0) return fetched();
  if (!is) return not_instance(obj, "timedelta");
  Ref total = OZ_TRY(timedelta_micros(obj));
  int overflow = 0;
  const long long micros = PyLong_AsLongLongAndOverflow(total.get(), &overflow);
  if (micros == -1 && PyErr_Occurred()) return fetched();
  // Both overflows return -1 in `micros`, so its sign counts only when `overflow` is 0; a huge
  // positive length must reach the saturation below.
  if (overflow < 0 || (overflow == 0 && micros < 0))
    return value_error("A negative timedelta cannot be converted to a duration");
  // timedelta.max is about 8.6e22 ns, beyond 64-bit nanoseconds: it and
  // anything longer that a subclass reports saturate.
  constexpr long long kMaxMicros = std::chrono::nanoseconds::max().count() / 1000;
  if (overflow > 0 || micros > kMaxMicros) return std::chrono::nanoseconds::max();
  // Cannot wrap: the limit was rounded down to 9223372036854775 microseconds, and 1000 times that
  // still fits.
  return std::chrono::nanoseconds(std::chrono::microseconds(micros));
}

PyResult<std::map<std::string, std::string>> Arg<std::map<std::string, std::string>>::from(PyObject* obj) {
  std::map<std::string, std::string> out;
  OZ_TRY(for_each_str_item(obj, [&](std::string k, std::string v) -> PyResult<void> {
    // Assignment lets a repeated key keep its last value; the result is ordered by key, not by
    // insertion.
    out[std::move(k)] = std::move(v);
    return {};
  }));
  return out;
}

PyResult<ByteString> Arg<ByteString>::from(PyObject* obj) {
  // Copies by explicit length, so zero bytes inside the data are kept and the result does not
  // depend on the Python object's buffer.
  auto copy = [](const char* data, Py_ssize_t n) { return ByteString{std::string(data, static_cast<std::size_t>(n))}; };
  if (PyBytes_Check(obj)) return copy(PyBytes_AsString(obj), PyBytes_Size(obj));
  if (PyByteArray_Check(obj)) return copy(PyByteArray_AsString(obj), PyByteArray_Size(obj));
  // Other sequences are read item by item: [104, 105] gives the two bytes of "hi", while an item
  // of 256 fails in `byte_of`.
  auto items = OZ_TRY(read_sequence<char>(obj, SequenceCheck::OrAbc, &byte_of));
  return ByteString{std::string(items.begin(), items.end())};
}

}  // namespace ostrel_zurud::py
