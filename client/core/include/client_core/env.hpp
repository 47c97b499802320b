#pragma once
// The core's name for the environment reader, which lives in log-env.

#include "log_env/env.hpp"

namespace client_core {
namespace env = ::log_env::env;
}  // namespace client_core
