#include "query_scheduler/observatory.hpp"

#include <arpa/inet.h>

namespace ostrel_zurud::query_scheduler {
namespace {

// "a.b.c.d:port" or "[v6]:port": the address as given.
bool is_socket_address(std::string_view authority) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return false;
  for (char c : authority.substr(colon + 1))
    if (c < '0' || c > '9') return false;
  if (authority.substr(colon + 1).size() > 5 || std::stoul(std::string(authority.substr(colon + 1))) > 65535)
    return false;
  std::string host(authority.substr(0, colon));
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

}  // namespace

tl::expected<ObservatoryClient, ObservatoryError> make_observatory_client(const ClientOptionsValue& options,
                                                                          AccessTokenProvider provider) {
  ObservatoryClient c;
  c.tls = options.tls_options;
  c.provider = std::move(provider);
  if (options.extra_headers) c.default_headers = *options.extra_headers;
  const auto& uri = options.uri;
  std::string host(contract_utils::authority_host(uri.authority));
  const auto port = contract_utils::authority_port(uri.authority);
  if (options.domain_name) {
    if (!uri.has_authority()) return tl::unexpected(ObservatoryError{true, "URI has no authority", std::nullopt});
    if (!is_socket_address(uri.authority))
      return tl::unexpected(ObservatoryError{
          true, "URI host must be an IP address when `domain_name` is set, got: " + uri.authority, std::nullopt});
    c.resolve_host = ascii_lower(*options.domain_name);
    c.resolve_to = uri.authority;
    host = *c.resolve_host;
  }
  const std::string scheme = ascii_lower(uri.scheme);
  std::string base = scheme + "://" + ascii_lower(host);
  // The default port of the scheme is not written, as URL serialisation does.
  const bool default_port = port && ((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443));
  if (port && !default_port) base += ":" + std::to_string(*port);
  base += uri.path_and_query;
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.base_url = std::move(base);
  return c;
}

}  // namespace ostrel_zurud::query_scheduler
