#pragma once
#include "contract_utils/uuid.hpp"

namespace client_core {
using contract_utils::Uuid;
}  // namespace client_core
