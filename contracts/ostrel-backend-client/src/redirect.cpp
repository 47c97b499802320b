/*
 * Decides from status, method and Location whether a redirect is followed, and with which method
 * and body.
 */
#include "ostrel_backend_client/redirect.hpp"

namespace ostrel_backend_client::transport {

std::optional<NextHop> next_hop(std::uint16_t status, http_service::Method method,
                                std::optional<std::string_view> location) {
  using http_service::Method;
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (!redirect || !location) return std::nullopt;
  // A PUT stays a PUT after 301 or 302 but becomes a GET after 303.
  const bool to_get = status == 303 ? method != Method::Head : (status == 301 || status == 302) && method == Method::Post;
  if (to_get) return NextHop{Method::Get, true};
  return NextHop{method, false};
}

}  // namespace ostrel_backend_client::transport
