/*
 * Feeds arbitrary bytes to the UUID and URI parsers. A parsed UUID must survive printing and
 * parsing again unchanged, or the process aborts; the URI calls only have to return.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "contract_utils/uri.hpp"
#include "contract_utils/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = contract_utils::Uuid::parse(text)) {
    auto again = contract_utils::Uuid::parse(u->to_string());
    if (!again || !(*again == *u)) std::abort();
  }
  if (auto uri = contract_utils::parse_uri(text)) {
    (void)contract_utils::authority_port(uri->authority);
    (void)contract_utils::authority_host(uri->authority);
  }
  return 0;
}
