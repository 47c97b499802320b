#pragma once
// The HTTP client at the bottom of the REST chain: libcurl's multi interface
// driven from an Asio io_context (socket readiness and timer callbacks on one
// strand). One transport is one connection pool; it is shared by every
// request and by every copy of the chain built on it.
//
// A request completes when the answer's head arrives; the body is read on
// demand. Cancelling or destroying a pending send, or dropping an unread
// body, removes the transfer from libcurl at once: nothing more is sent and
// its connection is closed.
//
// Redirects are followed here (at most 10), and the `authorization` header
// never follows one to another origin or from https to http.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "http_service/http.hpp"
#include "ostrel_backend_client/tls.hpp"

namespace ostrel_backend_client::transport {

struct TransportSettings {
  // Zero: libcurl's own connect limit.
  std::chrono::milliseconds connect_timeout{5000};
  // One attempt, from connecting until its body has been read; zero: none.
  std::chrono::milliseconds total_timeout{30000};
  // Sent unless the request carries a header of the same name.
  http_service::Headers default_headers;
  tls::CaLocations ca = tls::ca_locations_from_env();
  // PEM roots trusted in place of `ca` (callers that add roots of their own
  // pass them together with the usual ones: libcurl takes one source).
  std::optional<std::string> ca_pem;
  // Neither the certificate chain nor the host name is checked.
  bool insecure = false;
  // libcurl resolve entries, "host:port:address": fixed addresses for names.
  std::vector<std::string> resolve;
  // An answer body larger than this fails as a body error.
  std::size_t max_body_bytes = 64u << 20;
  int max_redirects = 10;
};

// Initialises libcurl and the TLS library under it, once per process (a
// transport does it too). The TLS library registers its clean-up with atexit
// then: a process-exit handler registered afterwards runs before that
// clean-up.
void init_libraries();

namespace detail {
class Multi;
}

class CurlTransport : public http_service::HttpService {
 public:
  // Sockets and timers run on a strand of `io`.
  CurlTransport(TransportSettings settings, asio::io_context& io);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  asio::awaitable<http_service::Outcome> send(http_service::Request request) override;

 private:
  TransportSettings settings_;
  std::shared_ptr<detail::Multi> multi_;
};

}  // namespace ostrel_backend_client::transport
