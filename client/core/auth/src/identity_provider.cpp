/*
 * Turns OAuth exchanges with the identity provider into HTTP requests and typed results. The
 * endpoint functions and post_form build what goes out; the from_response functions share one
 * decoder, which reads the whole body and applies a record spec naming the accepted fields. None
 * of them looks at the HTTP status, so a caller that cares about a refusal checks the status
 * itself and passes the body to oauth_error_code instead. The describe functions render the two
 * kinds of transport error as message text.
 */
#include "client_core/auth/identity_provider.hpp"

#include <utility>

#include "client_core/utils.hpp"
#include "contract_utils/try.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "process_life/at_load.hpp"

namespace client_core::auth {
namespace {

using error::HttpClientError;

// The host is asked for on each call, so a changed service domain takes effect with the next
// request.
std::string endpoint(std::string_view tail) {
  std::string out = "https://" + utils::auth_host();
  out += kRealmPath;
  out += tail;
  return out;
}

template <class T, class Read>
asio::awaitable<HttpResult<T>> decode_response(http_service::Response response, Read read) {
  // Taken out before the body is read, because a decode error must name the URL the bad answer
  // came from. A body that cannot be read returns its own error from the next step.
  std::string url = std::move(response.url);
  OZ_CO_TRY(body, co_await response.body->read_all());
  auto decoded = json_reader::decode(*body, read);
  if (!decoded)
    co_return tl::unexpected(HttpClientError{HttpClientError::Kind::Decode, std::move(url), 0, decoded.error().text()});
  co_return std::move(*decoded);
}

// Strips "Outer(" and ")" from a ClientError's diagnostic form, which
// already renders the HTTP client's errors the way every message shows them.
std::string unwrap(std::string debug, std::string_view outer) {
  // The size test demands at least one character between the brackets and keeps the index after it
  // in range. "HttpTransportError(X)" has 21 characters and the outer name 18, so substr(19, 1)
  // leaves "X". Text of another shape is returned unchanged.
  if (debug.size() > outer.size() + 2 && debug.compare(0, outer.size(), outer) == 0 && debug[outer.size()] == '(' &&
      debug.back() == ')')
    return debug.substr(outer.size() + 1, debug.size() - outer.size() - 2);
  return debug;
}

// A negative interval reads as 0; anything else by the u64 rules.
json_reader::Result<std::uint64_t> read_interval(json_reader::Reader& r) {
  // Reading consumes the value, so it is captured and replayed: once for the u64 reading and once
  // to look at its sign.
  auto captured = OZ_TRY(r.capture());
  auto value = r.replay(captured);
  auto u = json_reader::read_u64(value);
  if (u) return u;
  auto again = r.replay(captured);
  // Reached when the u64 reading failed. -3 gives 0 here, while 1.5 or "5" falls through and
  // returns the first reading's error, which says what was expected.
  if (again.peek() == json_reader::Token::Number) {
    auto n = again.parse_number();
    if (n && n->kind == json_reader::Number::Kind::Signed) return std::uint64_t{0};
  }
  return u;
}

// The order of the fields matters: an answer given as an array is read by position, so ["a","r"]
// yields access token "a" and refresh token "r". The struct name appears in the error messages.
const json_reader::RecordSpec<Tokens>& tokens_spec() {
  return OZ_AT_LOAD(json_reader::RecordSpec<Tokens>{
      "struct Tokens",
      {json_reader::required("access_token", &Tokens::access_token, json_reader::read_string),
       json_reader::required("refresh_token", &Tokens::refresh_token, json_reader::read_string)},
      true});
}

const json_reader::RecordSpec<AccessToken>& access_token_spec() {
  return OZ_AT_LOAD(json_reader::RecordSpec<AccessToken>{
      "struct AccessToken", {json_reader::required("access_token", &AccessToken::access_token, json_reader::read_string)}, true});
}

// The two durations differ on purpose in their readers: a negative expires_in is an error, a
// negative interval becomes 0.
const json_reader::RecordSpec<AuthResponse>& auth_response_spec() {
  return OZ_AT_LOAD(json_reader::RecordSpec<AuthResponse>{
      "struct AuthResponse",
      {json_reader::required("device_code", &AuthResponse::device_code, json_reader::read_string),
       json_reader::required("user_code", &AuthResponse::user_code, json_reader::read_string),
       json_reader::required("verification_uri_complete", &AuthResponse::verification_uri_complete,
                             json_reader::read_string),
       json_reader::required("expires_in", &AuthResponse::expires_in, json_reader::read_u64),
       json_reader::required("interval", &AuthResponse::interval, read_interval)},
      true});
}

}  // namespace

std::string token_endpoint() { return endpoint("token"); }
std::string device_authorization_endpoint() { return endpoint("auth/device"); }

// Works byte by byte, so a UTF-8 character becomes one escape per byte. The loop variable must be
// unsigned: a negative char would give a negative index into kHex.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: '+' is 0x2B, giving '2' and then 'B'. Escaping it keeps a real plus apart
      // from the one that stands for a space.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encode_form(const Form& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    // A pair always adds at least '=', so out is empty before the first pair alone, even when key
    // and value are both empty.
    if (!out.empty()) out += '&';
    out += form_urlencode(key);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

// The form is held by reference and an awaitable starts running when it is awaited, so the form
// must outlive the co_await. Pass a named value.
asio::awaitable<http_service::Outcome> post_form(HttpClient http, std::string url, const Form& form) {
  http_service::Request req;
  req.method = http_service::Method::Post;
  req.url = std::move(url);
  req.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  req.body = encode_form(form);
  co_return co_await http->send(std::move(req));
}

json_reader::Result<Tokens> read_tokens(json_reader::Reader& r) { return json_reader::read_record(r, tokens_spec()); }
json_reader::Result<AccessToken> read_access_token(json_reader::Reader& r) {
  return json_reader::read_record(r, access_token_spec());
}
json_reader::Result<AuthResponse> read_auth_response(json_reader::Reader& r) {
  return json_reader::read_record(r, auth_response_spec());
}

asio::awaitable<HttpResult<Tokens>> Tokens::from_response(http_service::Response response) {
  return decode_response<Tokens>(std::move(response), read_tokens);
}
asio::awaitable<HttpResult<AccessToken>> AccessToken::from_response(http_service::Response response) {
  return decode_response<AccessToken>(std::move(response), read_access_token);
}
asio::awaitable<HttpResult<AuthResponse>> AuthResponse::from_response(http_service::Response response) {
  return decode_response<AuthResponse>(std::move(response), read_auth_response);
}

// Looks at the top level alone and returns an empty string when no code can be read: for HTML, an
// empty body, an array or broken JSON. Callers treat that as an unknown refusal.
std::string oauth_error_code(std::string_view body) {
  json_reader::Reader r(body);
  if (r.peek() != json_reader::Token::BeginObject || !r.begin_object()) return {};
  for (;;) {
    auto key = r.next_key();
    if (!key || !*key) return {};
    // An "error" that is not a string is skipped like other keys and the search goes on, so
    // {"error":5} ends with an empty result.
    if (**key == "error" && r.peek() == json_reader::Token::String) {
      auto code = r.parse_string();
      return code ? *code : std::string();
    }
    if (!r.skip_value()) return {};
  }
}

// The name given to unwrap must match the one debug() prints; otherwise the wrapper stays in the
// message.
std::string describe(const HttpClientError& e) {
  return unwrap(ClientError::http_transport(e).debug(), "HttpTransportError");
}

std::string describe(const http_service::ChainError& e) {
  return unwrap(ClientError::middleware(e.value).debug(), "MiddlewareError");
}

}  // namespace client_core::auth
