#pragma once
// OtelMiddleware records every attempt that passes it as a client span
// "http_request" (target `http_otel`) with the HTTP semantic-convention
// fields, and hands the span's trace context to the server through the
// process-wide propagator. It never changes an outcome.
//
// The span covers connecting, sending and the answer's head; the body is
// read after the span closed.

#include <memory>
#include <optional>
#include <string>

#include "http_service/http.hpp"

namespace http_service {

struct OtelSettings {
  std::optional<std::string> peer_service;
  std::optional<std::string> span_name;
  bool propagate = true;
};

class OtelMiddleware : public HttpService {
 public:
  OtelMiddleware(std::shared_ptr<HttpService> next, OtelSettings settings = {});
  asio::awaitable<Outcome> send(Request request) override;

 private:
  std::shared_ptr<HttpService> next_;
  OtelSettings settings_;
};

// The parts of a URL the span names; empty optionals for absent parts.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // explicit, else the scheme's default
  std::string path;
  std::optional<std::string> query;
};
UrlParts split_url(std::string_view url);

}  // namespace http_service
