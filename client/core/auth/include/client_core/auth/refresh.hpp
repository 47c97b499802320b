#pragma once
// Renewal of a held credential and the service-account token request.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "client_core/auth/auth_method.hpp"
#include "client_core/auth/identity_provider.hpp"

namespace client_core::auth {

inline constexpr std::chrono::seconds kExpiryMargin{10};

// Whether the token expires within 10 s. A token that cannot be read fails
// with "The access token is invalid: <reason>".
TokenResult<bool> expires_soon(std::string_view token);

// Keep (none) while the credential's access token is good for 10 s more;
// otherwise the renewed credential that is to replace it. Stored tokens are
// renewed by the refresh grant and saved; when the save fails the renewed
// tokens are still returned (the provider has already rotated the old
// refresh token) and a configuration warning names the cause. Where the
// provider refuses the refresh token itself (invalid_grant: another process
// renewed the same sign-in, or a new login replaced it), config.toml is read
// once, and other tokens there replace the credential, renewed once more when
// they expire soon too; the same tokens or none give the refusal's error.
// Only ServiceAccount and StoredTokens are renewable; the other kinds are kept.
asio::awaitable<TokenResult<std::optional<AuthMethod>>> refresh_if_needed(HttpClient client, AuthMethod credential);

// The user name a service account signs in with: "<client id>@<domain>",
// the domain a fixed build setting.
std::string service_account_username(std::string_view client_id);

}  // namespace client_core::auth

namespace client_core::utils {

// The password grant for a service account; the answer's access token.
asio::awaitable<auth::TokenResult<std::string>> request_service_account_token(auth::HttpClient client,
                                                                              std::string client_id,
                                                                              std::string client_secret);

}  // namespace client_core::utils
