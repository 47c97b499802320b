#pragma once
// The error values of the REST chain: the HTTP client's error (the transport
// and the body reader produce it), the middleware chain's error and the error
// of an answer outside 2xx. Each gives the one-line text users read by text().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace http_service {

// The HTTP client's error value.
struct HttpClientError {
  enum class Kind { Builder, Request, Body, Decode, Redirect, Upgrade, Status };
  Kind kind = Kind::Request;
  std::optional<std::string> url;
  std::uint16_t status = 0;          // only for Kind::Status
  std::optional<std::string> cause;  // the underlying cause's text

  // The first line, the URL and the cause, one a line.
  std::string text() const;
  // The first line alone ("error sending request for url (...)").
  std::string line() const;
};

// A general error value: a message with an optional chain of causes.
struct GeneralError {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  const std::string& text() const { return message; }
};

// The middleware chain's error: an HTTP client error, or one raised by a middleware.
struct MiddlewareErrorValue {
  std::variant<HttpClientError, GeneralError> value;

  std::string text() const;
};

struct StatusError {
  std::uint16_t status = 0;
  std::string url;   // diagnostics only, never in the text
  std::string body;  // the raw text of the answer

  // The indented JSON rendering of the body (see render_status_body).
  std::string text() const;
};

// "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);
// The registered reason phrase of a status code, empty when there is none.
std::string_view reason_phrase(std::uint16_t status);

// The indented JSON rendering of a StatusError body.
std::string render_status_body(std::uint16_t status, std::string_view body);

}  // namespace http_service
