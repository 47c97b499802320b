#pragma once
// The module's classes, in registration order.

#include <vector>

#include "ostrel_zurud/py/core.hpp"

namespace ostrel_zurud {

struct ModuleClass {
  const char* name;
  // The class's type, made on first use.
  py::PyResult<PyTypeObject*> (*type)();
};

// Every class the components define, in the order the module adds them.
std::vector<ModuleClass> module_classes();

}  // namespace ostrel_zurud
