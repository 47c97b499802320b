#pragma once
// The observatory of a cluster: the HTTP service of query details. Its
// options are judged before the scheduler is contacted.

#include <optional>
#include <string>

#include "query_scheduler/client.hpp"

namespace ostrel_zurud::query_scheduler {

struct ObservatoryClient {
  // scheme://host[:port][/path] without trailing "/"; with a domain name the
  // host is that name, lower case, while connections go to `resolve_to`.
  std::string base_url;
  std::optional<std::string> resolve_host;
  std::optional<std::string> resolve_to;  // "ip:port" or "[v6]:port"
  std::optional<TlsOptionsValue> tls;
  HeaderMap default_headers;
  AccessTokenProvider provider;  // none: no authorization of our own
};

struct ObservatoryError {
  bool value_error = false;  // a ValueError with `message`, else client_error
  std::string message;
  std::optional<ClientError> client_error;
};

tl::expected<ObservatoryClient, ObservatoryError> make_observatory_client(const ClientOptionsValue& options,
                                                                          AccessTokenProvider provider);

}  // namespace ostrel_zurud::query_scheduler
