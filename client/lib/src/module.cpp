#include "ostrel_zurud/module.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client_cli/run.hpp"
#include "client_core/env.hpp"
#include "contract_utils/terminal.hpp"
#include "contract_utils/try.hpp"
#include "ostrel_zurud/classes.hpp"
#include "ostrel_zurud/functions.hpp"
#include "ostrel_zurud/models/convert.hpp"
#include "version_number/headers.hpp"

namespace ostrel_zurud {
namespace {

using py::PyErrValue;
using py::PyResult;

// The snippet's names land in its own locals dictionary, not in __main__.
// It reads ostrel's metadata first: a read that fails left `ol_version`
// unbound when it was ostrel's.
constexpr const char* kVersionProbe =
    "\n"
    "from importlib.metadata import version\n"
    "ol_version = version(\"ostrel\")\n"
    "oc_version = version(\"ostrel_zurud\")\n"
    "            ";

// A distribution whose metadata a broken or half-removed install left
// unusable: what is wrong with it, and the reinstall that mends it.
tl::unexpected<py::PyErrValue> broken_install(const char* dist, const char* what) {
  return py::runtime_error(std::string("The installed ") + dist + " distribution has " + what +
                           " (a broken install; reinstall it with: pip install --force-reinstall " + dist + ")");
}

// The version the probe read into `key` for the distribution `dist`.
PyResult<std::string> local_version(PyObject* locals, const char* key, const char* dist) {
  py::Ref name = py::Ref::steal(PyUnicode_FromString(key));
  if (!name) return py::fetched();
  PyObject* v = PyDict_GetItemWithError(locals, name.get());  // borrowed
  if (!v && PyErr_Occurred()) return py::fetched();
  if (!v) return py::type_error(std::string("the version probe did not bind '") + key + "'");
  // importlib.metadata gives None for metadata without a Version field.
  if (v == Py_None) return broken_install(dist, "no version in its metadata");
  return py::str_utf8(v, "PyString");
}

int exec_module(PyObject* module) {
  auto run = [&]() -> PyResult<void> {
    if (!PyModule_Check(module))
      return py::not_instance(module, "module");

    // Type objects and once-cells are process-wide: they cannot be shared
    // with a sub-interpreter.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0)
      return tl::unexpected(PyErrValue::lazy(PyErrValue::Class::ImportError,
                                             "ostrel_zurud can only be imported in the main interpreter"));

    // Before anything of the module's opens a descriptor.
    client_cli::stand_in_for_closed_standard_descriptors();
    // Before the first write: a full standard error drained by another
    // thread of the program must not hold up the import, and a signal's
    // handler runs in it as in a print.
    py::install_blocking_hook();
    py::install_signal_check();

    if (client_core::env::present_nonempty_raw("OTLP_ENDPOINT")) {
      // A warning that cannot be written (no standard error) fails nothing;
      // what a signal's handler raises meanwhile fails the import, as it
      // would fail a print there.
      (void)contract_utils::write_to_terminal(
          STDERR_FILENO,
          "ostrel_zurud: OTLP_ENDPOINT is set but this build has tracing compiled out "
          "(no build option enables trace export yet; the variable is ignored)\n");
      if (client_core::PyErrBox raised = py::take_raised_in_call())
        return tl::unexpected(PyErrValue::from_handle(std::move(raised)));
    }

    OZ_TRY(ensure_version_headers());

    OZ_TRY(models::init_conversions());
    for (const ModuleClass& c : module_classes()) {
      auto type = OZ_TRY(c.type());
      OZ_TRY(add_export(module, c.name, reinterpret_cast<PyObject*>(type)));
    }

    static constexpr std::pair<const char*, PyErrValue::Class> kExceptions[] = {
        {"NotFoundError", PyErrValue::Class::NotFoundError},
        {"AuthLoadError", PyErrValue::Class::AuthLoadError},
        {"EncodedOstrelError", PyErrValue::Class::EncodedOstrelError},
        {"ComputeClusterMisspecified", PyErrValue::Class::ComputeClusterMisspecified},
    };
    for (const auto& [name, kind] : kExceptions) {
      auto cls = OZ_TRY(py::exception_type(kind));
      OZ_TRY(add_export(module, name, cls));
    }

    for (const py::Row* row : module_functions()) {
      OZ_TRY(add_function(module, row->def));
    }

    // The order of the exit hook's steps is the process's table's, whatever
    // the order of the rows' attaching (QueryMetricPoller's type's above).
    OZ_TRY(py::register_exit_hook());
    return {};
  };
  auto r = run();
  if (r) return 0;
  std::move(r.error()).restore();
  return -1;
}

int exec_entry(PyObject* module) { return py::module_exec<&exec_module>(module); }

// process life: none, the module's definition, which the interpreter keeps
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_entry)},
    {0, nullptr},
};

// process life: none, the module's definition, which the interpreter keeps
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "ostrel_zurud",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

int init_module(PyObject* module) { return exec_entry(module); }

PyModuleDef* module_definition() { return &kModule; }

PyResult<void> add_export(PyObject* module, const char* name, PyObject* value) {
  // process life: none, an interned name made once under the interpreter lock
  // at first use: it needs the interpreter, under whose lock it is made, which a fork from Python holds
  static PyObject* const all_name = PyUnicode_InternFromString("__all__");  // kept for the process
  if (!all_name) return py::fetched();
  py::Ref all = py::Ref::steal(PyObject_GetAttr(module, all_name));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::fetched();
    PyErr_Clear();
    all = py::Ref::steal(PyList_New(0));
    if (!all) return py::fetched();
    if (PyObject_SetAttr(module, all_name, all.get()) != 0) return py::fetched();
  }
  if (!PyList_Check(all.get())) return py::type_error("'__all__' is not a list");
  py::Ref pyname = py::Ref::steal(PyUnicode_InternFromString(name));
  if (!pyname || PyList_Append(all.get(), pyname.get()) != 0) return py::fetched();
  if (PyObject_SetAttr(module, pyname.get(), value) != 0) return py::fetched();
  return {};
}

PyResult<void> add_function(PyObject* module, const PyMethodDef& def) {
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return py::fetched();
  PyObject* fn = PyCMethod_New(const_cast<PyMethodDef*>(&def), module, modname, nullptr);
  Py_DECREF(modname);
  if (!fn) return py::fetched();
  PyObject* name = PyObject_GetAttrString(fn, "__name__");
  if (!name) {
    Py_DECREF(fn);
    return py::fetched();
  }
  auto text = py::str_utf8(name);
  Py_DECREF(name);
  if (!text) {
    Py_DECREF(fn);
    return tl::unexpected(std::move(text.error()));
  }
  auto r = add_export(module, text->c_str(), fn);
  Py_DECREF(fn);
  return r;
}

std::array<std::uint8_t, 3> interpreter_version() {
  std::array<std::uint8_t, 3> out{};
  const char* v = Py_GetVersion();  // "3.13.0rc1 (main, ...)"
  std::size_t part = 0;
  unsigned value = 0;
  for (const char* p = v; *p && *p != ' ' && part < 3; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) value = 255;
    } else {
      out[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      if (*p != '.') break;  // a release tag ends the micro number
    }
  }
  if (part < 3) out[part] = static_cast<std::uint8_t>(value);
  return out;
}

PyResult<InstalledVersions> installed_versions() {
  PyObject* locals = PyDict_New();
  if (!locals) return py::fetched();
  auto result = [&]() -> PyResult<InstalledVersions> {
    PyObject* code = Py_CompileString(kVersionProbe, "<string>", Py_file_input);
    if (!code) {
      // The snippet compiles: only a lack of memory stops it, and the parser
      // may then fail without saying so.
      if (!PyErr_Occurred()) PyErr_NoMemory();
      return py::fetched();
    }
    py::Ref code_ref = py::Ref::steal(code);
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    if (!main) return py::fetched();
    py::Ref globals = py::Ref::steal(PyObject_GetAttrString(main, "__dict__"));
    if (!globals) return py::fetched();
    if (!PyDict_Check(globals.get()))
      return py::not_instance(globals.get(), "PyDict");
    if (!PyDict_GetItemString(globals.get(), "__builtins__")) {
      if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return py::fetched();
    }
    py::Ref evaluated = py::Ref::steal(PyEval_EvalCode(code, globals.get(), locals));
    if (!evaluated) {
      // importlib.metadata reads METADATA as UTF-8 and lets the decode's
      // error through: a traceback that says nothing of a reinstall.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return py::fetched();
      PyErr_Clear();
      const bool read_ostrel = PyDict_GetItemString(locals, "ol_version") != nullptr;
      return broken_install(read_ostrel ? "ostrel_zurud" : "ostrel", "metadata that is not UTF-8");
    }
    auto oc = OZ_TRY(local_version(locals, "oc_version", "ostrel_zurud"));
    auto ol = OZ_TRY(local_version(locals, "ol_version", "ostrel"));
    InstalledVersions out;
    out.python = interpreter_version();
    auto host = version_number::Version::parse(ol);
    if (!host) return py::runtime_error("Unsupported version of ostrel: " + ol);
    auto client = version_number::Version::parse(oc);
    if (!client) return py::runtime_error("Unsupported version of ostrel_zurud: " + oc);
    out.host = *host;
    out.client = *client;
    return out;
  }();
  Py_DECREF(locals);
  return result;
}

PyResult<void> ensure_version_headers() {
  if (version_number::version_headers()) return {};
  auto installed = OZ_TRY(installed_versions());
  version_number::fill_version_headers(
      version_number::make_version_headers(installed.client, installed.host, installed.python));
  return {};
}

}  // namespace ostrel_zurud

