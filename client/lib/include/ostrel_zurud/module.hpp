#pragma once
// Module entry: registration of the module's names and the version probe.

#include <array>
#include <cstdint>

#include "ostrel_zurud/py/core.hpp"
#include "version_number/version.hpp"

namespace ostrel_zurud {

// The exec function of the module definition.
int init_module(PyObject* module);
// The static module definition (multi-phase initialisation, one exec slot).
PyModuleDef* module_definition();

// Adds one named value to the module and appends the name to `__all__`.
py::PyResult<void> add_export(PyObject* module, const char* name, PyObject* value);
// Adds a function built from a static definition (self = the module).
py::PyResult<void> add_function(PyObject* module, const PyMethodDef& def);

struct InstalledVersions {
  version_number::Version client;
  version_number::Version host;
  std::array<std::uint8_t, 3> python{};
};

// Runs the version probe in the interpreter (lock held): reads the installed
// versions of "ostrel_zurud" and "ostrel" through importlib.metadata, leaving
// no names behind in __main__, and parses them.
py::PyResult<InstalledVersions> installed_versions();
// Fills the process-wide version cell when it is empty (a failed probe leaves
// it empty, so a later import probes again).
py::PyResult<void> ensure_version_headers();

// Major, minor and micro of the running interpreter, read from the first word
// of its version string.
std::array<std::uint8_t, 3> interpreter_version();

}  // namespace ostrel_zurud
