#pragma once
// Where TLS peers' certificate authorities come from: SSL_CERT_FILE and
// SSL_CERT_DIR when either is set (then exactly those), else the system
// bundle. libcurl does not read the variables itself, and neither does
// gRPC, so both transports hand the resolved locations over explicitly.

#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace ostrel_backend_client::tls {

struct CaLocations {
  std::optional<std::string> file;  // a PEM bundle
  std::optional<std::string> dir;   // a hashed certificate directory
  // Neither set: the platform's default roots apply.
  bool system_default() const { return !file && !dir; }
};

// Reads the two variables afresh; an empty value counts as not set.
CaLocations ca_locations_from_env();

// The PEM text of the configured roots, for clients that take certificates
// rather than paths (gRPC): the bundle file, then every certificate file of
// the directory in name order. Nothing for the system default. An unreadable
// file named by SSL_CERT_FILE is an error; directory entries that hold no
// certificate are skipped.
tl::expected<std::optional<std::string>, std::string> read_ca_pem(const CaLocations& ca);

}  // namespace ostrel_backend_client::tls
