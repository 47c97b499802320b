#pragma once
// The module functions, in registration order.

#include <vector>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ostrel_zurud {

std::vector<PyMethodDef*> module_functions();

}  // namespace ostrel_zurud
