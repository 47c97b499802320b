#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client_core/config.hpp"
#include "contract_utils/text.hpp"

// Reading never crashes; a record that reads back renders to a text that
// reads back to the same record; and a record holding the input as its
// strings (any UTF-8 text) saves to a text that reads back to it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace client_core::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_config_text(text, "/nonexistent");
  if (parsed) {
    auto again = parse_config_text(render_config(*parsed), "/nonexistent");
    if (!again || !(*again == *parsed)) std::abort();
  }
  if (contract_utils::is_valid_utf8(text)) {
    Config record;
    record.config_dir = "/nonexistent";
    const std::size_t half = text.size() / 2;
    record.username = std::string(text);
    record.auth.access_token = std::string(text.substr(0, half));
    record.auth.refresh_token = std::string(text.substr(half));
    auto back = parse_config_text(render_config(record), "/nonexistent");
    // A cut inside a multi-byte character makes the halves invalid UTF-8,
    // which no record read from a file holds.
    if (contract_utils::is_valid_utf8(*record.auth.access_token) && (!back || !(*back == record))) std::abort();
  }
  return 0;
}
