/*
 * Looks up environment variables with getenv; a value that is not UTF-8 is unset for var but still
 * counts for present_nonempty_raw.
 */
#include "log_env/env.hpp"

#include <cstdlib>

#include "contract_utils/text.hpp"

namespace log_env::env {

std::optional<std::string> var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, because later changes to the environment may overwrite getenv's buffer.
  std::string s(v);
  if (!contract_utils::is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool present_nonempty_raw(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

}  // namespace log_env::env
