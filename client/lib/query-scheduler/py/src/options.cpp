// ClientOptions and TLSOptions: every value is checked when it is set, in
// the constructor or in a setter.
#include "ostrel_zurud/query_scheduler_py/options.hpp"

#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"

namespace ostrel_zurud::query_scheduler_py {
namespace {

using py::PyResult;
using py::Ref;
using query_scheduler::ClientOptionsValue;
using query_scheduler::TlsOptionsValue;

std::optional<std::string> bytes_of(std::optional<py::ByteString> b) {
  if (!b) return std::nullopt;
  return std::move(b->bytes);
}

// --- TLSOptions ---------------------------------------------------------------

py::TypeCell g_tls_type;

PyResult<Ref> tls_get_ca_cert(const TlsOptionsValue& v) {
  if (!v.ca_cert) return py::none();
  PyObject* out = PyBytes_FromStringAndSize(v.ca_cert->data(), static_cast<Py_ssize_t>(v.ca_cert->size()));
  if (!out) return py::fetched();
  return Ref::steal(out);
}

const py::Row kTlsRows[] = {
    py::constructor<+[](PyTypeObject* type, std::optional<py::ByteString> ca_cert, py::OrDefault<bool> insecure) {
      return py::new_instance(type, TlsOptionsValue{bytes_of(std::move(ca_cert)), insecure.value_or(false)});
    }>({py::kw(py::opt("ca_cert")), py::kw(py::opt("insecure", "False"))}),
    py::property<&tls_get_ca_cert, +[](TlsOptionsValue& v, std::optional<py::ByteString> ca_cert) {
      v.ca_cert = bytes_of(std::move(ca_cert));
    }>("ca_cert"),
    py::property<+[](const TlsOptionsValue& v) { return PyResult<Ref>(py::to_py(v.insecure)); },
                 +[](TlsOptionsValue& v, bool insecure) { v.insecure = insecure; }>("insecure"),
};
const py::ClassSpec kTlsSpec{"TLSOptions", nullptr, sizeof(py::Cell<TlsOptionsValue>), &py::dealloc<TlsOptionsValue>,
                             nullptr, nullptr, kTlsRows};

// --- ClientOptions ----------------------------------------------------------------

py::TypeCell g_options_type;

std::optional<std::string> host_of(std::optional<py::DomainName> d) {
  if (!d) return std::nullopt;
  return std::move(d->host);
}
std::optional<query_scheduler::HeaderMap> map_of(std::optional<py::ExtraHeaders> h) {
  if (!h) return std::nullopt;
  return std::move(h->map);
}

PyResult<Ref> options_get_domain_name(const ClientOptionsValue& v) {
  if (!v.domain_name) return py::none();
  return py::to_py(*v.domain_name);
}

PyResult<Ref> options_get_extra_headers(const ClientOptionsValue& v) {
  if (!v.extra_headers) return py::none();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return py::fetched();
  for (const auto& [name, value] : *v.extra_headers) {
    bool shown = true;
    for (unsigned char c : value) shown = shown && (c == '\t' || (c >= 32 && c <= 126));
    if (!shown) continue;  // only visible text reads back as a str
    Ref k = OZ_TRY(py::to_py(name));
    Ref val = OZ_TRY(py::to_py(value));
    if (PyDict_SetItem(dict.get(), k.get(), val.get()) != 0) return py::fetched();
  }
  return dict;
}

PyResult<Ref> options_get_tls_options(const ClientOptionsValue& v) {
  if (!v.tls_options) return py::none();
  PyTypeObject* type = OZ_TRY(tls_options_type());
  return py::new_instance(type, *v.tls_options);
}

const py::Row kOptionsRows[] = {
    py::constructor<+[](PyTypeObject* type, contract_utils::Uri uri, std::optional<py::DomainName> domain_name,
                        std::optional<py::ExtraHeaders> extra_headers, std::optional<TlsOptionsValue> tls_options) {
      return py::new_instance(type, ClientOptionsValue{std::move(uri), host_of(std::move(domain_name)),
                                                       map_of(std::move(extra_headers)), std::move(tls_options)});
    }>({"uri", py::kw(py::opt("domain_name")), py::kw(py::opt("extra_headers")), py::kw(py::opt("tls_options"))}),
    py::property<+[](const ClientOptionsValue& v) { return py::to_py(uri_text(v.uri)); },
                 +[](ClientOptionsValue& v, contract_utils::Uri uri) { v.uri = std::move(uri); }>("uri"),
    py::property<&options_get_domain_name, +[](ClientOptionsValue& v, std::optional<py::DomainName> d) {
      v.domain_name = host_of(std::move(d));
    }>("domain_name"),
    py::property<&options_get_extra_headers, +[](ClientOptionsValue& v, std::optional<py::ExtraHeaders> h) {
      v.extra_headers = map_of(std::move(h));
    }>("extra_headers"),
    py::property<&options_get_tls_options, +[](ClientOptionsValue& v, std::optional<TlsOptionsValue> t) {
      v.tls_options = std::move(t);
    }>("tls_options"),
};
const py::ClassSpec kOptionsSpec{"ClientOptions", nullptr, sizeof(py::Cell<ClientOptionsValue>),
                                 &py::dealloc<ClientOptionsValue>, nullptr, nullptr, kOptionsRows};

}  // namespace

std::string uri_text(const contract_utils::Uri& uri) {
  std::string out = uri.scheme + "://" + uri.authority;
  if (uri.path_and_query.empty() || uri.path_and_query.front() != '/') out += '/';
  out += uri.path_and_query;
  return out;
}

PyResult<PyTypeObject*> tls_options_type() { return py::type_object(g_tls_type, kTlsSpec); }
PyResult<PyTypeObject*> client_options_type() { return py::type_object(g_options_type, kOptionsSpec); }

}  // namespace ostrel_zurud::query_scheduler_py

namespace ostrel_zurud::py {

PyResult<query_scheduler::ClientOptionsValue> Arg<query_scheduler::ClientOptionsValue>::from(PyObject* obj) {
  return copy_of<query_scheduler::ClientOptionsValue>(obj, &query_scheduler_py::client_options_type, "ClientOptions");
}
PyResult<query_scheduler::TlsOptionsValue> Arg<query_scheduler::TlsOptionsValue>::from(PyObject* obj) {
  return copy_of<query_scheduler::TlsOptionsValue>(obj, &query_scheduler_py::tls_options_type, "TLSOptions");
}

}  // namespace ostrel_zurud::py
