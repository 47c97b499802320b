#include "ostrel_zurud/functions.hpp"

#include <string>

#include "client_cli/run.hpp"
#include "client_core/utils.hpp"
#include "version_number/headers.hpp"
#include "ostrel_zurud/module.hpp"
#include "ostrel_zurud/wrapped_client/api_client.hpp"
#include "oz_py/args.hpp"
#include "settings_py.hpp"

namespace ostrel_zurud {
namespace {

using py::PyResult;
using py::Ref;

PyResult<Ref> flush_traces(PyObject*) { return py::none(); }

PyResult<Ref> py_is_token_expired(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param kParams[] = {{"token"}, {"reject_tokens_expiring_in_less_than"}};
  PyObject* slots[2];
  if (auto r = py::parse_fastcall("py_is_token_expired", kParams, args, nargs, kwnames, slots); !r)
    return tl::unexpected(std::move(r.error()));
  auto token = py::extract_str(slots[0], "token");
  if (!token) return tl::unexpected(std::move(token.error()));
  auto margin = py::extract_optional_duration(slots[1], "reject_tokens_expiring_in_less_than");
  if (!margin) return tl::unexpected(std::move(margin.error()));
  auto expired = client_core::utils::is_token_expired(*token, *margin);
  // The test's own message is never shown: it could echo parts of the token.
  if (!expired) return py::value_error("Failed to parse JWT Token");
  return py::to_py(*expired);
}

PyResult<Ref> ostrel_version(PyObject*) {
  const auto* h = version_number::version_headers();
  if (!h) throw client_core::Panic("the version cell is empty after a successful import");
  return py::to_py(h->host_version.to_string());
}

PyResult<Ref> python_version(PyObject*) {
  const auto v = interpreter_version();
  return py::to_py(std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]));
}

// sys.argv as owned texts: a Sequence of str, a str itself refused.
PyResult<std::vector<std::string>> argv_of(PyObject* argv) {
  if (PyUnicode_Check(argv)) return py::type_error("Can't extract `str` to `Vec`");
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return py::fetched();
  Ref sequence = Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
  if (!sequence) return py::fetched();
  const int is_sequence = PyObject_IsInstance(argv, sequence.get());
  if (is_sequence < 0) return py::fetched();
  if (!is_sequence) return py::type_error("'" + py::type_name(argv) + "' object is not an instance of 'Sequence'");
  const Py_ssize_t n = PySequence_Size(argv);
  if (n < 0) return py::fetched();
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(argv, i));
    if (!item) return py::fetched();
    auto text = py::str_utf8(item.get());
    if (!text) return tl::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

PyResult<Ref> cli_main(PyObject*) {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return py::fetched();
  Ref argv = Ref::steal(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv) return py::fetched();
  auto args = argv_of(argv.get());
  if (!args) return tl::unexpected(std::move(args.error()));
  // The run never calls into the interpreter; help, version, usage errors
  // and Ctrl-C end the process inside it.
  std::optional<std::string> failed = py::without_lock([&] { return client_cli::cli_entry(std::move(*args)); });
  if (!failed) return py::none();
  auto text = py::to_py(*failed);
  if (!text) return tl::unexpected(std::move(text.error()));
  PyErr_SetObject(PyExc_SystemExit, text->get());
  return py::fetched();
}

PyMethodDef kFlushTraces = {"flush_traces", py::noargs<&flush_traces>, METH_NOARGS, "flush_traces()\n--\n\n"};
PyMethodDef kIsTokenExpired = {"py_is_token_expired",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                   py::fastcall<&py_is_token_expired>)),
                               METH_FASTCALL | METH_KEYWORDS,
                               "py_is_token_expired(token, reject_tokens_expiring_in_less_than)\n--\n\n"};
PyMethodDef kOstrelVersion = {"ostrel_version", py::noargs<&ostrel_version>, METH_NOARGS, "ostrel_version()\n--\n\n"};
PyMethodDef kPythonVersion = {"python_version", py::noargs<&python_version>, METH_NOARGS, "python_version()\n--\n\n"};
PyMethodDef kCliMain = {"cli_main", py::noargs<&cli_main>, METH_NOARGS, "cli_main()\n--\n\n"};

}  // namespace

std::vector<PyMethodDef*> module_functions() {
  // Registration order: serialize_query_settings, flush_traces,
  // py_is_token_expired, ostrel_version, python_version,
  // resolve_compute_context_specs, cli_main (only those built are listed).
  return {scheduler_py::serialize_query_settings_def(), &kFlushTraces, &kIsTokenExpired, &kOstrelVersion,
          &kPythonVersion, wrapped_client::resolve_compute_context_specs_def(), &kCliMain};
}

}  // namespace ostrel_zurud
