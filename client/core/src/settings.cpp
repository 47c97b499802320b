/*
 * Hands out two strings fixed as macros at compile time; a build that leaves either undefined
 * stops.
 */
#include "client_core/settings.hpp"

#ifndef OZ_PRODUCTION_DOMAIN
#error "OZ_PRODUCTION_DOMAIN must be set by the build"
#endif
#ifndef OZ_DOCS_BASE_URL
#error "OZ_DOCS_BASE_URL must be set by the build"
#endif

namespace client_core::settings {

std::string production_domain() { return OZ_PRODUCTION_DOMAIN; }
std::string docs_base_url() { return OZ_DOCS_BASE_URL; }

}  // namespace client_core::settings
