#pragma once
// Requests to the service's identity provider and the records it answers.
//
// Every request is an application/x-www-form-urlencoded POST sent through a
// copy of the REST transport's HTTP chain (retries, telemetry, the fixed
// headers and time-outs) but never through the request builders: it carries
// no `authorization` header. The host is worked out afresh per request, so a
// change of the service domain is followed.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "client_core/error.hpp"
#include "http_service/http.hpp"
#include "json_reader/reader.hpp"

namespace client_core::auth {

// A copy of the REST transport's HTTP client with its middleware.
using HttpClient = std::shared_ptr<http_service::HttpService>;

// A failure of credential handling: one message text, reported by the
// callers as AuthLoadError. Messages never hold a secret.
struct TokenError {
  std::string message;
  const std::string& text() const { return message; }
  friend bool operator==(const TokenError&, const TokenError&) = default;
};
template <class T>
using TokenResult = tl::expected<T, TokenError>;

inline constexpr std::string_view kPublicClientId = "OstrelZurud";
inline constexpr std::string_view kRealmPath = "/realms/Ostrel/protocol/openid-connect/";

// "https://auth.<domain>/realms/Ostrel/protocol/openid-connect/token"
std::string token_endpoint();
// "https://auth.<domain>/realms/Ostrel/protocol/openid-connect/auth/device"
std::string device_authorization_endpoint();

// A form keeps its keys in ascending byte order, which is the order sent.
using Form = std::map<std::string, std::string>;
// The URL standard's form serializer: letters, digits and "*-._" stay, space
// is "+", every other byte "%XX" (upper-case hexadecimal).
std::string form_urlencode(std::string_view text);
std::string encode_form(const Form& form);

// One POST of the form, including the chain's retries.
asio::awaitable<http_service::Outcome> post_form(HttpClient http, std::string url, const Form& form);

// Reads the whole body and decodes it with `read`, whatever the status. A
// decode failure is the HTTP client's decode error with the answer's URL.
template <class T>
using HttpResult = tl::expected<T, error::HttpClientError>;

// The answer of the refresh and device-code grants.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  friend bool operator==(const Tokens&, const Tokens&) = default;

  static asio::awaitable<HttpResult<Tokens>> from_response(http_service::Response response);
};
json_reader::Result<Tokens> read_tokens(json_reader::Reader& r);

// The answer of the password grant.
struct AccessToken {
  std::string access_token;
  static asio::awaitable<HttpResult<AccessToken>> from_response(http_service::Response response);
};
json_reader::Result<AccessToken> read_access_token(json_reader::Reader& r);

// The answer of the device authorization endpoint. `interval` is kept as
// sent when it is a whole number from 0 up; a negative one reads as 0 (the
// login then polls once a second).
struct AuthResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
  static asio::awaitable<HttpResult<AuthResponse>> from_response(http_service::Response response);
};
json_reader::Result<AuthResponse> read_auth_response(json_reader::Reader& r);

// The `error` member of an OAuth error answer, when the body is a JSON
// object that has one as a string.
std::string oauth_error_code(std::string_view body);

// Debugging descriptions of the HTTP client's errors, as the sign-in
// messages embed them after their prefixes.
std::string describe(const error::HttpClientError& e);
std::string describe(const http_service::ChainError& e);

}  // namespace client_core::auth
