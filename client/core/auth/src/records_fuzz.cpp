#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client_core/auth/browser.hpp"
#include "client_core/auth/identity_provider.hpp"
#include "client_core/auth/refresh.hpp"
#include "contract_utils/text.hpp"

// The sign-in provider's answers and the texts shown from them: reading
// never crashes, a shown text never carries a control character, and an
// openable URL is one that shows unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace client_core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json_reader::decode(text, auth::read_tokens);
  (void)json_reader::decode(text, auth::read_access_token);
  if (auto r = json_reader::decode(text, auth::read_auth_response)) {
    for (const auto* s : {&r->user_code, &r->verification_uri_complete}) {
      const std::string shown = contract_utils::escape_for_terminal(*s);
      for (unsigned char c : shown)
        if (c < 0x20 || c == 0x7F) std::abort();
    }
  }
  (void)auth::oauth_error_code(text);
  (void)auth::expires_soon(text);
  const std::string shown = contract_utils::escape_for_terminal(text);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xA0) std::abort();
  }
  if (login::is_openable_url(text) && shown != text) std::abort();
  return 0;
}
