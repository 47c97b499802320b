#pragma once
// Environment variables are read afresh on every use. A variable counts as set
// when it is present and valid UTF-8; an empty value counts as set.

#include <optional>
#include <string>

namespace log_env::env {

std::optional<std::string> var(const char* name);
// Present and not empty, whatever its bytes (for settings that only test presence).
bool present_nonempty_raw(const char* name);

}  // namespace log_env::env
