#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client_core/config.hpp"

// Reading never crashes; a record that reads back renders to a text that
// reads back to the same record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace client_core::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_config_text(text, "/nonexistent");
  if (parsed) {
    auto again = parse_config_text(render_config(*parsed), "/nonexistent");
    if (!again || !(*again == *parsed)) std::abort();
  }
  return 0;
}
