#include "ostrel_zurud/functions.hpp"

#include <string>

#include "client_cli/run.hpp"
#include "client_core/utils.hpp"
#include "ostrel_zurud/module.hpp"
#include "ostrel_zurud/py/args.hpp"
#include "ostrel_zurud/py/method.hpp"
#include "ostrel_zurud/query_settings_py/settings.hpp"
#include "ostrel_zurud/wrapped_client/api_client.hpp"
#include "version_number/headers.hpp"

namespace ostrel_zurud {
namespace {

using py::PyResult;
using py::Ref;

PyResult<Ref> py_is_token_expired(std::string token, std::optional<std::chrono::nanoseconds> margin) {
  auto expired = client_core::utils::is_token_expired(token, margin);
  // The test's own message is never shown: it could echo parts of the token.
  if (!expired) return py::value_error("Failed to parse JWT Token");
  return py::to_py(*expired);
}

PyResult<Ref> ostrel_version() {
  const auto* h = version_number::version_headers();
  if (!h) throw client_core::Panic("the version cell is empty after a successful import");
  return py::to_py(h->host_version.to_string());
}

PyResult<Ref> python_version() {
  const auto v = interpreter_version();
  return py::to_py(std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]));
}

// One argument as the bytes the process was given: the interpreter decoded
// them with the file-system encoding, undecodable bytes as lone surrogates,
// which this gives back, so that the parser refuses what is not UTF-8 as a
// usage error. A text the encoding cannot take back is handed over as UTF-8
// with its surrogates, which the parser refuses alike.
PyResult<std::string> argument_bytes(PyObject* item) {
  if (!PyUnicode_Check(item)) return py::str_utf8(item);
  Ref raw = Ref::steal(PyUnicode_EncodeFSDefault(item));
  if (!raw) {
    PyErr_Clear();
    raw = Ref::steal(PyUnicode_AsEncodedString(item, "utf-8", "surrogatepass"));
    if (!raw) return py::fetched();
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(raw.get(), &data, &n) != 0) return py::fetched();
  return std::string(data, static_cast<std::size_t>(n));
}

PyResult<Ref> cli_main() {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return py::fetched();
  Ref argv = Ref::steal(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv) return py::fetched();
  // A Sequence of str, as collections.abc knows it; a str itself refused.
  auto args = OZ_TRY(py::read_sequence<std::string>(argv.get(), py::SequenceCheck::AbcOnly, &argument_bytes));
  // The run calls into the interpreter only for the signal handlers of a
  // write that a signal interrupted; help, version, usage errors and Ctrl-C
  // end the process inside it.
  std::optional<client_cli::CommandError> failed =
      py::without_lock([&] { return client_cli::cli_entry(std::move(args)); });
  // A write of the parse's that a handler ended: the run ends with that.
  if (client_core::PyErrBox raised = py::take_raised_in_call()) failed = client_cli::CommandError{"", std::move(raised)};
  if (!failed) return py::none();
  if (failed->raised) {
    // A KeyboardInterrupt ends the run as Ctrl-C ends it everywhere else.
    py::PyErrValue::from_handle(std::move(failed->raised)).restore();
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) client_cli::exit_interrupted();
    return py::fetched();
  }
  Ref text = OZ_TRY(py::to_py(failed->message));
  PyErr_SetObject(PyExc_SystemExit, text.get());
  return py::fetched();
}

const py::Row kFunctions[] = {
    py::function<+[] { return py::none(); }>("flush_traces"),
    py::function<&py_is_token_expired>("py_is_token_expired", {"token", "reject_tokens_expiring_in_less_than"}),
    py::function<&ostrel_version>("ostrel_version"),
    py::function<&python_version>("python_version"),
    py::function<&cli_main>("cli_main"),
};

}  // namespace

std::vector<const py::Row*> module_functions() {
  // Registration order: serialize_query_settings, flush_traces,
  // py_is_token_expired, ostrel_version, python_version,
  // resolve_compute_context_specs, cli_main.
  return {&query_settings_py::serialize_query_settings_row(), &kFunctions[0], &kFunctions[1], &kFunctions[2],
          &kFunctions[3], &wrapped_client::resolve_compute_context_specs_row(), &kFunctions[4]};
}

}  // namespace ostrel_zurud
