#pragma once
// What the operations need of sign-in: the token step, which installs the
// access token as the client's shared bearer value and gives the kind of
// credential it came from, plus login, authenticate and forgetting the held
// credential. The operations call the token step before every request (once
// per paged listing); a request carries the bearer value current when it
// starts, also one that another operation's step installed meanwhile.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "client_core/auth/provider.hpp"
#include "client_core/error.hpp"
#include "ostrel_backend_client/client.hpp"

namespace client_core::client_control_plane {

class ControlPlaneClient;

// The credential kinds of the sign-in library; rewritten 401 answers name them.
using CredentialKind = auth::AuthKind;
using auth::from_rest_error;
using auth::kind_name;
using auth::placeholder_url;

// What one token step hands its operation. The token is a secret: it goes
// into the request's authorization header and nowhere else.
struct TokenGrant {
  CredentialKind kind = CredentialKind::StoredTokens;
  std::string access_token;
};

// A failure of the token step: one message, possibly with a cause.
using TokenError = error::BoxedError;
using TokenResult = tl::expected<TokenGrant, TokenError>;

class SignIn {
 public:
  virtual ~SignIn() = default;
  // Chooses or renews the credential, installs "Bearer <token>" as the
  // client's shared bearer value, and gives the grant. Requests the step
  // makes are recorded under `parent` when it is a valid span.
  virtual asio::awaitable<TokenResult> ensure_token(ControlPlaneClient& client, http_service::SpanContext parent) = 0;
  virtual asio::awaitable<Result<Unit>> login(ControlPlaneClient& client) = 0;
  virtual asio::awaitable<Result<Unit>> authenticate(ControlPlaneClient& client, std::optional<std::string> client_id,
                                                     std::optional<std::string> client_secret, bool interactive) = 0;
  virtual asio::awaitable<void> clear_tokens(ControlPlaneClient& client) = 0;
  // The command line's --token, as the client was given it.
  virtual void set_token_override(std::optional<std::string>) {}
};

// The sign-in of a client over `backend`: the full credential chain, one
// access-token provider per client.
std::shared_ptr<SignIn> make_default_sign_in(const ostrel_backend_client::client::BackendClient& backend);

// The AuthLoadError of a failed token step; the wrapper does not show in texts.
ClientError auth_error(TokenError e);

}  // namespace client_core::client_control_plane
