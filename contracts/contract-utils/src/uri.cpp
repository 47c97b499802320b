/*
 * Splits a URI into scheme, authority and path with query, and reads host and port out of an
 * authority. parse_uri picks the form from the length and first character, then lets
 * scheme_length, authority_end and path_and_query each judge their own stretch of the text; OZ_TRY
 * hands the first error straight to the caller. Parts are stored as written, without changing case
 * or decoding percent escapes, and a fragment is dropped. authority_port and authority_host do not
 * validate: they only search the text they are given.
 */
#include "contract_utils/uri.hpp"

#include <array>

#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"

namespace contract_utils {
namespace {

// The longest accepted text: 65534 bytes pass and 65535 are refused.
constexpr std::size_t kMaxLen = 65534;
constexpr std::size_t kMaxSchemeLen = 64;

// Characters an authority may hold; '/', '?' and '#' end it, '%' is judged apart.
bool is_uri_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // authority_end handles '/', '?', '#', ':', '[', ']' and '@' before it asks here, so their place
  // in this list does not decide its result.
  switch (c) {
    case '!': case '#': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case '-': case '.': case '/': case ':': case ';': case '=': case '?': case '@': case '[': case ']':
    case '_': case '~':
      return true;
    default:
      return false;
  }
}

bool is_scheme_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Length of the scheme ("http" for "http://..."), 0 when the text has none.
tl::expected<std::size_t, std::string> scheme_length(std::string_view s) {
  if (ascii_istarts_with(s, "http://")) return 4;
  if (ascii_istarts_with(s, "https://")) return 5;
  if (s.size() > 3) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == ':') {
        // A colon not followed by "//" belongs to an authority. In "localhost:50051" the colon at
        // 9 is followed by "50", so the result is 0, no scheme.
        if (s.size() < i + 3) break;
        if (s.substr(i + 1, 2) != "//") break;
        // Judged only once "://" is found, so a long host name without a scheme is not refused
        // here. 64 characters pass, 65 do not.
        if (i > kMaxSchemeLen) return tl::unexpected(std::string("scheme too long"));
        return i;
      }
      if (!is_scheme_char(c)) break;
    }
  }
  return 0;
}

// The end of the authority at the start of `s`, or an error.
tl::expected<std::size_t, std::string> authority_end(std::string_view s) {
  // Counts the colons since the last '@' or ']', so that at the end only those after the user
  // information or the IPv6 literal are left.
  int colons = 0;
  bool start_bracket = false, end_bracket = false, has_percent = false;
  std::size_t end = s.size();
  std::optional<std::size_t> at_sign;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '/' || c == '?' || c == '#') {
      end = i;
      break;
    }
    if (c == ':') {
      // Eight colons may stand in one stretch and the ninth is refused; a fully written IPv6
      // literal needs seven.
      if (colons >= 8) return tl::unexpected(std::string("invalid authority"));
      ++colons;
    } else if (c == '[') {
      // A '%' still pending here lies outside both user information and brackets, and a second '['
      // is never accepted.
      if (has_percent || start_bracket) return tl::unexpected(std::string("invalid authority"));
      start_bracket = true;
    } else if (c == ']') {
      if (!start_bracket || end_bracket) return tl::unexpected(std::string("invalid authority"));
      end_bracket = true;
      colons = 0;  // they belonged to the IPv6 literal
      has_percent = false;
    } else if (c == '@') {
      at_sign = i;
      colons = 0;  // they belonged to the user information
      has_percent = false;
    } else if (c == '%') {
      has_percent = true;  // allowed in user information and IPv6 zones only
    } else if (!is_uri_char(c)) {
      return tl::unexpected(std::string("invalid uri character"));
    }
  }
  if (start_bracket != end_bracket) return tl::unexpected(std::string("invalid authority"));
  // One colon may remain, the one before the port: "[::1]:80" ends with 1 because ']' reset the
  // count, while "a:1:2" ends with 2 and fails.
  if (colons > 1) return tl::unexpected(std::string("invalid authority"));
  // Nothing follows the last '@', so there is no host: in "user@" the sign is at 4 and the end is
  // 5.
  if (end > 0 && at_sign && *at_sign == end - 1) return tl::unexpected(std::string("invalid authority"));
  // No later '@' or ']' cleared the '%', so it stands in the host or port, as in "h%41:1".
  if (has_percent) return tl::unexpected(std::string("invalid authority"));
  return end;
}

// Checks the path and then the query, each against its own character set, and returns the text up
// to a '#'. The fragment is cut off unchecked: "/a/b?x=1#frag" gives "/a/b?x=1". Empty input gives
// an empty string.
tl::expected<std::string, std::string> path_and_query(std::string_view s) {
  std::size_t i = 0;
  std::size_t cut = s.size();
  bool query = false;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '?') {
      query = true;
      ++i;
      break;
    }
    if (c == '#') {
      cut = i;
      break;
    }
    // Of the printable ASCII characters this refuses '<', '>' and '`'; space, control characters
    // and bytes from 0x7F up fail too. '%' passes without a look at the digits after it.
    const bool ok = c == 0x21 || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x40 && c <= 0x5F) ||
                    (c >= 0x61 && c <= 0x7A) || c == 0x7C || c == 0x7E || c == '"' || c == '{' || c == '}';
    if (!ok) return tl::unexpected(std::string("invalid uri character"));
  }
  if (query) {
    for (; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '#') {
        cut = i;
        break;
      }
      // The query set differs from the path's: '`' and a further '?' are allowed, '"' is not.
      const bool ok = c == 0x21 || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x3F && c <= 0x7E);
      if (!ok) return tl::unexpected(std::string("invalid uri character"));
    }
  }
  return std::string(s.substr(0, cut));
}

}  // namespace

std::string Uri::to_string() const {
  std::string out;
  if (has_scheme()) out += scheme + "://";
  out += authority;
  out += path_and_query;
  return out;
}

// The authority must fill the whole text: in "host/x" it ends at 4 of 6 characters, which is an
// error.
tl::expected<std::string, std::string> parse_authority(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("empty string"));
  auto end = OZ_TRY(authority_end(text));
  if (end != text.size()) return tl::unexpected(std::string("invalid uri character"));
  return std::string(text);
}

tl::expected<Uri, std::string> parse_uri(std::string_view s) {
  if (s.size() > kMaxLen) return tl::unexpected(std::string("uri too long"));
  if (s.empty()) return tl::unexpected(std::string("empty string"));
  Uri uri;
  if (s.size() == 1) {
    // Tested before the authority, because '*' is also a legal authority character and would
    // otherwise be taken for a host.
    if (s == "/" || s == "*") {
      uri.path_and_query = std::string(s);
      return uri;
    }
    uri.authority = OZ_TRY(parse_authority(s));
    return uri;
  }
  // A leading '/' means a path alone, so "//host/x" is a path too and no authority is looked for.
  if (s.front() == '/') {
    uri.path_and_query = OZ_TRY(path_and_query(s));
    return uri;
  }
  auto scheme_len = OZ_TRY(scheme_length(s));
  std::string_view rest = s;
  if (scheme_len > 0) {
    uri.scheme = std::string(s.substr(0, scheme_len));
    // The 3 skips "://", which scheme_length has already found there.
    rest = s.substr(scheme_len + 3);
  }
  auto end = OZ_TRY(authority_end(rest));
  if (uri.scheme.empty()) {
    // Without a scheme only a bare authority is accepted: "host:80/path" ends its authority at 7
    // of 12 characters and fails.
    if (end != rest.size()) return tl::unexpected(std::string("invalid format"));
    uri.authority = std::string(rest);
    return uri;
  }
  if (end == 0) return tl::unexpected(std::string("invalid format"));
  uri.authority = std::string(rest.substr(0, end));
  // With nothing after the authority the path stays empty; no "/" is filled in.
  uri.path_and_query = OZ_TRY(path_and_query(rest.substr(end)));
  return uri;
}

// Takes what follows the last colon, so an IPv6 literal without a port yields none: "[::1]" leaves
// "1]", and ']' is not a digit. One leading '+' is skipped, and missing digits give no port.
std::optional<std::uint16_t> authority_port(std::string_view authority) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = authority.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so `v` never grows beyond 655359 and cannot overflow, however
    // many digits follow.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Returns a view into the argument, so the caller's text must outlive it. User information up to
// the last '@' is left out, and an IPv6 literal keeps its brackets, whose colons must not be taken
// for the one before a port.
std::string_view authority_host(std::string_view authority) {
  const auto at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    return close == std::string_view::npos ? host_port : host_port.substr(0, close + 1);
  }
  return host_port.substr(0, host_port.find(':'));
}

}  // namespace contract_utils
