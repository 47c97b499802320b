#pragma once
// Where TLS peers' certificate authorities come from: SSL_CERT_FILE and
// SSL_CERT_DIR when either is set (then exactly those), else the system
// bundle. libcurl does not read the variables itself, and neither does
// gRPC, so both transports hand the resolved locations over explicitly.

#include <optional>
#include <string>

namespace ostrel_backend_client::tls {

struct CaLocations {
  std::optional<std::string> file;  // a PEM bundle
  std::optional<std::string> dir;   // a hashed certificate directory
  // Neither set: the platform's default roots apply.
  bool system_default() const { return !file && !dir; }
};

// Reads the two variables afresh; an empty value counts as not set.
CaLocations ca_locations_from_env();

}  // namespace ostrel_backend_client::tls
