#pragma once
// The request/response service that every REST layer implements: the libcurl
// transport at the bottom, telemetry and retries stacked on it as decorators.
// It lives here, with the lowest decorator, so that the telemetry layer and
// the transport folder both build on it without depending on each other.
//
// Nothing is sent until `send` is awaited; destroying the awaitable, or
// cancelling it through its cancellation slot, abandons the attempt. A
// response hands its head over at once and its body on demand; dropping an
// unread body abandons the transfer (its connection is closed, not reused).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "http_service/error.hpp"
#include "http_service/span.hpp"

namespace http_service {

enum class Method { Get, Post, Put, Delete, Head, Patch };
std::string_view method_name(Method m);

struct Header {
  std::string name;  // lower case
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header of that name (names compare case-insensitively).
const std::string* find_header(const Headers& headers, std::string_view name);
void set_header(Headers& headers, std::string name, std::string value);

// A header value the wire can carry: no byte 0..8, 10..31 or 127 (tab and
// bytes 128..255 allowed). Anything else could end the header line early.
bool is_valid_header_value(std::string_view value);
// A header name: one or more token characters of RFC 9110.
bool is_valid_header_name(std::string_view name);

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // A body produced while it is sent cannot be replayed; none of ours is.
  bool streaming_body = false;
  // Per-request override of the transport's total time-out of one attempt.
  std::optional<std::chrono::milliseconds> timeout;
  // Extension data: the span under which this request's attempts are recorded.
  SpanContext parent_span;
  // Set when the request could not be built (an unparsable URL, a header that
  // cannot be sent): the transport fails it before any connection.
  std::optional<std::string> build_error;
};

// How a failed attempt failed, as far as retrying cares.
enum class FailureClass {
  Other,
  Connect,  // no connection: resolution, refusal, TLS handshake, connect time-out
  Timeout,  // the attempt's time-out ran out before the answer's head arrived
};

// The error of the chain: the HTTP client's error or a layer's own error,
// with what the retry layer needs to judge it.
struct ChainError {
  http_service::MiddlewareErrorValue value;
  FailureClass failure = FailureClass::Other;
  // Whether any of the request may have reached the peer (the connection was
  // up and sending had begun): the service may have acted on it.
  bool request_sent = false;

  std::string text() const { return value.text(); }
};

// The unread body of an answer.
class Body {
 public:
  virtual ~Body() = default;
  // Reads the rest of the body; a failure is the HTTP client's body error.
  virtual asio::awaitable<tl::expected<std::string, http_service::HttpClientError>> read_all() = 0;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string url;  // the final URL, after redirects
  std::unique_ptr<Body> body;
};

using Outcome = tl::expected<Response, ChainError>;

class HttpService {
 public:
  virtual ~HttpService() = default;
  virtual asio::awaitable<Outcome> send(Request request) = 0;
};

// A body that is already in memory (answers made by layers and test services).
std::unique_ptr<Body> memory_body(std::string bytes);

// The chain `http` with every request that names no parent span recorded
// under `parent`; `http` itself when `parent` is not a valid span.
std::shared_ptr<HttpService> with_parent_span(std::shared_ptr<HttpService> http, const SpanContext& parent);

}  // namespace http_service
