/*
 * Carries a REST call from BackendClient through RequestBuilder and the HTTP chain to a
 * BackendResult. Each builder step moves the builder along, and send_impl finally takes it apart
 * into a Request. execute_impl and read_2xx_impl both go through send_impl and sort failures
 * alike: no answer is a Middleware error, a status outside 200 to 299 goes to status_failure, and
 * a body that cannot be read or decoded is an HttpTransport error.
 */
#include "ostrel_backend_client/client.hpp"

#include <mutex>

#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"

namespace ostrel_backend_client::client {

using http_service::HttpClientError;

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The bytes are taken as unsigned because a negative char would index kHex out of range.
  // Multi-byte UTF-8 is escaped byte by byte: C3 A9 becomes "%C3%A9".
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      // High half first, then low: a space, 0x20, gives "%20" and a slash, 0x2F, gives "%2F".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string BackendError::text() const {
  // Each accessor reads a fixed variant alternative and throws if it is not the active one; the
  // factories keep kind and alternative paired.
  switch (kind()) {
    case Kind::HttpTransport: return http_error().text();
    case Kind::Middleware: return middleware_error().text();
    case Kind::Status: return status_error().text();
  }
  return {};
}

std::shared_ptr<http_service::HttpService> make_http_chain(asio::io_context& io, const version_number::VersionHeaders* versions,
                                                        ClientSettings settings) {
  // A reference into settings.transport, so the headers must be complete before that member is
  // moved into the transport below.
  auto& defaults = settings.transport.default_headers;
  http_service::set_header(defaults, "user-agent", user_agent(versions));
  if (versions)
    for (const auto& h : version_number::request_headers(*versions))
      http_service::set_header(defaults, std::string(h.name), std::string(h.value));
  // Built from the inside out, since each layer takes the next one in its constructor.
  auto curl = std::make_shared<transport::CurlTransport>(std::move(settings.transport), io);
  auto otel = std::make_shared<http_service::OtelMiddleware>(std::move(curl), std::move(settings.otel));
  return std::make_shared<middleware::RetryMiddleware>(std::move(otel), std::move(settings.retry));
}

// Key and value are added as they are, so callers encode first. The first parameter gets '?' and
// later ones '&': limit=5 and then q="a b" give "?limit=5&q=a%20b". The path must not bring a '?'
// of its own, because has_query_ starts false.
RequestBuilder RequestBuilder::append(std::string_view key, std::string_view encoded) && {
  url_ += has_query_ ? '&' : '?';
  url_ += key;
  url_ += '=';
  url_ += encoded;
  has_query_ = true;
  return std::move(*this);
}

RequestBuilder RequestBuilder::query(std::string_view key, std::int64_t value) && {
  return std::move(*this).append(key, std::to_string(value));
}

RequestBuilder RequestBuilder::query_str(std::string_view key, std::string_view value) && {
  return std::move(*this).append(key, percent_encode(value));
}

// An absent value leaves the URL untouched, with no empty parameter.
RequestBuilder RequestBuilder::query_opt(std::string_view key, const std::optional<contract_utils::Uuid>& value) && {
  if (!value) return std::move(*this);
  return std::move(*this).append(key, value->to_string());
}

RequestBuilder RequestBuilder::json(std::string body) && {
  body_ = std::move(body);
  return std::move(*this);
}

BackendError RequestBuilder::decode_error(std::string url, std::string message) {
  return BackendError::http_transport(HttpClientError{HttpClientError::Kind::Decode, std::move(url), 0, std::move(message)});
}

// Takes the builder by value so that it lives in the coroutine frame; a reference could dangle, as
// the body runs only once awaited.
asio::awaitable<http_service::Outcome> RequestBuilder::send_impl(RequestBuilder self) {
  http_service::Request req;
  req.method = self.method_;
  req.url = std::move(self.url_);
  req.parent_span = self.parent_;
  // Refused before any connection; the value itself never appears in the error.
  if (!http_service::is_valid_header_value(self.authorization_)) req.build_error = "invalid HTTP header value";
  req.headers.push_back({"authorization", std::move(self.authorization_)});
  if (self.body_) {
    req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(self.body_);
  }
  auto http = std::move(self.http_);
  co_return co_await http->send(std::move(req));
}

// The response is held by value, which keeps its body alive while it is being read. Bytes that are
// not UTF-8 still yield text for the error.
asio::awaitable<BackendError> status_failure(http_service::Response r) {
  const auto status = r.status;
  std::string url = r.url;
  auto body = co_await r.body->read_all();
  if (!body) co_return BackendError::http_transport(std::move(body.error()));
  co_return BackendError::status(status, std::move(url), contract_utils::utf8_lossy(*body));
}

asio::awaitable<BackendResult<contract_utils::Unit>> RequestBuilder::execute_impl(RequestBuilder self) {
  auto outcome = co_await send_impl(std::move(self));
  if (!outcome) co_return tl::unexpected(BackendError::middleware(std::move(outcome.error().value)));
  // The body is dropped unread, which with CurlTransport ends the transfer and closes its
  // connection.
  if (outcome->status >= 200 && outcome->status <= 299) co_return contract_utils::Unit{};
  co_return tl::unexpected(co_await status_failure(std::move(*outcome)));
}

asio::awaitable<BackendResult<RequestBuilder::Body2xx>> RequestBuilder::read_2xx_impl(RequestBuilder self) {
  auto outcome = co_await send_impl(std::move(self));
  if (!outcome) co_return tl::unexpected(BackendError::middleware(std::move(outcome.error().value)));
  // The status is checked first, so the body of a failed call ends up in the error and never
  // reaches a decoder.
  if (outcome->status < 200 || outcome->status > 299) co_return tl::unexpected(co_await status_failure(std::move(*outcome)));
  OZ_CO_TRY_MAP(body, co_await outcome->body->read_all(), BackendError::http_transport);
  co_return Body2xx{std::move(*body), std::move(outcome->url)};
}

BackendClient::BackendClient(std::string base_url, asio::io_context& io, const version_number::VersionHeaders* versions,
                             ClientSettings settings)
    : BackendClient(std::move(base_url), make_http_chain(io, versions, std::move(settings))) {}

BackendClient::BackendClient(std::string base_url, std::shared_ptr<http_service::HttpService> http)
    : base_url_(std::move(base_url)), http_(std::move(http)), token_(std::make_shared<Token>()) {
  // Needs no lock, as no copy of this client can exist yet.
  token_->value = std::string(kPlaceholderToken);
}

void BackendClient::set_token(std::string value) {
  std::unique_lock lock(token_->mu);
  token_->value = std::move(value);
}

// Returns a copy made while the lock is held; a reference would be read after its release.
std::string BackendClient::token() const {
  std::shared_lock lock(token_->mu);
  return token_->value;
}

// Base and path are joined as they stand, with no slash added. The builder keeps the token read
// here, so a later set_token does not change it.
RequestBuilder BackendClient::start(http_service::Method method, std::string_view path) const {
  return RequestBuilder(http_, method, base_url_ + std::string(path), token());
}

// Not a coroutine itself: the client is used only before this returns, and the awaitable owns the
// builder, so the client need not outlive it.
asio::awaitable<BackendResult<api_models::UserModel>> get_current_user(const BackendClient& client) {
  return client.get("/api/v1/user/me").execute_json([](std::string_view body) {
    return json_reader::decode(body, api_models::read_user);
  });
}

}  // namespace ostrel_backend_client::client
