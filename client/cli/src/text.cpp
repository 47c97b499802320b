/*
 * Measures, trims and escapes UTF-8 text for the terminal. Measuring and trimming walk the decoded
 * scalars, where a length of zero marks a byte that did not decode, while escaping works on the
 * pieces between line feeds and tabs.
 */
#include "client_cli/text.hpp"

#include <utf8proc.h>

#include "contract_utils/text.hpp"

namespace client_cli {

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for (const auto& s : contract_utils::utf8_scalars(text)) {
    if (!s.len) {
      ++w;
      continue;
    }
    const int cw = utf8proc_charwidth(static_cast<utf8proc_int32_t>(s.cp));
    // Combining marks and other characters of no width add nothing.
    if (cw > 0) w += static_cast<std::size_t>(cw);
  }
  return w;
}

namespace {
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}
}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_white_space(std::string_view text) {
  const auto v = contract_utils::utf8_scalars(text);
  std::size_t first = 0, last = v.size();
  while (first < last && v[first].len && is_white_space(v[first].cp)) ++first;
  while (last > first && v[last - 1].len && is_white_space(v[last - 1].cp)) --last;
  if (first == last) return text.substr(0, 0);
  const std::size_t begin = v[first].at;
  // An undecodable byte has length zero but still takes up one byte.
  const std::size_t end = v[last - 1].at + (v[last - 1].len ? v[last - 1].len : 1);
  return text.substr(begin, end - begin);
}

std::string safe_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // Line feeds and tabs are copied as they are; only the pieces between them are escaped.
    const auto at = text.find_first_of("\n\t", start);
    out += contract_utils::escape_for_terminal(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    out += text[at];
    start = at + 1;
  }
  return out;
}

}  // namespace client_cli
