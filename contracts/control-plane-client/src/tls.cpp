/*
 * Turns the two certificate variables into optional locations, each judged separately, so either
 * may be present without the other.
 */
#include "ostrel_backend_client/tls.hpp"

#include "client_core/env.hpp"

namespace ostrel_backend_client::tls {

CaLocations ca_locations_from_env() {
  CaLocations out;
  auto file = client_core::env::var("SSL_CERT_FILE");
  auto dir = client_core::env::var("SSL_CERT_DIR");
  if (file && !file->empty()) out.file = std::move(*file);
  if (dir && !dir->empty()) out.dir = std::move(*dir);
  return out;
}

}  // namespace ostrel_backend_client::tls
