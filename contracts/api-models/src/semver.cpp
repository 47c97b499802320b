/*
 * Parses a semantic version into its parts and prints it back. The parser moves one string_view
 * cursor through the text: the helpers check what stands at its front and drop what they consumed,
 * so the calls must follow the order of the grammar. Failures come back as message strings, with
 * no exception thrown for bad input.
 */
#include "api_models/semver.hpp"

#include "contract_utils/try.hpp"
#include "json_reader/reader.hpp"

namespace api_models {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::string describe_char(std::string_view rest) {
  return "'" + json_reader::escape_for_message(rest.substr(0, 1)) + "'";
}

// Reads a run of digits from the front of `s`. The cursor moves only on success, and what follows
// the digits is left for the caller to judge.
tl::expected<std::uint64_t, std::string> number(std::string_view& s, std::string_view what) {
  if (s.empty()) return tl::unexpected("unexpected end of input while parsing " + std::string(what));
  if (!is_digit(s[0])) return tl::unexpected("unexpected character " + describe_char(s) + " while parsing " + std::string(what));
  std::size_t i = 0;
  std::uint64_t v = 0;
  while (i < s.size() && is_digit(s[i])) {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, so `v` cannot wrap. With v = 1844674407370955161, d = 5 passes and
    // gives exactly UINT64_MAX, while d = 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return tl::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
    v = v * 10 + d;
    ++i;
  }
  // Checked after the loop because a lone "0" is valid while "01" is not.
  if (i > 1 && s[0] == '0') return tl::unexpected("invalid leading zero in " + std::string(what));
  s.remove_prefix(i);
  return v;
}

// Dot-separated identifiers up to `stop` (or the end).
tl::expected<std::string, std::string> identifiers(std::string_view& s, char stop, bool numeric_rules,
                                                   std::string_view what) {
  // A `stop` of 0 means run to the end. A `stop` that does not occur gives npos, which has the
  // same effect.
  std::size_t end = stop ? s.find(stop) : std::string_view::npos;
  const std::string_view all = s.substr(0, end);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = all.find('.', start);
    const std::string_view part = all.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches "1.0.0-", "1.0.0-a..b" and a trailing dot, which leaves an empty last part.
    if (part.empty()) return tl::unexpected("empty identifier segment in " + std::string(what));
    bool numeric = true;
    for (char c : part) {
      if (!is_ident_char(c))
        return tl::unexpected("unexpected character " + describe_char(std::string_view(&c, 1)) + " while parsing " +
                              std::string(what));
      numeric = numeric && is_digit(c);
    }
    // Applies to all-digit parts: "01" fails, but "0" and "01a" pass. Build metadata turns the
    // rule off, so "+001" is accepted.
    if (numeric_rules && numeric && part.size() > 1 && part[0] == '0')
      return tl::unexpected("invalid leading zero in " + std::string(what));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Leaves `stop` itself at the front, where parse looks for it.
  s.remove_prefix(all.size());
  return std::string(all);
}

}  // namespace

tl::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("empty string, expected a semver version"));
  SemVer v;
  std::string_view s = text;
  // Captures `s` by reference, so it advances the same cursor as number().
  auto dot = [&](std::string_view what) -> tl::expected<void, std::string> {
    if (s.empty()) return tl::unexpected("unexpected end of input while parsing " + std::string(what));
    if (s[0] != '.') return tl::unexpected("unexpected character " + describe_char(s) + " after " + std::string(what));
    s.remove_prefix(1);
    return {};
  };
  auto major = OZ_TRY(number(s, "major version number"));
  OZ_TRY(dot("major version number"));
  auto minor = OZ_TRY(number(s, "minor version number"));
  OZ_TRY(dot("minor version number"));
  auto patch = OZ_TRY(number(s, "patch version number"));
  v.major = major, v.minor = minor, v.patch = patch;
  // The pre-release must be tried before the build: in "1.0.0+a-b" the hyphen belongs to the build
  // metadata.
  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    v.pre = OZ_TRY(identifiers(s, '+', true, "pre-release identifier"));
  }
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    v.build = OZ_TRY(identifiers(s, 0, false, "build metadata"));
  }
  if (!s.empty()) return tl::unexpected("unexpected character " + describe_char(s) + " after patch version number");
  return v;
}

// An empty part is written without its separator. parse refuses empty identifiers, so an empty
// `pre` or `build` means it was absent.
std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace api_models
