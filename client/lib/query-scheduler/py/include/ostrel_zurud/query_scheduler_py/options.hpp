#pragma once
// ClientOptions and TLSOptions, the only classes whose attributes can be
// written, and the copies of their values that arguments take.

#include <string>

#include "ostrel_zurud/py/args.hpp"
#include "ostrel_zurud/py/core.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"

namespace ostrel_zurud::query_scheduler_py {

py::PyResult<PyTypeObject*> client_options_type();
py::PyResult<PyTypeObject*> tls_options_type();

// scheme "://" authority, then the path ("/" when there is none) and query.
std::string uri_text(const contract_utils::Uri& uri);

}  // namespace ostrel_zurud::query_scheduler_py

namespace ostrel_zurud::py {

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
