/*
 * Tells whether a token has expired by reading `exp` from its second dot-separated segment.
 * is_token_expired supplies the system time to is_token_expired_at, which cuts out the segment,
 * decodes it, parses the JSON and compares. The first step that fails ends the call with a fixed
 * text, and no state is kept between calls.
 */
#include "client_core/utils.hpp"

#include <nlohmann/json.hpp>

#include "client_core/config.hpp"

namespace client_core::utils {
namespace {

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Reads `exp` from the claims: an object holding "exp" exactly once, or an
// array of exactly one element; the value a whole number in 0..2^64-1.
std::optional<std::uint64_t> read_exp(const std::string& payload) {
  // The parsed document holds one value per key, so a repeated `exp` can only be noticed by
  // counting keys during the parse.
  int exp_seen = 0;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 means a key of the outermost object; an `exp` nested deeper is not counted.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string() &&
        parsed.get_ref<const std::string&>() == "exp")
      ++exp_seen;
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(payload, cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  const nlohmann::json* exp = nullptr;
  if (doc.is_object()) {
    if (exp_seen != 1) return std::nullopt;
    exp = &doc["exp"];
  } else if (doc.is_array()) {
    if (doc.size() != 1) return std::nullopt;
    exp = &doc[0];
  } else {
    return std::nullopt;
  }
  // The parser stores -1 as signed, and 1.5, 1e9 and anything above 2^64-1 as floating point, so
  // this one check refuses them all.
  if (!exp->is_number_unsigned()) return std::nullopt;
  return exp->get<std::uint64_t>();
}

}  // namespace

std::string expiration_missing_error() { return "Expiration missing from token."; }

std::optional<std::string> base64url_decode(std::string_view text) {
  // One character left over after groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // Old bits are never cleared, as only the low `bits` bits count. For "aGk" (26, 6, 36), 12
    // bits give 'h' and leave 4, then 10 give 'i' and leave 2 zero bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

tl::expected<bool, std::string> is_token_expired_at(std::string_view token,
                                                    std::optional<std::chrono::nanoseconds> margin,
                                                    std::optional<std::uint64_t> now_seconds) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return tl::unexpected(std::string("No payload in token."));
  std::string_view segment = token.substr(dot + 1);
  // Without a second dot, find gives npos and the rest of the token is the segment.
  segment = segment.substr(0, segment.find('.'));
  auto payload = base64url_decode(segment);
  if (!payload) return tl::unexpected(std::string("Invalid token payload."));
  auto exp = read_exp(*payload);
  if (!exp) return tl::unexpected(expiration_missing_error());
  // Checked after the token, so a malformed token reports its own error even without a clock.
  if (!now_seconds) return tl::unexpected(std::string("Could not get current system time."));
  std::uint64_t m = 0;
  // Division drops fractions of a second; a negative margin counts as none.
  if (margin && margin->count() > 0) m = static_cast<std::uint64_t>(margin->count() / 1'000'000'000);
  // Compared as unsigned 64-bit numbers; the sum cannot overflow for real clocks.
  return *exp < *now_seconds + m;
}

tl::expected<bool, std::string> is_token_expired(std::string_view token,
                                                 std::optional<std::chrono::nanoseconds> margin) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::uint64_t> now;
  if (since_epoch.count() >= 0)
    now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  return is_token_expired_at(token, margin, now);
}

std::string auth_host() { return "auth." + config::domain(); }

}  // namespace client_core::utils
