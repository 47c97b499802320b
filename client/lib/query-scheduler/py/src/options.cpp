// ClientOptions and TLSOptions: every value is checked when it is set, in
// the constructor or in a setter.
#include "ostrel_zurud/query_scheduler_py/options.hpp"

#include <arpa/inet.h>

#include <unordered_map>

#include "contract_utils/text.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"

namespace ostrel_zurud::query_scheduler_py {
namespace {

using py::PyResult;
using py::Ref;
using query_scheduler::ClientOptionsValue;
using query_scheduler::TlsOptionsValue;

// None gives an empty optional, while b"" gives a present but empty string, so the two stay
// distinct in ca_cert.
std::optional<std::string> bytes_of(std::optional<py::ByteString> b) {
  if (!b) return std::nullopt;
  return std::move(b->bytes);
}

// --- TLSOptions ---------------------------------------------------------------

// process life: none, a type made once under the interpreter lock, which a fork copies whole
py::TypeCell g_tls_type;

// None stands for a certificate that was not given. Otherwise the caller gets a new bytes object:
// PyBytes_FromStringAndSize copies the data, so a later set of ca_cert does not change bytes
// handed out before.
PyResult<Ref> tls_get_ca_cert(const TlsOptionsValue& v) {
  if (!v.ca_cert) return py::none();
  PyObject* out = PyBytes_FromStringAndSize(v.ca_cert->data(), static_cast<Py_ssize_t>(v.ca_cert->size()));
  if (!out) return py::fetched();
  return Ref::steal(out);
}

const py::Row kTlsRows[] = {
    py::constructor<+[](PyTypeObject* type, std::optional<py::ByteString> ca_cert, py::OrDefault<bool> insecure) {
      // An omitted insecure counts as false, so the certificate check is given up only when the
      // caller asks for it by name.
      return py::new_instance(type, TlsOptionsValue{bytes_of(std::move(ca_cert)), insecure.value_or(false)});
    }>({py::kw(py::opt("ca_cert")), py::kw(py::opt("insecure", "False"))}),
    py::property<&tls_get_ca_cert, +[](TlsOptionsValue& v, std::optional<py::ByteString> ca_cert) {
      v.ca_cert = bytes_of(std::move(ca_cert));
    }>("ca_cert"),
    py::property<+[](const TlsOptionsValue& v) { return PyResult<Ref>(py::to_py(v.insecure)); },
                 +[](TlsOptionsValue& v, bool insecure) { v.insecure = insecure; }>("insecure"),
};
// The size and the dealloc function must name the same value type that the constructor row passes
// to new_instance, since they lay out and destroy that object.
const py::ClassSpec kTlsSpec{"TLSOptions", nullptr, sizeof(py::Cell<TlsOptionsValue>), &py::dealloc<TlsOptionsValue>,
                             nullptr, nullptr, kTlsRows};

// --- ClientOptions ----------------------------------------------------------------

// process life: none, a type made once under the interpreter lock, which a fork copies whole
py::TypeCell g_options_type;

std::optional<std::string> host_of(std::optional<DomainName> d) {
  if (!d) return std::nullopt;
  return std::move(d->host);
}
std::optional<query_scheduler::HeaderMap> map_of(std::optional<ExtraHeaders> h) {
  if (!h) return std::nullopt;
  return std::move(h->map);
}

PyResult<Ref> options_get_domain_name(const ClientOptionsValue& v) {
  if (!v.domain_name) return py::none();
  return py::to_py(*v.domain_name);
}

// Builds a new dict on each read, so editing the result does not change the options; a caller has
// to assign a dict back to extra_headers. The dict can hold fewer entries than the stored map,
// because of the skip below.
PyResult<Ref> options_get_extra_headers(const ClientOptionsValue& v) {
  if (!v.extra_headers) return py::none();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return py::fetched();
  for (const auto& [name, value] : *v.extra_headers) {
    if (!query_scheduler::rpc::is_visible_ascii_or_tab(value)) continue;  // only visible text reads back as a str
    Ref k = OZ_TRY(py::to_py(name));
    Ref val = OZ_TRY(py::to_py(value));
    // PyDict_SetItem takes its own references to key and value, so k and val can drop theirs at
    // the end of each round. On a failure the early return frees the half-filled dict through its
    // Ref.
    if (PyDict_SetItem(dict.get(), k.get(), val.get()) != 0) return py::fetched();
  }
  return dict;
}

// Returns a new TLSOptions holding a copy of the stored value. Setting insecure on that object
// therefore leaves these ClientOptions as they were until it is assigned back to tls_options.
PyResult<Ref> options_get_tls_options(const ClientOptionsValue& v) {
  if (!v.tls_options) return py::none();
  PyTypeObject* type = OZ_TRY(tls_options_type());
  return py::new_instance(type, *v.tls_options);
}

const py::Row kOptionsRows[] = {
    py::constructor<+[](PyTypeObject* type, ServiceUri uri, std::optional<DomainName> domain_name,
                        std::optional<ExtraHeaders> extra_headers, std::optional<TlsOptionsValue> tls_options) {
      // The arguments have already passed the Arg conversions further down, so nothing is checked
      // here; the wrappers ServiceUri, DomainName and ExtraHeaders are only opened and their
      // contents moved in.
      return py::new_instance(type, ClientOptionsValue{std::move(uri.uri), host_of(std::move(domain_name)),
                                                       map_of(std::move(extra_headers)), std::move(tls_options)});
    }>({"uri", py::kw(py::opt("domain_name")), py::kw(py::opt("extra_headers")), py::kw(py::opt("tls_options"))}),
    py::property<+[](const ClientOptionsValue& v) { return py::to_py(uri_text(v.uri)); },
                 +[](ClientOptionsValue& v, ServiceUri uri) { v.uri = std::move(uri.uri); }>("uri"),
    py::property<&options_get_domain_name, +[](ClientOptionsValue& v, std::optional<DomainName> d) {
      v.domain_name = host_of(std::move(d));
    }>("domain_name"),
    py::property<&options_get_extra_headers, +[](ClientOptionsValue& v, std::optional<ExtraHeaders> h) {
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

using query_scheduler_py::DomainName;
using query_scheduler_py::ExtraHeaders;
using query_scheduler_py::ServiceUri;

PyResult<ServiceUri> Arg<ServiceUri>::from(PyObject* obj) {
  const std::string text = OZ_TRY(str_utf8(obj));
  // The view points into text, which has to stay alive until parse_uri has run.
  std::string_view t = text;
  if (!t.empty() && t.back() == '/') t.remove_suffix(1);
  auto uri = contract_utils::parse_uri(t);
  if (!uri) return value_error(uri.error());
  if (!uri->has_scheme()) return value_error("missing scheme");
  // The lower-case copy serves the comparison only, so "HTTP" is accepted and the parsed URI is
  // passed on as it is.
  const std::string scheme = contract_utils::ascii_lower(uri->scheme);
  if (scheme != "http" && scheme != "https") return value_error("scheme must be `http` or `https`");
  if (!uri->has_authority() || !contract_utils::authority_port(uri->authority))
    return value_error("port must be defined");
  return ServiceUri{std::move(*uri)};
}

PyResult<DomainName> Arg<DomainName>::from(PyObject* obj) {
  const std::string text = OZ_TRY(str_utf8(obj));
  auto authority = contract_utils::parse_authority(text);
  if (!authority) return value_error(authority.error());
  if (contract_utils::authority_port(*authority)) return value_error("domain name must not contain a port");
  const std::string host(contract_utils::authority_host(*authority));
  // Sixteen bytes hold an IPv6 address, the larger of the two results inet_pton can write here.
  // The bytes are not read; only the return value counts.
  unsigned char buf[16];
  const bool ipv4 = inet_pton(AF_INET, host.c_str(), buf) == 1;
  // An IPv6 address in an authority stands in brackets, which inet_pton does not take: "[::1]" has
  // size 5, and substr(1, 3) leaves "::1". The size test comes first, so front, back and the
  // subtraction never meet an empty host.
  const bool ipv6 = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                    inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  if (ipv4 || ipv6) return value_error("expected a domain name, not an IP address");
  return DomainName{host};
}

PyResult<ExtraHeaders> Arg<ExtraHeaders>::from(PyObject* obj) {
  using query_scheduler_py::kMaxExtraHeaders;
  // PyDict_Size gives -1 for an object that is not a dict, which the cast would turn into a huge
  // count, so PyDict_Check goes first. The count is of the keys as passed, before names that
  // differ only in case are merged.
  if (PyDict_Check(obj) && static_cast<std::size_t>(PyDict_Size(obj)) > kMaxExtraHeaders)
    return value_error("too many extra headers: " + std::to_string(PyDict_Size(obj)) + ", at most " +
                       std::to_string(kMaxExtraHeaders));
  query_scheduler::HeaderMap map;
  // Maps each lower-case name to its position in map, so a repeated name is found without a search
  // and the headers keep the order in which they were first seen.
  std::unordered_map<std::string, std::size_t> index;
  OZ_TRY(for_each_str_item(obj, [&](std::string k, std::string v) -> PyResult<void> {
    if (auto err = query_scheduler::check_header(k, v)) return value_error(*err);
    k = contract_utils::ascii_lower(k);
    // The last value wins and the first position stays: {"X-A": "1", "x-a": "2"} ends as the
    // single header x-a with value 2.
    if (auto it = index.find(k); it != index.end()) {
      map[it->second].second = std::move(v);
      return {};
    }
    // Runs before the emplace_back for two reasons: map.size() is still the position the new entry
    // will take, and k has not been moved from yet.
    index.emplace(k, map.size());
    map.emplace_back(std::move(k), std::move(v));
    return {};
  }));
  return ExtraHeaders{std::move(map)};
}

// The result is a value of its own, so setters called on the Python object afterwards do not reach
// whoever received it.
PyResult<query_scheduler::ClientOptionsValue> Arg<query_scheduler::ClientOptionsValue>::from(PyObject* obj) {
  return copy_of<query_scheduler::ClientOptionsValue>(obj, &query_scheduler_py::client_options_type, "ClientOptions");
}
PyResult<query_scheduler::TlsOptionsValue> Arg<query_scheduler::TlsOptionsValue>::from(PyObject* obj) {
  return copy_of<query_scheduler::TlsOptionsValue>(obj, &query_scheduler_py::tls_options_type, "TLSOptions");
}

}  // namespace ostrel_zurud::py
