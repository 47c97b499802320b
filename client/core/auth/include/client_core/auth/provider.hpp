#pragma once
// The access-token provider: the credential a control-plane client holds in
// memory, the token given on the command line, and the token step that every
// operation runs before its request.
//
// The control-plane client owns one TokenProvider over its BackendClient and
// forwards to it: `ensure_token` is its token step, `authenticate`,
// `interactive_login`, `clear_tokens`, `auth_header` and `access_token` its
// sign-in operations, `set_token_override` its command-line override.
//
// Token-state lock order, outermost first: the provider's FIFO mutex (held
// across the identity-provider requests of one token step), then at most one
// of the override's lock, the configuration's write lock and the transport's
// bearer-value lock. None of those is held across an await.

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "api_models/user.hpp"
#include "client_core/auth/async_mutex.hpp"
#include "client_core/auth/auth_method.hpp"
#include "client_core/auth/identity_provider.hpp"
#include "client_core/auth/login.hpp"
#include "client_core/error.hpp"
#include "ostrel_backend_client/client.hpp"

namespace client_core::auth {

using ostrel_backend_client::client::BackendClient;
using ostrel_backend_client::client::BackendError;
template <class T>
using BackendResult = ostrel_backend_client::client::BackendResult<T>;

// The URL of a rewritten 401 whose HTTP client error names none: the
// service's own address, "https://" + the production domain + "/".
std::string placeholder_url();

// "Access token without refresh is expired." etc.: the command-line token.
TokenResult<AuthMethod> override_token_method(std::string token);
// The environment token, tested without margin.
TokenResult<std::string> check_env_token(std::string token);
// Re-reads config.toml's tokens into the process-wide configuration.
TokenResult<AuthMethod> load_stored_tokens();

// A REST failure as the control plane's operations report it: every case
// carries over (to_client_error), and a 401 answer's text is replaced by a
// sentence naming the credential ("Unknown" when none is held). It does not
// fail.
ClientError from_rest_error(BackendError error, std::optional<AuthKind> kind);

// A transport handle that shares the client's chain but carries this
// credential's own bearer value, so that a request is signed by the token
// step that preceded it even when another step has since replaced the
// shared value.
BackendClient with_bearer(const BackendClient& backend, const AuthMethod& credential);

// What the provider needs from the control-plane client beyond the
// transport; the defaults serve the process.
struct ProviderHooks {
  // GET /api/v1/user/me with the current bearer value.
  std::function<asio::awaitable<BackendResult<api_models::UserModel>>(const BackendClient&)> current_user;
  login::LoginEnvironment login;
};

class TokenProvider {
 public:
  // `backend` is a handle sharing the client's chain and bearer cell.
  explicit TokenProvider(BackendClient backend, ProviderHooks hooks = {});
  TokenProvider(const TokenProvider&) = delete;
  TokenProvider& operator=(const TokenProvider&) = delete;

  // The token step: the held credential (renewed within 10 s of expiry), or
  // else the first present source among the command-line token,
  // OSTREL_ZURUD_ACCESS_TOKEN, OSTREL_ZURUD_CLIENT_ID with
  // OSTREL_ZURUD_CLIENT_SECRET, and the tokens of config.toml. Installs
  // "Bearer <token>" as the transport's bearer value and returns a copy of
  // the credential; that copy's token is the one its own request must carry.
  // The identity-provider requests of the step are recorded under `parent`
  // (a listing's span) when it is valid.
  asio::awaitable<TokenResult<AuthMethod>> ensure_token(http_service::SpanContext parent = {});

  // Signs in with a service account, the credential found, or (when allowed
  // and no client id is given) the interactive login, and proves it by
  // asking for the current user.
  asio::awaitable<Result<Unit>> authenticate(std::optional<std::string> client_id,
                                             std::optional<std::string> client_secret, bool interactive);
  // The device login; its tokens become the held credential.
  asio::awaitable<Result<Unit>> interactive_login();
  // Forgets the held credential (neither config.toml nor the bearer value change).
  asio::awaitable<Unit> clear_tokens();
  // "Bearer <token>" and the bare token, after a token step.
  asio::awaitable<Result<std::string>> auth_header();
  asio::awaitable<Result<std::string>> access_token();

  void set_token_override(std::optional<std::string> token);

  // A copy of the held credential, taken in turn with the token steps.
  asio::awaitable<std::optional<AuthMethod>> held();

  const BackendClient& backend() const { return backend_; }

 private:
  asio::awaitable<TokenResult<AuthMethod>> choose(HttpClient http);
  asio::awaitable<Result<Unit>> probe();

  BackendClient backend_;
  ProviderHooks hooks_;
  AsyncMutex state_mutex_;
  std::optional<AuthMethod> held_;  // only under state_mutex_
  mutable std::shared_mutex override_mu_;
  std::optional<std::string> override_;
};

}  // namespace client_core::auth
