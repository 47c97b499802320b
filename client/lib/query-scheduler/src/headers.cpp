// The rules of extra headers: what ClientOptions holds (the HTTP rules of
// http_service) and what the scheduler's gRPC calls can send (rpc's).
#include "contract_utils/text.hpp"
#include "http_service/http.hpp"
#include "ostrel_zurud/query_scheduler/options.hpp"

namespace ostrel_zurud::query_scheduler {
namespace {

// Counted in bytes and inclusive: 65535 passes, 65536 is refused.
constexpr std::size_t kMaxHeaderName = 65535;

// The quoting escapes control characters and quotes, so a tab in a name shows as \t in the
// message.
std::string invalid_name(std::string_view name) { return "invalid header name: " + contract_utils::quote_debug(name); }
std::string invalid_value(std::string_view name) {
  return "invalid header value for " + contract_utils::quote_debug(name);
}

}  // namespace

// Returns the error text, or nothing for a good header. The checks run name, forbidden name,
// value, and the first failure wins: "Host" with a line feed in its value is reported as
// forbidden.
std::optional<std::string> check_header(std::string_view name, std::string_view value) {
  if (name.size() > kMaxHeaderName || !http_service::is_valid_header_name(name)) return invalid_name(name);
  for (std::string_view forbidden : {"content-length", "host", "transfer-encoding"})
    if (contract_utils::ascii_iequals(name, forbidden))
      return "setting header " + contract_utils::quote_debug(name) + " is forbidden";
  if (!http_service::is_valid_header_value(value)) return invalid_value(name);
  return std::nullopt;
}

// Here the value is judged before the name, so "x!y" with a tab in its value gets the value's
// message.
std::optional<std::string> invalid_scheduler_header(const ClientOptionsValue& options) {
  if (!options.extra_headers) return std::nullopt;
  for (const auto& [name, value] : *options.extra_headers) {
    if (name.ends_with("-bin")) continue;  // raw bytes travel base64-encoded
    if (!rpc::is_visible_ascii(value)) return invalid_value(name);
    // The "x" is a harmless value, so a refusal can only be about the name.
    if (rpc::invalid_metadata({{name, "x"}})) return invalid_name(name);
  }
  return std::nullopt;
}

}  // namespace ostrel_zurud::query_scheduler
