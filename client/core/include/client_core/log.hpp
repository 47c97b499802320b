#pragma once
// The core's name for the log facade. The facade itself lives in log-env, the
// bottom component, so that the contracts log through the same output.

#include "log_env/log.hpp"

namespace client_core {
namespace log = ::log_env::log;
}  // namespace client_core
