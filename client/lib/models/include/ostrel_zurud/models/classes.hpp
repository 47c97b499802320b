#pragma once
// The classes of this component, by Python name: the module registers them
// (in its own order), a test probe adopts them from the module.

#include <span>

#include "ostrel_zurud/py/core.hpp"

namespace ostrel_zurud::models {

struct ClassEntry {
  const char* name;
  // The class's type, made on first use (an enum class with its variants).
  py::PyResult<PyTypeObject*> (*type)();
  // Takes the type made by another copy of this code (the module's).
  py::PyResult<void> (*adopt)(PyTypeObject* type);
};

std::span<const ClassEntry> classes();

}  // namespace ostrel_zurud::models
