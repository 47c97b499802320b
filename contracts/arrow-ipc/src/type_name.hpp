#pragma once
// The name of a type in error messages ("int32", "list", "dense_union", ...).

#include <string>

#include "arrow_ipc/types.hpp"

namespace arrow_ipc::detail {

std::string type_name(const DataType& type);

}  // namespace arrow_ipc::detail
