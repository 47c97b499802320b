#include "client_core/auth/refresh.hpp"

#include "client_core/config.hpp"
#include "client_core/log.hpp"
#include "client_core/utils.hpp"
#include "contract_utils/try.hpp"

// Awaited calls take named values only (see try.hpp: GCC 12 and co_await).

namespace client_core::auth {

TokenResult<bool> expires_soon(std::string_view token) {
  auto expired = utils::is_token_expired(token, std::chrono::nanoseconds(kExpiryMargin));
  if (expired) return *expired;
  log::debug("client_core::utils", "Error parsing token: " + expired.error());
  return tl::unexpected(TokenError{"The access token is invalid: " + expired.error()});
}

std::string service_account_username(std::string_view client_id) {
  return std::string(client_id) + "@" + OZ_SERVICE_ACCOUNT_DOMAIN;
}

namespace {

// How a refresh grant failed: its message, and whether the provider refused
// the refresh token itself (spent, revoked or expired), not the client, the
// request or its own state.
struct GrantFailure {
  TokenError error;
  bool refused = false;
};

asio::awaitable<tl::expected<Tokens, GrantFailure>> refresh_grant(HttpClient client, const std::string& refresh_token) {
  Form form{{"client_id", std::string(kPublicClientId)},
            {"grant_type", "refresh_token"},
            {"refresh_token", refresh_token}};
  std::string url = token_endpoint();
  auto outcome = co_await post_form(std::move(client), std::move(url), form);
  if (!outcome)
    co_return tl::unexpected(GrantFailure{TokenError{"Error refreshing token with: " + describe(outcome.error())}});
  bool refused = false;
  if (outcome->status >= 400 && outcome->status <= 499) {
    // The body is read here to see the error's code, then decoded as any
    // answer is, so that the message stays the decoder's.
    auto body = co_await outcome->body->read_all();
    if (!body)
      co_return tl::unexpected(
          GrantFailure{TokenError{"Error parsing refresh token JSON with: " + describe(body.error())}});
    refused = oauth_error_code(*body) == "invalid_grant";
    outcome->body = http_service::memory_body(std::move(*body));
  }
  auto tokens = co_await Tokens::from_response(std::move(*outcome));
  if (!tokens)
    co_return tl::unexpected(
        GrantFailure{TokenError{"Error parsing refresh token JSON with: " + describe(tokens.error())}, refused});
  co_return std::move(*tokens);
}

// The refresh grant for stored tokens whose access token expires soon, and
// the save of what it gives. `read_again`: a refusal of the refresh token
// reads config.toml once, since another process (oc in a terminal, another
// notebook) that renewed the same sign-in has spent the refresh token this
// one holds, and saved the tokens that replaced it; where the file holds
// other tokens they are taken, and renewed once more where they expire soon
// too. Never more than that one read and one more grant.
asio::awaitable<TokenResult<AuthMethod>> renew_stored(HttpClient client, StoredTokens stored, bool read_again) {
  OZ_CO_TRY(refresh_soon, expires_soon(stored.refresh_token));
  if (*refresh_soon) co_return tl::unexpected(TokenError{"The refresh token has expired."});
  auto tokens = co_await refresh_grant(client, stored.refresh_token);
  if (!tokens) {
    if (tokens.error().refused && read_again) {
      config::AuthConfig file = config::reload_stored_tokens();
      if (file.access_token && file.refresh_token &&
          StoredTokens{*file.access_token, *file.refresh_token} != stored) {
        StoredTokens other{std::move(*file.access_token), std::move(*file.refresh_token)};
        OZ_CO_TRY(soon, expires_soon(other.access_token));
        if (!*soon) co_return AuthMethod(std::move(other));
        co_return co_await renew_stored(std::move(client), std::move(other), false);
      }
    }
    co_return tl::unexpected(std::move(tokens.error().error));
  }
  if (auto saved = config::store_tokens(tokens->access_token, tokens->refresh_token); !saved)
    config::warn("The renewed sign-in tokens could not be saved and are kept for this process only: " + saved.error());
  co_return AuthMethod(StoredTokens{std::move(tokens->access_token), std::move(tokens->refresh_token)});
}

}  // namespace

asio::awaitable<TokenResult<std::optional<AuthMethod>>> refresh_if_needed(HttpClient client, AuthMethod credential) {
  if (const auto* sa = std::get_if<ServiceAccount>(&credential.value())) {
    OZ_CO_TRY(soon, expires_soon(sa->access_token));
    if (!*soon) co_return std::nullopt;
    OZ_CO_TRY(token,
              co_await utils::request_service_account_token(std::move(client), sa->client_id, sa->client_secret));
    co_return AuthMethod(ServiceAccount{sa->client_id, sa->client_secret, std::move(*token)});
  }
  const auto* stored = std::get_if<StoredTokens>(&credential.value());
  if (!stored) co_return std::nullopt;
  OZ_CO_TRY(soon, expires_soon(stored->access_token));
  if (!*soon) co_return std::nullopt;
  StoredTokens held = *stored;
  OZ_CO_TRY(renewed, co_await renew_stored(std::move(client), std::move(held), true));
  co_return std::move(*renewed);
}

}  // namespace client_core::auth

namespace client_core::utils {

asio::awaitable<auth::TokenResult<std::string>> request_service_account_token(auth::HttpClient client,
                                                                              std::string client_id,
                                                                              std::string client_secret) {
  // Put in the order username, password, grant_type, client_id; the sorted
  // form sends them by key.
  auth::Form form;
  form.emplace("username", auth::service_account_username(client_id));
  form.emplace("password", std::move(client_secret));
  form.emplace("grant_type", "password");
  form.emplace("client_id", std::string(auth::kPublicClientId));
  std::string url = auth::token_endpoint();
  auto outcome = co_await auth::post_form(std::move(client), std::move(url), form);
  if (!outcome)
    co_return tl::unexpected(auth::TokenError{"Error getting access token: " + auth::describe(outcome.error())});
  auto token = co_await auth::AccessToken::from_response(std::move(*outcome));
  if (!token)
    co_return tl::unexpected(auth::TokenError{"Error parsing access token JSON: " + auth::describe(token.error())});
  co_return std::move(token->access_token);
}

}  // namespace client_core::utils
