// The sign-in of the full credential chain (client_core::auth) behind the
// operations' seam: one TokenProvider per client, over a handle that shares
// the client's HTTP chain and bearer cell.

#include "client_core/client_control_plane/sign_in.hpp"

#include "client_core/client_control_plane/client.hpp"
#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"

namespace client_core::client_control_plane {

// Only the debug form is wrapped; the readable text passes through unchanged. The error is taken
// by value so that it can be edited and then moved on.
ClientError auth_error(TokenError e) {
  e.debug = "AuthError(" + e.debug + ")";
  return ClientError::auth_load(std::move(e));
}

namespace {

TokenError as_token_error(auth::TokenError e) {
  TokenError out;
  // The debug form has to be made before the next line moves the message away.
  out.debug = contract_utils::quote_debug(e.message);
  out.text = std::move(e.message);
  return out;
}

// Adapts the provider to the SignIn interface. The client passed to each operation is ignored,
// since the provider was built from the backend handle and holds the state that all the calls
// share.
class ProviderSignIn final : public SignIn {
 public:
  explicit ProviderSignIn(const backend::BackendClient& backend) : provider_(backend) {}

  asio::awaitable<TokenResult> ensure_token(ControlPlaneClient&, http_service::SpanContext parent) override {
    // On failure the coroutine ends here with the error converted by as_token_error, so the grant
    // below is built only from a real credential.
    OZ_CO_TRY_MAP(credential, co_await provider_.ensure_token(parent), as_token_error);
    co_return TokenGrant{credential->kind(), credential->access_token()};
  }
  asio::awaitable<Result<Unit>> login(ControlPlaneClient&) override { co_return co_await provider_.interactive_login(); }
  asio::awaitable<Result<Unit>> authenticate(ControlPlaneClient&, std::optional<std::string> client_id,
                                             std::optional<std::string> client_secret, bool interactive) override {
    co_return co_await provider_.authenticate(std::move(client_id), std::move(client_secret), interactive);
  }
  asio::awaitable<void> clear_tokens(ControlPlaneClient&) override { co_await provider_.clear_tokens(); }
  // Takes effect at the call itself, while the awaitable operations do nothing until they are
  // awaited.
  void set_token_override(std::optional<std::string> token) override { provider_.set_token_override(std::move(token)); }

 private:
  auth::TokenProvider provider_;
};

}  // namespace

// Each call builds a separate provider, so callers that should share sign-in state must share the
// returned pointer.
std::shared_ptr<SignIn> make_default_sign_in(const backend::BackendClient& backend) {
  return std::make_shared<ProviderSignIn>(backend);
}

}  // namespace client_core::client_control_plane
