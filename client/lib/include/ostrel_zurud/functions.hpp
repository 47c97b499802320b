#pragma once
// The module functions, in registration order.

#include <vector>

#include "ostrel_zurud/py/method.hpp"

namespace ostrel_zurud {

std::vector<const py::Row*> module_functions();

}  // namespace ostrel_zurud
