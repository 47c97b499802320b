#pragma once
// Build settings of the service's fixed addresses (set by CMake).

#include <string>

namespace client_core::settings {

// The production service's domain, the fall-back of the service-domain setting.
std::string production_domain();
// Base address of the service's documentation, without a trailing slash.
std::string docs_base_url();

}  // namespace client_core::settings
