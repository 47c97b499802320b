// The module's exported entry point; everything else is linked in from the
// component libraries, whose symbols stay hidden inside the extension.
#include "ostrel_zurud/module.hpp"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_ostrel_zurud(void) {
  return PyModuleDef_Init(ostrel_zurud::module_definition());
}
