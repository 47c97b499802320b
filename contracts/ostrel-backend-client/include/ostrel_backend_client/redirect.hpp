#pragma once
// The redirect rule of the transport, apart from libcurl: which answers are
// followed and with which method the next hop is sent.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http_service/http.hpp"

namespace ostrel_backend_client::transport {

struct NextHop {
  http_service::Method method;
  // The next hop carries no body and no content-type/content-length header.
  bool drops_body = false;
};

// The hop that an answer's head asks for: 301, 302, 303, 307 and 308 with a
// location are followed; 303 turns every method but HEAD into GET, 301 and 302
// turn POST into GET; 307 and 308 keep method and body. None: the answer is
// the response.
std::optional<NextHop> next_hop(std::uint16_t status, http_service::Method method,
                                std::optional<std::string_view> location);

}  // namespace ostrel_backend_client::transport
