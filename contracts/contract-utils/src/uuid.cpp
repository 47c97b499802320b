/*
 * Reads a UUID in four textual forms, prints it in the hyphenated lower-case form, and explains a
 * failed parse. Uuid::parse chooses a decoder by length alone, and the decoders answer only yes or
 * no. Only after a failure does describe_failure go through the original text again to find the
 * reason, so valid input never pays for it.
 */
#include "contract_utils/uuid.hpp"

#include "contract_utils/text.hpp"

namespace contract_utils {
namespace {

// Gives -1 for anything but a hex digit; the callers test for a negative value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, the first being the high half: "67" becomes 0x67. On failure `out` may
// already be partly filled, so it counts only when the result is true.
bool decode_simple(std::string_view hex, std::array<std::uint8_t, 16>& out) {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Takes the hyphens out of their four fixed places and decodes the other 32 characters; a hyphen
// anywhere else fails there as a non-digit.
bool decode_hyphenated(std::string_view s, std::array<std::uint8_t, 16>& out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) hex.push_back(s[i]);
  return decode_simple(hex, out);
}

// Describes why `input` is not a UUID, in the order of checks of a strict
// reader: invalid UTF-8, a bad character, the group count, a group's length.
std::string describe_failure(std::string_view input) {
  // Has to come first: the branch for non-ASCII characters below trusts the lead byte for the
  // character's length.
  if (!is_valid_utf8(input)) return "non-UTF8 input";
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    // Reported positions count from 1 in the whole input, so the length of the removed prefix is
    // added back.
    offset = 1;
    simple = false;
  } else if (body.substr(0, 9) == "urn:uuid:") {
    body = body.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    std::size_t len = 1;
    if (c >= 0x80) {
      // The message quotes the whole character, not a broken piece: lead byte 0xC3 means two
      // bytes.
      len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      return "invalid character: found `" + std::string(body.substr(i, len)) + "` at " +
             std::to_string(i + offset + 1);
    }
    if (c == '-') {
      // Keeps the places of the first four hyphens; further ones are only counted, for the message
      // on the group count.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(c)) < 0) {
      return "invalid character: found `" + std::string(1, static_cast<char>(c)) + "` at " +
             std::to_string(i + offset + 1);
    }
    i += len;
  }
  // Only bare text gets the length message; 32 digits in braces are reported as one group instead.
  if (hyphens == 0 && simple) return "invalid length: found " + std::to_string(input.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  static constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // Each group must end just before the next one's start. In "67e5504-410b1-..." the first
    // hyphen is at 7 instead of 8, so group 0 is reported with 7 digits.
    if (bounds[g] != kStarts[g + 1] - 1) {
      const std::size_t found = bounds[g] >= kStarts[g] ? bounds[g] - kStarts[g] : 0;
      return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(kLengths[g]) +
             ", found " + std::to_string(found);
    }
  }
  // All four hyphens are in place, so the last group is at fault: a body of 37 characters gives 37
  // - 24 = 13.
  const std::size_t last = body.size() >= kStarts[4] ? body.size() - kStarts[4] : 0;
  return "invalid group length in group 4: expected 12, found " + std::to_string(last);
}

}  // namespace

tl::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  bool ok = false;
  switch (text.size()) {
    case 32: ok = decode_simple(text, bytes); break;
    case 36: ok = decode_hyphenated(text, bytes); break;
    case 38: ok = text.front() == '{' && text.back() == '}' && decode_hyphenated(text.substr(1, 36), bytes); break;
    case 45: ok = text.substr(0, 9) == "urn:uuid:" && decode_hyphenated(text.substr(9), bytes); break;
    default: break;
  }
  if (ok) return Uuid(bytes);
  return tl::unexpected(describe_failure(text));
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0xF]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

}  // namespace contract_utils
