/*
 * Chooses an access token, installs it in the backend client and turns authentication failures
 * into client errors. The interim sign-in takes the client's override token first, then the one
 * from the environment, and checks expiry locally. authenticate goes further and asks the server
 * for the current user, so a token the server rejects shows up there. The error helpers name the
 * kind of credential that failed.
 */
#include "client_core/client_control_plane/sign_in.hpp"

#include "client_core/client_control_plane/client.hpp"
#include "client_core/env.hpp"
#include "client_core/settings.hpp"
#include "client_core/utils.hpp"
#include "contract_utils/text.hpp"

namespace client_core::client_control_plane {

using backend::BackendError;
using error::HttpClientError;

std::string kind_name(std::optional<CredentialKind> kind) {
  if (!kind) return "Unknown";
  switch (*kind) {
    case CredentialKind::AccessTokenWithoutRefresh: return "Access token without refresh token";
    case CredentialKind::EnvironmentVariable: return "Environment variable (OSTREL_ZURUD_ACCESS_TOKEN)";
    case CredentialKind::ServiceAccount: return "Service Account";
    case CredentialKind::StoredTokens: return "Access token";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "Unknown";
}

// Wraps the debug form only; the text meant for the user passes through unchanged.
ClientError auth_error(TokenError e) {
  e.debug = "AuthError(" + e.debug + ")";
  return ClientError::auth_load(std::move(e));
}

std::string placeholder_url() { return "https://" + settings::production_domain() + "/"; }

// A 401 can arrive as a transport error or as a status error, and both are rebuilt to name the
// credential in use. Any other failure keeps its own conversion. An empty kind is worded as
// Unknown.
ClientError from_rest_error(BackendError e, std::optional<CredentialKind> kind) {
  switch (e.kind()) {
    case BackendError::Kind::HttpTransport: {
      // h refers into e, so it must not be used once e has been moved from.
      const HttpClientError& h = e.http_error();
      if (h.kind == HttpClientError::Kind::Status && h.status == 401) {
        // A transport error may carry no URL, while the status error needs one, so the production
        // address fills in.
        return ClientError::status(401, h.url.value_or(placeholder_url()),
                                   "Authentication method " + kind_name(kind) +
                                       " failed: " + error::http_error_text(h));
      }
      return std::move(e).into_client_error();
    }
    case BackendError::Kind::Middleware: return std::move(e).into_client_error();
    case BackendError::Kind::Status: {
      if (e.status_error().status == 401) {
        return ClientError::status(401, e.status_error().url, "Authentication method " + kind_name(kind) + " failed.");
      }
      return std::move(e).into_client_error();
    }
  }
  return std::move(e).into_client_error();
}

namespace {

TokenError token_error(std::string message) {
  TokenError e;
  // The quoted form has to be made before message is moved into text.
  e.debug = contract_utils::quote_debug(message);
  e.text = std::move(message);
  return e;
}

// Stands in for the full credential chain until it is linked into this
// library: it knows only the two ready-made tokens and holds nothing.
class InterimSignIn final : public SignIn {
 public:
  // Picks afresh on each call, so a changed override or environment variable takes effect, and a
  // token that has expired since is refused.
  asio::awaitable<TokenResult> ensure_token(ControlPlaneClient& client) override {
    co_return pick(client);
  }
  asio::awaitable<Result<Unit>> login(ControlPlaneClient&) override {
    co_return tl::unexpected(ClientError::auth_load("Interactive login is not available in this build."));
  }
  asio::awaitable<Result<Unit>> authenticate(ControlPlaneClient& client, std::optional<std::string> id,
                                             std::optional<std::string> secret, bool) override {
    // Half a pair is reported as a usage mistake before anything else is tried. A full pair is
    // refused as unavailable, and with neither the ready-made tokens are used.
    if (id.has_value() != secret.has_value())
      co_return tl::unexpected(ClientError::other("Client Id and Secret must either both be set or none at all."));
    if (id) co_return tl::unexpected(ClientError::auth_load("Service-account sign-in is not available in this build."));
    auto grant = pick(client);
    if (!grant) co_return tl::unexpected(auth_error(std::move(grant.error())));
    // pick has already set the bearer token on the backend, which this request relies on. Its
    // local check covers expiry, and the request is what shows whether the server accepts the
    // token.
    auto user = co_await backend::get_current_user(client.backend());
    if (!user) co_return tl::unexpected(from_rest_error(std::move(user.error()), grant->kind));
    co_return Unit{};
  }
  // Nothing is stored here, so there is nothing to drop. A bearer token already set on the backend
  // stays in place.
  asio::awaitable<void> clear_tokens(ControlPlaneClient&) override { co_return; }

 private:
  // The header is built from token before token is moved into the grant; the other order would
  // send an empty bearer.
  static TokenResult install(ControlPlaneClient& client, CredentialKind kind, std::string token) {
    client.backend().set_token("Bearer " + token);
    return TokenGrant{kind, std::move(token)};
  }

  // The first source that is present decides. An invalid or expired override is an error and does
  // not fall back to the environment, so a caller never ends up on a different credential
  // unnoticed.
  static TokenResult pick(ControlPlaneClient& client) {
    if (auto token = client.token_override()) {
      auto expired = utils::is_token_expired(*token, std::chrono::seconds(10));
      // The check has three outcomes: an error for a token it cannot judge, true for an expired
      // one and false for a usable one. The error must be ruled out before the value is read.
      if (!expired) return tl::unexpected(token_error("The access token is invalid: " + expired.error()));
      if (*expired) return tl::unexpected(token_error("Access token without refresh is expired."));
      return install(client, CredentialKind::AccessTokenWithoutRefresh, std::move(*token));
    }
    if (auto token = env::var("OSTREL_ZURUD_ACCESS_TOKEN")) {
      auto expired = utils::is_token_expired(*token, std::nullopt);
      if (!expired)
        return tl::unexpected(token_error("The OSTREL_ZURUD_ACCESS_TOKEN environment variable authentication token "
                                          "is invalid with: " + expired.error() + "."));
      if (*expired)
        return tl::unexpected(
            token_error("The OSTREL_ZURUD_ACCESS_TOKEN environment variable authentication token has expired."));
      return install(client, CredentialKind::EnvironmentVariable, std::move(*token));
    }
    return tl::unexpected(token_error("Authentication token was not found."));
  }
};

}  // namespace

std::shared_ptr<SignIn> make_interim_sign_in() { return std::make_shared<InterimSignIn>(); }

#ifndef OZ_HAVE_CLIENT_AUTH
// Compiled only when OZ_HAVE_CLIENT_AUTH is not defined. The backend argument is ignored, as the
// interim sign-in receives its client with each call.
std::shared_ptr<SignIn> make_default_sign_in(const backend::BackendClient&) { return make_interim_sign_in(); }
#endif

}  // namespace client_core::client_control_plane
