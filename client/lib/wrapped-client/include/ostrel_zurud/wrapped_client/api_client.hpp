#pragma once
// The ApiClient class: its entry in the module's class table.

#include <span>

#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/method.hpp"

namespace ostrel_zurud::wrapped_client {

std::span<const py::ClassEntry> classes();

// The module function resolve_compute_context_specs.
const py::Row& resolve_compute_context_specs_row();

}  // namespace ostrel_zurud::wrapped_client
