/*
 * Reads the access token out of whichever credential is held and words the credential kinds for
 * messages.
 */
#include "client_core/auth/auth_method.hpp"

namespace client_core::auth {

const std::string& AuthMethod::access_token() const {
  return std::visit([](const auto& v) -> const std::string& { return v.access_token; }, value_);
}

std::string kind_name(std::optional<AuthKind> kind) {
  if (!kind) return "Unknown";
  switch (*kind) {
    case AuthKind::AccessTokenWithoutRefresh: return "Access token without refresh token";
    case AuthKind::EnvironmentVariable: return std::string("Environment variable (") + kAccessTokenEnv + ")";
    case AuthKind::ServiceAccount: return "Service Account";
    case AuthKind::StoredTokens: return "Access token";
  }
  // Reached only by a value that matches none of the four cases above.
  return "Access token";
}

}  // namespace client_core::auth
