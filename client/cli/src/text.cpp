#include "client_cli/text.hpp"

#include <utf8proc.h>

#include <vector>

#include "client_core/auth/browser.hpp"
#include "contract_utils/text.hpp"

namespace client_cli {
namespace {

struct Scalar {
  char32_t cp;
  std::size_t at;
  std::size_t len;  // 0: an invalid byte
};

std::vector<Scalar> scalars(std::string_view s) {
  std::vector<Scalar> out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = contract_utils::decode_utf8(s, i, cp);
    out.push_back({cp, i, len});
    i += len ? len : 1;
  }
  return out;
}

bool is_cased(char32_t cp) {
  const auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT;
}

// utf8proc has no Case_Ignorable property: these categories and the four
// word-internal punctuation marks stand in for it.
bool is_case_ignorable(char32_t cp) {
  if (cp == U'\'' || cp == U'.' || cp == U':' || cp == 0x00B7 || cp == 0x2019) return true;
  const auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME || c == UTF8PROC_CATEGORY_CF ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_SK;
}

// Final_Sigma: a cased letter before (across case-ignorables) and none after.
bool final_sigma(const std::vector<Scalar>& v, std::size_t i) {
  bool before = false;
  for (std::size_t j = i; j-- > 0;) {
    if (!v[j].len) break;
    if (is_case_ignorable(v[j].cp)) continue;
    before = is_cased(v[j].cp);
    break;
  }
  if (!before) return false;
  for (std::size_t j = i + 1; j < v.size(); ++j) {
    if (!v[j].len) break;
    if (is_case_ignorable(v[j].cp)) continue;
    return !is_cased(v[j].cp);
  }
  return true;
}

}  // namespace

std::string lower_case(std::string_view text) {
  const auto v = scalars(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto& s = v[i];
    if (!s.len) {
      out += text[s.at];
      continue;
    }
    if (s.cp == 0x0130) {
      out += "i\xCC\x87";
    } else if (s.cp == 0x03A3) {
      contract_utils::append_utf8(out, final_sigma(v, i) ? 0x03C2 : 0x03C3);
    } else {
      contract_utils::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(s.cp))));
    }
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for (const auto& s : scalars(text)) {
    if (!s.len) {
      ++w;
      continue;
    }
    const int cw = utf8proc_charwidth(static_cast<utf8proc_int32_t>(s.cp));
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

std::string_view trim_white_space(std::string_view text) {
  const auto v = scalars(text);
  std::size_t first = 0, last = v.size();
  while (first < last && v[first].len && is_white_space(v[first].cp)) ++first;
  while (last > first && v[last - 1].len && is_white_space(v[last - 1].cp)) --last;
  if (first == last) return text.substr(0, 0);
  const std::size_t begin = v[first].at;
  const std::size_t end = v[last - 1].at + (v[last - 1].len ? v[last - 1].len : 1);
  return text.substr(begin, end - begin);
}

std::string safe_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find_first_of("\n\t", start);
    out += client_core::login::escape_for_terminal(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    out += text[at];
    start = at + 1;
  }
  return out;
}

}  // namespace client_cli
