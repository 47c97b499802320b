/*
 * Parses arbitrary bytes as a version and aborts if an accepted one, once printed, does not parse
 * back to an equal value.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "version_number/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = version_number::Version::parse(text);
  if (v) {
    auto again = version_number::Version::parse(v->to_string());
    if (!again || !(*again == *v)) std::abort();
  }
  return 0;
}
