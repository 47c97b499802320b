#pragma once
// ClientOptions and TLSOptions, the only classes whose attributes can be
// written, and the copies of their values that arguments take.

#include <cstddef>
#include <string>

#include "contract_utils/uri.hpp"
#include "ostrel_zurud/py/args.hpp"
#include "ostrel_zurud/py/core.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"

namespace ostrel_zurud::query_scheduler_py {

py::PyResult<PyTypeObject*> client_options_type();
py::PyResult<PyTypeObject*> tls_options_type();

// The address of a cluster's service (ClientOptions.uri).
struct ServiceUri {
  contract_utils::Uri uri;
};
// The host name of a gRPC endpoint (ClientOptions.domain_name).
struct DomainName {
  std::string host;
};
inline constexpr std::size_t kMaxExtraHeaders = 24576;
// The extra request headers of a gRPC endpoint (ClientOptions.extra_headers).
struct ExtraHeaders {
  query_scheduler::HeaderMap map;
};

// scheme "://" authority, then the path ("/" when there is none) and query.
std::string uri_text(const contract_utils::Uri& uri);

}  // namespace ostrel_zurud::query_scheduler_py

namespace ostrel_zurud::py {

// A str: http or https (in any case) with an explicit port; one trailing "/"
// is dropped.
template <>
struct Arg<query_scheduler_py::ServiceUri> {
  static PyResult<query_scheduler_py::ServiceUri> from(PyObject* obj);
};
// A str: an authority without a port whose host is no IP address; the host.
template <>
struct Arg<query_scheduler_py::DomainName> {
  static PyResult<query_scheduler_py::DomainName> from(PyObject* obj);
};
// A dict of str to str, at most kMaxExtraHeaders entries, each passing
// query_scheduler::check_header; names in lower case,
// a repeated name keeping its first place and its last value.
template <>
struct Arg<query_scheduler_py::ExtraHeaders> {
  static PyResult<query_scheduler_py::ExtraHeaders> from(PyObject* obj);
};

// A copy of a ClientOptions object's value (scheduler, observatory).
template <>
struct Arg<query_scheduler::ClientOptionsValue> {
  static PyResult<query_scheduler::ClientOptionsValue> from(PyObject* obj);
};
// A copy of a TLSOptions object's value (tls_options).
template <>
struct Arg<query_scheduler::TlsOptionsValue> {
  static PyResult<query_scheduler::TlsOptionsValue> from(PyObject* obj);
};

}  // namespace ostrel_zurud::py
