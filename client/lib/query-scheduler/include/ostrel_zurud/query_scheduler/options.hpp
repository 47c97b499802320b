#pragma once
// The options that say how to reach a scheduler and the rules of their
// headers (headers.cpp), with the names every part of the client uses.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_core/error.hpp"
#include "contract_utils/text.hpp"
#include "contract_utils/uri.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::query_scheduler {

namespace rpc = protos_common::rpc;
using client_core::ClientError;
using client_core::Result;

inline constexpr std::string_view kTarget = "ostrel_zurud::query_scheduler";

using contract_utils::ascii_lower;

// Header names lower case and unique, in insertion order; values as bytes.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

struct TlsOptionsValue {
  std::optional<std::string> ca_cert;  // PEM bytes, checked only when a client is built
  bool insecure = false;
};

struct ClientOptionsValue {
  contract_utils::Uri uri;  // http(s) with an explicit port
  std::optional<std::string> domain_name;
  std::optional<HeaderMap> extra_headers;
  std::optional<TlsOptionsValue> tls_options;
};

// The two rules of extra headers. Each gives the ValueError text of the
// first fault ("invalid header name: <name>", "invalid header value for
// <name>", the name quoted as given), or none.
// ClientOptions.extra_headers: a name of 1 to 65535 token characters, none
// of content-length, host and transfer-encoding (the transport writes those
// itself), and a value an HTTP header can carry.
std::optional<std::string> check_header(std::string_view name, std::string_view value);
// The scheduler's gRPC calls, which refuse more of what the options hold: a
// text value beyond visible ASCII, a name beyond lower-case [0-9a-z_.-] (the
// gRPC library would abort the process).
std::optional<std::string> invalid_scheduler_header(const ClientOptionsValue& options);

}  // namespace ostrel_zurud::query_scheduler
