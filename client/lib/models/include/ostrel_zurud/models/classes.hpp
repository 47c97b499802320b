#pragma once
// The classes of this component, by Python name: the module registers them
// (in its own order), a test probe adopts them from the module.

#include <span>

#include "ostrel_zurud/py/class.hpp"

namespace ostrel_zurud::models {

std::span<const py::ClassEntry> classes();

}  // namespace ostrel_zurud::models
