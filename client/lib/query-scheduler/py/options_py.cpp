// ClientOptions and TLSOptions: the only classes whose attributes can be
// written; every value is checked when it is set.
#include "options_py.hpp"

#include <arpa/inet.h>

#include "oz_py/args.hpp"
#include "oz_py/class.hpp"
#include "py_values.hpp"
#include "scheduler_py.hpp"

namespace ostrel_zurud::scheduler_py {
namespace {

using py::Param;
using query_scheduler::ClientOptionsValue;
using query_scheduler::TlsOptionsValue;

// Keeps the values behind two Python option classes and converts them in both directions.
// Constructors and setters turn their arguments into C++ values first and touch the object once
// that has worked, so a refused argument leaves it as it was. The value sits in a cell with a
// borrow flag: getters take a shared borrow, setters an exclusive one. Values cross between
// objects as copies: ClientOptions holds a copy of the TLSOptions value it was given, and
// extract_client_options hands out a copy too, so later writes to a Python object do not reach
// what was made from it.
template <class T>
tl::unexpected<py::PyErrValue> fail(PyResult<T>& r) {
  // The error is moved out, so r must not be read again after this; callers return the result at
  // once. The success type of r may differ from the caller's, since the error alone is passed on.
  return tl::unexpected(std::move(r.error()));
}

py::MethodRegistry g_tls_methods;
py::TypeCell g_tls_type;
py::MethodRegistry g_options_methods;
py::TypeCell g_options_type;

using TlsCell = py::Cell<TlsOptionsValue>;
using OptionsCell = py::Cell<ClientOptionsValue>;

// A null slot (no argument given) and an explicit None both mean no certificate, which is how a
// setter call with None clears one.
PyResult<std::optional<std::string>> extract_ca_cert(PyObject* obj) {
  if (!obj || obj == Py_None) return std::optional<std::string>{};
  auto b = extract_bytes(obj, "ca_cert");
  if (!b) return fail(b);
  return std::optional<std::string>(std::move(*b));
}

// Null stands for an argument that was left out and gives the default false. Unlike in
// extract_ca_cert, None is not taken as absent here but goes on to extract_bool.
PyResult<bool> extract_insecure(PyObject* obj) {
  if (!obj) return false;
  return extract_bool(obj, "insecure");
}

// --- TLSOptions ---------------------------------------------------------------

PyResult<Ref> tls_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The parser fills s in the order of this table and leaves null where the caller gave nothing,
  // so the indexes below must change together with the rows.
  static const Param kParams[] = {{"ca_cert", false, true}, {"insecure", false, true}};
  PyObject* s[2];
  if (auto r = py::parse_tuple_dict("TLSOptions", kParams, args, kwargs, s); !r) return fail(r);
  auto ca = extract_ca_cert(s[0]);
  if (!ca) return fail(ca);
  auto insecure = extract_insecure(s[1]);
  if (!insecure) return fail(insecure);
  return py::new_instance(type, TlsOptionsValue{std::move(*ca), *insecure});
}

PyResult<Ref> tls_get_ca_cert(PyObject* self) {
  auto* cell = reinterpret_cast<TlsCell*>(self);
  auto b = py::SharedBorrow::take(cell->flag);
  if (!b) return fail(b);
  if (!cell->value.ca_cert) return py::none();
  const auto& c = *cell->value.ca_cert;
  // CPython copies the bytes into the new object, so it stays valid when the borrow ends and the
  // certificate is later replaced.
  PyObject* out = PyBytes_FromStringAndSize(c.data(), static_cast<Py_ssize_t>(c.size()));
  if (!out) return py::fetched();
  return Ref::steal(out);
}

PyResult<Ref> tls_get_insecure(PyObject* self) {
  auto* cell = reinterpret_cast<TlsCell*>(self);
  auto b = py::SharedBorrow::take(cell->flag);
  if (!b) return fail(b);
  return py::to_py(cell->value.insecure);
}

// value is not null here, because set_entry refuses a deletion before it calls this. The
// conversion comes before the exclusive borrow, so the borrow covers nothing but the move.
PyResult<void> tls_set_ca_cert(PyObject* self, PyObject* value) {
  auto ca = extract_ca_cert(value);
  if (!ca) return fail(ca);
  auto* cell = reinterpret_cast<TlsCell*>(self);
  auto b = py::ExclusiveBorrow::take(cell->flag);
  if (!b) return fail(b);
  cell->value.ca_cert = std::move(*ca);
  return {};
}

// Uses extract_bool directly: the null case that extract_insecure maps to the default belongs to
// the constructor and cannot reach a setter.
PyResult<void> tls_set_insecure(PyObject* self, PyObject* value) {
  auto v = extract_bool(value, "insecure");
  if (!v) return fail(v);
  auto* cell = reinterpret_cast<TlsCell*>(self);
  auto b = py::ExclusiveBorrow::take(cell->flag);
  if (!b) return fail(b);
  cell->value.insecure = *v;
  return {};
}

// CPython reads the table up to the all-null entry, so a new attribute must go before it.
PyGetSetDef kTlsGetSet[] = {
    {"ca_cert", getter<&tls_get_ca_cert>, setter<&tls_set_ca_cert>, nullptr, nullptr},
    {"insecure", getter<&tls_get_insecure>, setter<&tls_set_insecure>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot kTlsSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&tls_new>)},
                           {Py_tp_getset, kTlsGetSet},
                           {0, nullptr}};
py::MethodBlock g_tls_block{nullptr, kTlsSlots};
// The comma expression pushes the block during static initialization and yields true.
// g_tls_methods is defined further up, and variables of one source file are initialized in order
// of definition, so the registry exists before the block is added.
const bool g_tls_registered = (py::push_method_block(g_tls_methods, &g_tls_block), true);
// The size and the deallocator must name the same value type as the cell, or an instance would be
// freed as something it is not. CPython takes the text before "--" as the signature it shows to
// callers.
const py::ClassSpec kTlsSpec{"TLSOptions", "TLSOptions(*, ca_cert=None, insecure=False)\n--\n\n", sizeof(TlsCell),
                             &py::dealloc<TlsOptionsValue>, &g_tls_methods};

// --- ClientOptions ----------------------------------------------------------------

PyResult<std::optional<TlsOptionsValue>> extract_tls(PyObject* obj) {
  if (!obj || obj == Py_None) return std::optional<TlsOptionsValue>{};
  auto type = tls_options_type();
  if (!type) return fail(type);
  // This check must stay ahead of the cast below, which would otherwise read the memory of an
  // unrelated object as a TlsCell.
  if (auto r = expect_instance(obj, *type, "TLSOptions", "tls_options"); !r) return fail(r);
  auto* cell = reinterpret_cast<TlsCell*>(obj);
  auto b = py::SharedBorrow::take(cell->flag);
  if (!b) return tl::unexpected(py::with_note(std::move(b.error()), "tls_options"));
  return std::optional<TlsOptionsValue>(cell->value);
}

PyResult<Ref> options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {
      {"uri"}, {"domain_name", false, true}, {"extra_headers", false, true}, {"tls_options", false, true}};
  PyObject* s[4];
  if (auto r = py::parse_tuple_dict("ClientOptions", kParams, args, kwargs, s); !r) return fail(r);
  ClientOptionsValue v;
  // Arguments are converted in parameter order and the first failure returns: with a bad uri and a
  // bad domain_name, the error is about uri. v is filled after the last check, so no instance is
  // made from a partial value.
  auto uri = py::parse_uri(s[0], "uri");
  if (!uri) return fail(uri);
  auto domain = py::parse_domain_name(s[1], "domain_name");
  if (!domain) return fail(domain);
  auto headers = py::parse_extra_headers(s[2], "extra_headers");
  if (!headers) return fail(headers);
  auto tls = extract_tls(s[3]);
  if (!tls) return fail(tls);
  v.uri = std::move(*uri);
  v.domain_name = std::move(*domain);
  v.extra_headers = std::move(*headers);
  v.tls_options = std::move(*tls);
  return py::new_instance(type, std::move(v));
}

// f runs while the shared borrow is held and may therefore read the value by reference. What it
// returns must not point into the cell, since the borrow ends on return.
template <class F>
PyResult<Ref> read_options(PyObject* self, F f) {
  auto* cell = reinterpret_cast<OptionsCell*>(self);
  auto b = py::SharedBorrow::take(cell->flag);
  if (!b) return fail(b);
  return f(cell->value);
}

// f has no way to report a failure, so callers convert first and pass a lambda that moves the
// finished value in. When the borrow is refused, f is not run.
template <class F>
PyResult<void> write_options(PyObject* self, F f) {
  auto* cell = reinterpret_cast<OptionsCell*>(self);
  auto b = py::ExclusiveBorrow::take(cell->flag);
  if (!b) return fail(b);
  f(cell->value);
  return {};
}

PyResult<Ref> options_get_uri(PyObject* self) {
  return read_options(self, [](const ClientOptionsValue& v) { return py::to_py(uri_text(v.uri)); });
}
PyResult<Ref> options_get_domain_name(PyObject* self) {
  return read_options(self, [](const ClientOptionsValue& v) -> PyResult<Ref> {
    if (!v.domain_name) return py::none();
    return py::to_py(*v.domain_name);
  });
}
PyResult<Ref> options_get_extra_headers(PyObject* self) {
  return read_options(self, [](const ClientOptionsValue& v) -> PyResult<Ref> {
    if (!v.extra_headers) return py::none();
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return py::fetched();
    for (const auto& [name, value] : *v.extra_headers) {
      bool shown = true;
      // One byte outside tab and 32 to 126 hides the whole header from the dict: in a UTF-8 "é"
      // the first byte is 195, so that header is skipped. It stays in the stored map. An empty
      // value passes.
      for (unsigned char c : value) shown = shown && (c == '\t' || (c >= 32 && c <= 126));
      if (!shown) continue;  // only visible text reads back as a str
      auto k = py::to_py(name);
      if (!k) return fail(k);
      auto val = py::to_py(value);
      if (!val) return fail(val);
      // PyDict_SetItem takes its own references, so k and val can release theirs at the end of
      // each turn. The dict is new on each read; changing it does not change the options.
      if (PyDict_SetItem(dict.get(), k->get(), val->get()) != 0) return py::fetched();
    }
    return dict;
  });
}
PyResult<Ref> options_get_tls_options(PyObject* self) {
  return read_options(self, [](const ClientOptionsValue& v) -> PyResult<Ref> {
    if (!v.tls_options) return py::none();
    auto type = tls_options_type();
    if (!type) return fail(type);
    // The caller gets a new TLSOptions holding a copy. Setting an attribute on it has no effect on
    // these options until it is assigned back to tls_options.
    return py::new_instance(*type, *v.tls_options);
  });
}

PyResult<void> options_set_uri(PyObject* self, PyObject* value) {
  auto uri = py::parse_uri(value, "uri");
  if (!uri) return fail(uri);
  return write_options(self, [&](ClientOptionsValue& v) { v.uri = std::move(*uri); });
}
PyResult<void> options_set_domain_name(PyObject* self, PyObject* value) {
  auto d = py::parse_domain_name(value, "domain_name");
  if (!d) return fail(d);
  return write_options(self, [&](ClientOptionsValue& v) { v.domain_name = std::move(*d); });
}
// The new map replaces the old one as a whole; headers set earlier are not merged in.
PyResult<void> options_set_extra_headers(PyObject* self, PyObject* value) {
  auto h = py::parse_extra_headers(value, "extra_headers");
  if (!h) return fail(h);
  return write_options(self, [&](ClientOptionsValue& v) { v.extra_headers = std::move(*h); });
}
// extract_tls has given up its borrow of the TLSOptions object before write_options borrows this
// one, so the two borrows are not held together. None removes the TLS options.
PyResult<void> options_set_tls_options(PyObject* self, PyObject* value) {
  auto t = extract_tls(value);
  if (!t) return fail(t);
  return write_options(self, [&](ClientOptionsValue& v) { v.tls_options = std::move(*t); });
}

PyGetSetDef kOptionsGetSet[] = {
    {"uri", getter<&options_get_uri>, setter<&options_set_uri>, nullptr, nullptr},
    {"domain_name", getter<&options_get_domain_name>, setter<&options_set_domain_name>, nullptr, nullptr},
    {"extra_headers", getter<&options_get_extra_headers>, setter<&options_set_extra_headers>, nullptr, nullptr},
    {"tls_options", getter<&options_get_tls_options>, setter<&options_set_tls_options>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot kOptionsSlots[] = {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&options_new>)},
                               {Py_tp_getset, kOptionsGetSet},
                               {0, nullptr}};
py::MethodBlock g_options_block{nullptr, kOptionsSlots};
const bool g_options_registered = (py::push_method_block(g_options_methods, &g_options_block), true);
const py::ClassSpec kOptionsSpec{"ClientOptions",
                                 "ClientOptions(uri, *, domain_name=None, extra_headers=None, tls_options=None)\n--\n\n",
                                 sizeof(OptionsCell), &py::dealloc<ClientOptionsValue>, &g_options_methods};

}  // namespace

std::string uri_text(const contract_utils::Uri& uri) {
  std::string out = uri.scheme + "://" + uri.authority;
  if (uri.path_and_query.empty() || uri.path_and_query.front() != '/') out += '/';
  out += uri.path_and_query;
  return out;
}


// Fetching the type can fail, so callers check the result before they use it for an instance check
// or a new instance.
PyResult<PyTypeObject*> tls_options_type() {
  (void)g_tls_registered;
  return py::type_object(g_tls_type, kTlsSpec);
}
PyResult<PyTypeObject*> client_options_type() {
  (void)g_options_registered;
  return py::type_object(g_options_type, kOptionsSpec);
}

// name is the caller's parameter name and goes into the error, which tells apart two arguments of
// the same class, such as "scheduler" and "observatory".
PyResult<ClientOptionsValue> extract_client_options(PyObject* obj, const char* name) {
  auto type = client_options_type();
  if (!type) return fail(type);
  if (auto r = expect_instance(obj, *type, "ClientOptions", name); !r) return fail(r);
  auto* cell = reinterpret_cast<OptionsCell*>(obj);
  auto b = py::SharedBorrow::take(cell->flag);
  if (!b) return tl::unexpected(py::with_note(std::move(b.error()), name));
  // The copy is made before the borrow b ends, so the caller can work on it for as long as it
  // likes without blocking writes to the Python object.
  return cell->value;
}

}  // namespace ostrel_zurud::scheduler_py
