/*
 * Parses and prints version numbers. Parsing splits the text into a numeric prefix and a tag,
 * reads the three numbers from left to right and returns the first error it meets. Printing gives
 * the normal form, without leading zeros or a plus sign, which parses back to an equal value.
 */
#include "version_number/version.hpp"

#include <charconv>

namespace version_number {
namespace {

// One or more ASCII digits whose value fits 32 bits unsigned; leading zeros allowed.
std::optional<std::uint32_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next step and the
    // multiplication cannot overflow 64 bits.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

tl::expected<Version, std::string_view> Version::parse(std::string_view text) {
  // Numeric part: the longest prefix of digits and full stops. A non-ASCII
  // byte is neither, so it ends the prefix just as a Unicode scalar would.
  std::size_t split = 0;
  while (split < text.size() && ((text[split] >= '0' && text[split] <= '9') || text[split] == '.')) ++split;
  const std::string_view numeric = text.substr(0, split);
  const std::string_view tag = text.substr(split);

  Version v;
  const auto dot1 = numeric.find('.');
  // Without a full stop, dot1 is npos and substr takes the whole prefix. The number is checked
  // before the missing stop, so "" gives an invalid major version and "1" a missing minor one.
  auto major = parse_number(numeric.substr(0, dot1));
  if (!major) return tl::unexpected(std::string_view("Invalid major version number"));
  if (dot1 == std::string_view::npos) return tl::unexpected(std::string_view("Missing minor version"));
  const auto rest = numeric.substr(dot1 + 1);
  const auto dot2 = rest.find('.');
  auto minor = parse_number(rest.substr(0, dot2));
  if (!minor) return tl::unexpected(std::string_view("Invalid minor version number"));
  if (dot2 == std::string_view::npos) return tl::unexpected(std::string_view("Missing patch version"));
  auto patch = parse_number(rest.substr(dot2 + 1));  // a further full stop makes it invalid
  if (!patch) return tl::unexpected(std::string_view("Invalid patch version number"));
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  if (!tag.empty()) {
    PreRelease pre;
    std::string_view number;
    if (tag.substr(0, 2) == "rc") {
      pre.kind = PreReleaseKind::Rc;
      number = tag.substr(2);
    } else if (tag.substr(0, 1) == "b") {
      pre.kind = PreReleaseKind::Beta;
      number = tag.substr(1);
    } else {
      return tl::unexpected(std::string_view("Invalid pre-release version"));
    }
    // A single plus sign is skipped: "rc+7" reads as rc7, while "rc++7" and a bare "rc" fail.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    auto n = parse_number(number);
    if (!n) return tl::unexpected(std::string_view("Invalid pre-release version"));
    pre.number = *n;
    v.pre = pre;
  }
  return v;
}

std::string PreRelease::to_string() const {
  return (kind == PreReleaseKind::Rc ? "rc" : "b") + std::to_string(number);
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (pre) out += pre->to_string();
  return out;
}

}  // namespace version_number
