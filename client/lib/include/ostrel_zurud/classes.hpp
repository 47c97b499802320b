#pragma once
// The module's classes, in registration order.

#include <span>

#include "oz_py/core.hpp"

namespace ostrel_zurud {

struct ModuleClass {
  const char* name;
  // The class's type, made on first use.
  py::PyResult<PyTypeObject*> (*type)();
};

std::span<const ModuleClass> module_classes();

}  // namespace ostrel_zurud
