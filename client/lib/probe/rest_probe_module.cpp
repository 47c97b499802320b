// Test-only extension: one REST call through the product's transport (its
// own time-outs and retry waits), so that Python tests can watch the real
// timing against the local service.
//
//   request(base_url, method, path, token=None, body=None,
//           client_version=None, host_version=None) -> dict
//     {"ok": bool, "status": int | None, "kind": str | None, "text": str}

#include <optional>
#include <string>

#include "client_core/runtime.hpp"
#include "ostrel_backend_client/client.hpp"
#include "oz_py/core.hpp"

namespace {

using ostrel_backend_client::client::BackendClient;
using ostrel_backend_client::client::BackendError;

PyObject* request(PyObject*, PyObject* args, PyObject* kwargs) {
  const char *base = nullptr, *method = nullptr, *path = nullptr, *token = nullptr, *body = nullptr;
  const char *client_version = nullptr, *host_version = nullptr;
  static const char* kwlist[] = {"base_url", "method", "path", "token", "body", "client_version", "host_version", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sss|zzzz", const_cast<char**>(kwlist), &base, &method, &path, &token,
                                   &body, &client_version, &host_version))
    return nullptr;
  std::optional<version_number::VersionHeaders> versions;
  if (client_version && host_version) {
    auto c = version_number::Version::parse(client_version);
    auto h = version_number::Version::parse(host_version);
    if (!c || !h) {
      PyErr_SetString(PyExc_ValueError, "unparsable version");
      return nullptr;
    }
    versions = version_number::make_version_headers(*c, *h, {3, 10, 0});
  }
  const std::string m = method;
  if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE" && m != "PATCH") {
    PyErr_SetString(PyExc_ValueError, "unsupported method");
    return nullptr;
  }

  std::optional<ostrel_backend_client::client::BackendResult<client_core::Unit>> result;
  std::string panic;
  ostrel_zurud::py::without_lock([&] {
  try {
    BackendClient client(base, client_core::runtime::runtime().io(), versions ? &*versions : nullptr);
    if (token) client.set_token(token);
    auto builder = m == "GET"    ? client.get(path)
                   : m == "POST" ? client.post(path)
                   : m == "PUT"  ? client.put(path)
                   : m == "DELETE" ? client.del(path)
                                   : client.patch(path);
    if (body) builder = std::move(builder).json(body);
    auto out = client_core::runtime::block_on(std::move(builder).execute());
    if (out) result.emplace(std::move(*out));
  } catch (const std::exception& e) {
    panic = e.what();
  }
  });
  if (!result) {
    PyErr_SetString(PyExc_RuntimeError, panic.empty() ? "interrupted" : panic.c_str());
    return nullptr;
  }

  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  auto set = [&](const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc == 0;
  };
  bool ok = true;
  if (*result) {
    ok = set("ok", PyBool_FromLong(1)) && set("status", PyLong_FromLong(200)) &&
         set("kind", (Py_INCREF(Py_None), Py_None)) && set("text", PyUnicode_FromString(""));
  } else {
    const BackendError& e = result->error();
    static const char* kinds[] = {"HttpTransport", "Middleware", "Status"};
    PyObject* status = e.kind() == BackendError::Kind::Status ? PyLong_FromLong(e.status_error().status)
                                                               : (Py_INCREF(Py_None), Py_None);
    const std::string text = e.kind() == BackendError::Kind::Status ? e.status_error().body : e.text();
    ok = set("ok", PyBool_FromLong(0)) && set("status", status) &&
         set("kind", PyUnicode_FromString(kinds[static_cast<int>(e.kind())])) &&
         set("text", PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  }
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyMethodDef kMethods[] = {
    {"request", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&request)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_oz_rest_probe", nullptr, -1, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__oz_rest_probe() { return PyModule_Create(&kModule); }
