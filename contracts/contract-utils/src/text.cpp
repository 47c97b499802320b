#include "contract_utils/text.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace contract_utils {
namespace {

// The format characters (general category Cf, Unicode 15.1) that the ranges
// of is_printable do not already cover. They are invisible, and some of them
// reorder or hide the text around them.
constexpr std::pair<char32_t, char32_t> kFormatRuns[] = {
    {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},  // the tags, with the unassigned places among them
};

// Characters shown escaped by quote_debug besides the named escapes: controls,
// line and paragraph separators, format characters and non-characters.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0x00AD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) ||
      (cp & 0xFFFE) == 0xFFFE || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000)
    return false;
  for (const auto& [first, last] : kFormatRuns)
    if (cp >= first && cp <= last) return false;
  return true;
}

// `v` in lower-case hex digits, at least `digits` of them, between prefix and suffix.
void append_hex(std::string& out, const char* prefix, std::uint32_t v, const char* suffix, int digits = 1) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%0*x%s", prefix, digits, v, suffix);
  out += buf;
}

// The bidirectional formatting characters: each reorders the text around it
// on the terminal, so a name could show as another.
bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_quoted(std::string& out, std::string_view s, QuotedSyntax syntax) {
  const bool toml = syntax == QuotedSyntax::Toml;
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (toml && c == 0x7F)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, toml ? "\\u%04X" : "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(s[i]), "");
      ++i;
      continue;
    }
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      // As a byte, in the two digits of every \x: a digit after \0 would
      // read as part of an octal escape.
      case '\0': out += "\\x00"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (is_printable(cp)) {
          out.append(s.substr(i, len));
        } else {
          append_hex(out, "\\u{", static_cast<std::uint32_t>(cp), "}");
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[i]), "", 2);
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp)) {
      append_hex(out, "\\u{", static_cast<std::uint32_t>(cp), "}", 2);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && ascii_istarts_with(a, b);
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  return true;
}

std::vector<Utf8Scalar> utf8_scalars(std::string_view s) {
  std::vector<Utf8Scalar> out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    out.push_back({cp, i, len});
    i += len ? len : 1;
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len != 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    // One U+FFFD per maximal invalid subpart: a lead byte and the continuation
    // bytes that still form a prefix of some valid sequence.
    out += "\xEF\xBF\xBD";
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) need = 2, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    else if (b0 >= 0xF0 && b0 <= 0xF4) need = 3, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    ++i;
    for (std::size_t k = 0; k < need && i < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (k == 0 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
      ++i;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string os_error_text(int error_number) {
  char text[224];
  return std::string(text, os_error_text(error_number, text));
}

std::size_t os_error_text(int error_number, std::span<char> out) noexcept {
  if (out.empty()) return 0;
  char message[128];
  // The GNU strerror_r: the message, which may not be in `message`.
  const char* what = ::strerror_r(error_number, message, sizeof message);
  // A process out of descriptors is told where its limit lies: the number
  // alone does not say whether a leak or a low `ulimit -n` took them.
  rlimit limit{};
  const int n =
      error_number == EMFILE && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? std::snprintf(out.data(), out.size(), "%s (os error %d; the process's limit is %llu open files, RLIMIT_NOFILE)",
                          what, error_number, static_cast<unsigned long long>(limit.rlim_cur))
          : std::snprintf(out.data(), out.size(), "%s (os error %d)", what, error_number);
  return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), out.size() - 1);
}

}  // namespace contract_utils
