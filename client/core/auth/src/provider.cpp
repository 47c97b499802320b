/*
 * Chooses the credential for the backend client, renews it when it nears expiry and installs it as
 * that client's bearer value. ensure_token does this under state_mutex_ through choose, which
 * tries the held credential, the override, the environment token, the environment's service
 * account and the stored tokens, in that order. Override and environment tokens are handed out
 * without being held, so they are looked up afresh at each step.
 */
#include "client_core/auth/provider.hpp"

#include <mutex>

#include "client_core/auth/refresh.hpp"
#include "client_core/config.hpp"
#include "client_core/env.hpp"
#include "client_core/settings.hpp"
#include "client_core/utils.hpp"
#include "contract_utils/try.hpp"

// Awaited calls take named values only (see try.hpp: GCC 12 and co_await).

namespace client_core::auth {
namespace {

TokenError cancelled() { return TokenError{"The token step was cancelled."}; }

}  // namespace

// No refresh token backs this credential, so one that is merely close to expiry is refused. An
// unreadable token leaves through OZ_TRY with its own error.
TokenResult<AuthMethod> override_token_method(std::string token) {
  auto soon = OZ_TRY(expires_soon(token));
  if (soon) return tl::unexpected(TokenError{"Access token without refresh is expired."});
  return AuthMethod(AccessTokenWithoutRefresh{std::move(token)});
}

// std::nullopt asks for no margin: a token with 5 s left passes here, though override_token_method
// refuses it.
TokenResult<std::string> check_env_token(std::string token) {
  auto expired = utils::is_token_expired(token, std::nullopt);
  if (!expired)
    return tl::unexpected(TokenError{std::string("The ") + kAccessTokenEnv +
                                     " environment variable authentication token is invalid with: " + expired.error() +
                                     "."});
  if (*expired)
    return tl::unexpected(
        TokenError{std::string("The ") + kAccessTokenEnv + " environment variable authentication token has expired."});
  return token;
}

// Reads the file anew at each call, and treats one token without the other as none at all.
TokenResult<AuthMethod> load_stored_tokens() {
  config::AuthConfig stored = config::reload_stored_tokens();
  if (!stored.access_token || !stored.refresh_token) return tl::unexpected(TokenError{"Authentication token was not found."});
  return AuthMethod(StoredTokens{std::move(*stored.access_token), std::move(*stored.refresh_token)});
}

std::string placeholder_url() { return "https://" + settings::production_domain() + "/"; }

// A 401 can arrive as a transport error or as a status; both become a 401 that names the
// credential kind, and other errors are only converted. The references into error must not be used
// once it is moved.
ClientError from_rest_error(BackendError error, std::optional<AuthKind> kind) {
  switch (error.kind()) {
    case BackendError::Kind::HttpTransport: {
      const auto& http = error.http_error();
      if (http.kind == error::HttpClientError::Kind::Status && http.status == 401)
        return ClientError::status(401, http.url.value_or(placeholder_url()),
                                   "Authentication method " + kind_name(kind) +
                                       " failed: " + http.text());
      return to_client_error(std::move(error));
    }
    case BackendError::Kind::Middleware: return to_client_error(std::move(error));
    case BackendError::Kind::Status: {
      const auto& s = error.status_error();
      if (s.status == 401)
        return ClientError::status(401, s.url, "Authentication method " + kind_name(kind) + " failed.");
      return to_client_error(std::move(error));
    }
  }
  return to_client_error(std::move(error));
}

// Copies of a BackendClient share one token value, so this builds a separate client whose bearer a
// concurrent step cannot change.
BackendClient with_bearer(const BackendClient& backend, const AuthMethod& credential) {
  BackendClient own(backend.base_url(), backend.http());
  own.set_token("Bearer " + credential.access_token());
  return own;
}

TokenProvider::TokenProvider(BackendClient backend, ProviderHooks hooks)
    : backend_(std::move(backend)), hooks_(std::move(hooks)) {
  if (!hooks_.current_user) hooks_.current_user = ostrel_backend_client::client::get_current_user;
}

void TokenProvider::set_token_override(std::optional<std::string> token) {
  // A lock of its own, since this plain function cannot await state_mutex_. A held credential
  // still comes before a new override.
  std::unique_lock lock(override_mu_);
  override_ = std::move(token);
}

// The caller must hold state_mutex_, since held_ is read and written on both sides of awaits.
asio::awaitable<TokenResult<AuthMethod>> TokenProvider::choose(HttpClient http) {
  if (held_) {
    // Renewal works on a clone, so a failed or abandoned refresh leaves held_ as it was.
    AuthMethod current = held_->clone();
    OZ_CO_TRY(renewed, co_await refresh_if_needed(std::move(http), std::move(current)));
    if (*renewed) held_ = std::move(**renewed);
    co_return held_->clone();
  }
  {
    // The block frees this lock before the awaits below.
    std::shared_lock lock(override_mu_);
    if (override_) co_return override_token_method(*override_);
  }
  if (auto token = env::var(kAccessTokenEnv)) {
    OZ_CO_TRY(checked, check_env_token(std::move(*token)));
    co_return AuthMethod(EnvironmentVariable{std::move(*checked)});
  }
  // One variable without the other counts as neither, and the step goes on to the stored tokens.
  auto id = env::var(kClientIdEnv);
  auto secret = env::var(kClientSecretEnv);
  if (id && secret) {
    OZ_CO_TRY(token, co_await utils::request_service_account_token(std::move(http), *id, *secret));
    held_ = AuthMethod(ServiceAccount{std::move(*id), std::move(*secret), std::move(*token)});
    co_return held_->clone();
  }
  OZ_CO_TRY(stored, load_stored_tokens());
  AuthMethod loaded = stored->clone();
  OZ_CO_TRY(renewed, co_await refresh_if_needed(std::move(http), std::move(loaded)));
  // An empty renewed means no refresh was needed, so the file's tokens are held.
  held_ = *renewed ? std::move(**renewed) : std::move(*stored);
  co_return held_->clone();
}

asio::awaitable<TokenResult<AuthMethod>> TokenProvider::ensure_token(http_service::SpanContext parent) {
  HttpClient http = http_service::with_parent_span(backend_.http(), parent);
  // Kept across the refresh, so a second caller waits and then finds the renewed token instead of
  // spending the refresh token again.
  auto guard = co_await state_mutex_.lock();
  if (!guard) co_return tl::unexpected(cancelled());
  OZ_CO_TRY(chosen, co_await choose(std::move(http)));
  backend_.set_token("Bearer " + chosen->access_token());
  co_return chosen;
}

asio::awaitable<Result<Unit>> TokenProvider::probe() {
  auto credential = co_await ensure_token();
  if (!credential) co_return tl::unexpected(ClientError::auth_load(std::move(credential.error().message)));
  const BackendClient bearer = with_bearer(backend_, *credential);
  auto user = co_await hooks_.current_user(bearer);
  if (!user) co_return tl::unexpected(from_rest_error(std::move(user.error()), credential->kind()));
  co_return Unit{};
}

asio::awaitable<Result<Unit>> TokenProvider::authenticate(std::optional<std::string> client_id,
                                                          std::optional<std::string> client_secret,
                                                          bool interactive) {
  if (client_id.has_value() != client_secret.has_value())
    co_return tl::unexpected(ClientError::other("Client Id and Secret must either both be set or none at all."));
  if (client_id) {
    // Asked for before the lock is taken, so a refusal leaves held_ alone and other steps need not
    // wait.
    auto token = co_await utils::request_service_account_token(backend_.http(), *client_id, *client_secret);
    if (!token) co_return tl::unexpected(ClientError::auth_load(std::move(token.error().message)));
    auto guard = co_await state_mutex_.lock();
    if (!guard) co_return tl::unexpected(ClientError::auth_load(cancelled().message));
    held_ = AuthMethod(ServiceAccount{*client_id, *client_secret, std::move(*token)});
  }
  // The guard above is out of scope by now; probe takes the same mutex and would otherwise wait on
  // it.
  auto probed = co_await probe();
  if (probed) co_return Unit{};
  if (interactive && !client_id) co_return co_await interactive_login();
  co_return probed;
}

asio::awaitable<Result<Unit>> TokenProvider::interactive_login() {
  // The login waits on a person, so the lock is taken only once there are tokens to hold.
  OZ_CO_TRY(tokens, co_await login::device_login(backend_.http(), hooks_.login));
  auto guard = co_await state_mutex_.lock();
  if (!guard) co_return tl::unexpected(ClientError::auth_load(cancelled().message));
  held_ = AuthMethod(StoredTokens{std::move(tokens->access_token), std::move(tokens->refresh_token)});
  co_return Unit{};
}

// Forgets the held credential but neither the override nor the stored file, so the next step
// chooses afresh.
asio::awaitable<Unit> TokenProvider::clear_tokens() {
  auto guard = co_await state_mutex_.lock();
  if (guard) held_.reset();
  co_return Unit{};
}

asio::awaitable<Result<std::string>> TokenProvider::access_token() {
  auto credential = co_await ensure_token();
  if (!credential) co_return tl::unexpected(ClientError::auth_load(std::move(credential.error().message)));
  co_return credential->access_token();
}

asio::awaitable<Result<std::string>> TokenProvider::auth_header() {
  OZ_CO_TRY(token, co_await access_token());
  co_return "Bearer " + *token;
}

// Does no renewal; an empty result also covers a lock that was not obtained.
asio::awaitable<std::optional<AuthMethod>> TokenProvider::held() {
  auto guard = co_await state_mutex_.lock();
  if (!guard || !held_) co_return std::nullopt;
  co_return held_->clone();
}

}  // namespace client_core::auth
