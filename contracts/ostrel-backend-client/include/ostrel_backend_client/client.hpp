#pragma once
// BackendClient: the REST transport of the control plane. It holds the API
// base address, one HTTP chain (retry outside telemetry outside the libcurl
// transport, built once and shared by every copy) and the bearer value sent
// as `authorization`, behind a reader-writer lock shared by copies.
//
// A call: a starter (get/post/put/del/patch) copies the bearer value, query
// parameters and at most one JSON body are added, then exactly one of
// send/execute/read_2xx/execute_json consumes the builder. Failures are
// BackendError.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api_models/user.hpp"
#include "contract_utils/try.hpp"
#include "contract_utils/unit.hpp"
#include "contract_utils/uuid.hpp"
#include "http_service/http.hpp"
#include "http_service/otel_middleware.hpp"
#include "ostrel_backend_client/curl_transport.hpp"
#include "ostrel_backend_client/middleware.hpp"
#include "version_number/headers.hpp"

namespace ostrel_backend_client::client {

// The bearer value of a client that has no token yet; no service accepts it.
inline constexpr std::string_view kPlaceholderToken = "PLACEHOLDER";

// "ostrel-zurud", then "/" and the client version when versions are given:
// the one user agent of the version cell, which gRPC sends too.
using version_number::user_agent;

// Percent-encodes a query value: ASCII letters, digits and "-._~" stay.
std::string percent_encode(std::string_view value);

class BackendError {
 public:
  enum class Kind { HttpTransport, Middleware, Status };

  static BackendError http_transport(http_service::HttpClientError e) {
    return BackendError(Kind::HttpTransport, std::move(e));
  }
  static BackendError middleware(http_service::MiddlewareErrorValue e) {
    return BackendError(Kind::Middleware, std::move(e));
  }
  static BackendError status(std::uint16_t status, std::string url, std::string body) {
    return BackendError(Kind::Status, http_service::StatusError{status, std::move(url), std::move(body)});
  }

  Kind kind() const { return kind_; }
  const http_service::HttpClientError& http_error() const { return std::get<0>(value_); }
  const http_service::MiddlewareErrorValue& middleware_error() const { return std::get<1>(value_); }
  const http_service::StatusError& status_error() const { return std::get<2>(value_); }
  // The payload, for the caller that converts it (the payload of kind()).
  http_service::HttpClientError take_http_error() && { return std::move(std::get<0>(value_)); }
  http_service::MiddlewareErrorValue take_middleware_error() && { return std::move(std::get<1>(value_)); }
  http_service::StatusError take_status_error() && { return std::move(std::get<2>(value_)); }

  std::string text() const;

 private:
  using Value = std::variant<http_service::HttpClientError, http_service::MiddlewareErrorValue, http_service::StatusError>;
  BackendError(Kind kind, Value v) : kind_(kind), value_(std::move(v)) {}
  Kind kind_;
  Value value_;
};

template <class T>
using BackendResult = tl::expected<T, BackendError>;

struct ClientSettings {
  transport::TransportSettings transport;
  middleware::RetryConfig retry;
  http_service::OtelSettings otel;
};

// Builds the chain of the transport: retry, then telemetry, then libcurl,
// with the version headers as default headers; the transport runs on `io`.
std::shared_ptr<http_service::HttpService> make_http_chain(asio::io_context& io, const version_number::VersionHeaders* versions,
                                                        ClientSettings settings = {});

// Reads an answer outside 2xx into its status error {status, url, body
// text}; a body that cannot be read is the HTTP client's error.
asio::awaitable<BackendError> status_failure(http_service::Response r);

class RequestBuilder {
 public:
  RequestBuilder(std::shared_ptr<http_service::HttpService> http, http_service::Method method, std::string url,
                 std::string authorization)
      : http_(std::move(http)), method_(method), url_(std::move(url)), authorization_(std::move(authorization)) {}

  RequestBuilder query(std::string_view key, std::int64_t value) &&;
  RequestBuilder query_str(std::string_view key, std::string_view value) &&;
  RequestBuilder query_opt(std::string_view key, const std::optional<contract_utils::Uuid>& value) &&;
  // The body: compact JSON bytes made by the record's writer. Replaces an
  // earlier body.
  RequestBuilder json(std::string body) &&;
  // The span whose descendants this request's attempts are (none: a root).
  RequestBuilder parent(const http_service::SpanContext& span) && {
    parent_ = span;
    return std::move(*this);
  }
  template <class T, class Writer>
  RequestBuilder json(const T& record, Writer&& writer) && {
    return std::move(*this).json(std::string(writer(record)));
  }

  const std::string& url() const { return url_; }
  const std::string& authorization() const { return authorization_; }
  const std::optional<std::string>& body() const { return body_; }
  http_service::Method method() const { return method_; }
  bool has_query() const { return has_query_; }

  // Each finishing operation takes the builder over; the awaitable owns it.
  asio::awaitable<http_service::Outcome> send() && { return send_impl(std::move(*this)); }
  // Requires a 2xx status; the body is not read.
  asio::awaitable<BackendResult<contract_utils::Unit>> execute() && { return execute_impl(std::move(*this)); }

  // The whole body of a 2xx answer with the answer's URL.
  struct Body2xx {
    std::string bytes;
    std::string url;
  };
  asio::awaitable<BackendResult<Body2xx>> read_2xx() && { return read_2xx_impl(std::move(*this)); }

  // Requires a 2xx status and decodes the whole body with `reader`:
  // (std::string_view) -> tl::expected<T, E>, reading exactly one JSON value
  // with only white space after it. E is the reader's error, with text().
  template <class Reader>
  auto execute_json(Reader reader) && {
    return execute_json_impl(std::move(*this), std::move(reader));
  }

  static BackendError decode_error(std::string url, std::string message);

 private:
  RequestBuilder append(std::string_view key, std::string_view encoded) &&;
  static asio::awaitable<http_service::Outcome> send_impl(RequestBuilder self);
  static asio::awaitable<BackendResult<contract_utils::Unit>> execute_impl(RequestBuilder self);
  static asio::awaitable<BackendResult<Body2xx>> read_2xx_impl(RequestBuilder self);
  template <class Reader>
  static auto execute_json_impl(RequestBuilder self, Reader reader) -> asio::awaitable<
      BackendResult<typename std::invoke_result_t<Reader&, std::string_view>::value_type>> {
    using R = std::invoke_result_t<Reader&, std::string_view>;
    using T = typename R::value_type;
    OZ_CO_TRY(body, co_await read_2xx_impl(std::move(self)));
    R decoded = reader(std::string_view(body->bytes));
    if (!decoded) co_return tl::unexpected(decode_error(std::move(body->url), decoded.error().text()));
    co_return BackendResult<T>(std::move(*decoded));
  }

  std::shared_ptr<http_service::HttpService> http_;
  http_service::Method method_;
  std::string url_;
  std::string authorization_;
  std::optional<std::string> body_;
  http_service::SpanContext parent_;
  bool has_query_ = false;
};

class BackendClient {
 public:
  // The transport's own chain, configured as the control plane needs it.
  BackendClient(std::string base_url, asio::io_context& io, const version_number::VersionHeaders* versions,
                ClientSettings settings = {});
  // Any chain (sign-in requests share one; tests put fakes here).
  BackendClient(std::string base_url, std::shared_ptr<http_service::HttpService> http);

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<http_service::HttpService>& http() const { return http_; }

  void set_token(std::string value);
  std::string token() const;

  RequestBuilder get(std::string_view path) const { return start(http_service::Method::Get, path); }
  RequestBuilder post(std::string_view path) const { return start(http_service::Method::Post, path); }
  RequestBuilder put(std::string_view path) const { return start(http_service::Method::Put, path); }
  RequestBuilder del(std::string_view path) const { return start(http_service::Method::Delete, path); }
  RequestBuilder patch(std::string_view path) const { return start(http_service::Method::Patch, path); }

 private:
  RequestBuilder start(http_service::Method method, std::string_view path) const;

  struct Token {
    mutable std::shared_mutex mu;
    std::string value;
  };
  std::string base_url_;
  std::shared_ptr<http_service::HttpService> http_;
  std::shared_ptr<Token> token_;
};

// GET /api/v1/user/me with the bearer value current now, read as
// execute_json does into the user record.
asio::awaitable<BackendResult<api_models::UserModel>> get_current_user(const BackendClient& client);

}  // namespace ostrel_backend_client::client
