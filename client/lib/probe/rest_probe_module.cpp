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
#include "contract_utils/try.hpp"
#include "ostrel_backend_client/client.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "ostrel_zurud/py/wait.hpp"

namespace {

using ostrel_backend_client::client::BackendClient;
using ostrel_backend_client::client::BackendError;

using ostrel_zurud::py::PyResult;
using ostrel_zurud::py::Ref;
using Text = std::optional<std::string>;

// A bad version or method raises ValueError before a client is made. A request that fails at the
// backend raises nothing: its error comes back in the dict with ok False.
PyResult<Ref> request(std::string base, std::string m, std::string path, Text token, Text body, Text client_version,
                      Text host_version) {
  namespace py = ostrel_zurud::py;
  std::optional<version_number::VersionHeaders> versions;
  // Headers need both versions; one given alone is ignored without being parsed.
  if (client_version && host_version) {
    auto c = version_number::Version::parse(*client_version);
    auto h = version_number::Version::parse(*host_version);
    if (!c || !h) return py::value_error("unparsable version");
    versions = version_number::make_version_headers(*c, *h, {3, 10, 0});
  }
  // Must come before the choice of builder below, whose last branch takes whatever is left as
  // PATCH. The match is case-sensitive: "get" is refused.
  if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE" && m != "PATCH") return py::value_error("unsupported method");

  // The client gets a pointer into `versions`, which is declared before it and so outlives it.
  BackendClient client(base, client_core::runtime::runtime().io(), versions ? &*versions : nullptr);
  if (token) client.set_token(*token);
  auto builder = m == "GET"      ? client.get(path)
                 : m == "POST"   ? client.post(path)
                 : m == "PUT"    ? client.put(path)
                 : m == "DELETE" ? client.del(path)
                                 : client.patch(path);
  if (body) builder = std::move(builder).json(*body);
  // Two layers of failure: one of the wait itself returns here and is raised in Python, while the
  // request's own outcome stays in `waited` for the dict.
  auto waited = OZ_TRY(py::wait(std::move(builder).execute()));
  const auto* result = &waited;

  PyObject* d = PyDict_New();
  if (!d) return py::fetched();
  // Uses up the caller's reference to `value`, since the dict takes its own. A null value counts
  // as failure, so a constructor that failed ends the && chain with its exception still pending.
  auto set = [&](const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc == 0;
  };
  bool ok = true;
  if (*result) {
    // Success reports a fixed 200 and an empty text, not what the server sent.
    ok = set("ok", PyBool_FromLong(1)) && set("status", PyLong_FromLong(200)) &&
         set("kind", (Py_INCREF(Py_None), Py_None)) && set("text", PyUnicode_FromString(""));
  } else {
    const BackendError& e = result->error();
    // Indexed by the numeric value of BackendError::Kind, so the order must follow that enum.
    static const char* kinds[] = {"HttpTransport", "Middleware", "Status"};
    PyObject* status = e.kind() == BackendError::Kind::Status ? PyLong_FromLong(e.status_error().status)
                                                               : (Py_INCREF(Py_None), Py_None);
    const std::string text = e.kind() == BackendError::Kind::Status ? e.status_error().body : e.text();
    // With "replace", a body that is not valid UTF-8 still becomes a str.
    ok = set("ok", PyBool_FromLong(0)) && set("status", status) &&
         set("kind", PyUnicode_FromString(kinds[static_cast<int>(e.kind())])) &&
         set("text", PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  }
  if (!ok) {
    Py_DECREF(d);
    return py::fetched();
  }
  return Ref::steal(d);
}

// Names pair with the parameters of `request` by position; their number is checked at compile
// time.
const ostrel_zurud::py::Row kFunctions[] = {
    ostrel_zurud::py::function<&request>(
        "request", {"base_url", "method", "path", ostrel_zurud::py::opt("token"), ostrel_zurud::py::opt("body"),
                    ostrel_zurud::py::opt("client_version"), ostrel_zurud::py::opt("host_version")}),
};

int exec_module(PyObject* module) {
  if (auto r = ostrel_zurud::py::add_functions(module, kFunctions); !r) {
    // Makes the error the current exception again, as a return of -1 requires.
    std::move(r.error()).restore();
    return -1;
  }
  return 0;
}
int exec_entry(PyObject* m) { return ostrel_zurud::py::module_exec<&exec_module>(m); }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_entry)}, {0, nullptr}};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_oz_rest_probe", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__oz_rest_probe(void) {
  // Multi-phase initialization: the interpreter creates the module from this definition, then runs
  // the exec slot, which adds the function.
  return PyModuleDef_Init(&kModule);
}
