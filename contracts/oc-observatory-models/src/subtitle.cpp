/*
 * Makes short subtitle texts: one text cut to a byte limit, a list joined until the limit is near,
 * or the query and shuffle number found in a location. Where there is nothing to show, the result
 * is nullopt rather than an empty string.
 */
#include "oc_observatory_models/subtitle.hpp"

#include "contract_utils/uuid.hpp"

namespace oc_observatory_models::subtitle {

namespace {
// Lengths are in bytes; 29 kept bytes and "..." make exactly 32.
constexpr std::size_t kMax = 32;
constexpr std::size_t kKeep = 29;
// Two bytes for ", " before the item and five for a later ", ...".
constexpr std::size_t kMargin = 7;

// UTF-8 continuation bytes have the form 10xxxxxx.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Empty items are skipped only until the first non-empty one; later ones still add their comma.
std::optional<std::string> join_items(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (text.empty()) {
      if (item.empty()) continue;
      // Past 27 bytes a following ", ..." would not fit, so the first item stands alone and the
      // rest is dropped.
      if (item.size() > kMax - 5) return truncate_subtitle(item);
      text = item;
      continue;
    }
    // The text never exceeds 27 bytes here, so the ending keeps it within 32.
    if (text.size() + item.size() + kMargin > kMax) {
      text += ", ...";
      return text;
    }
    text += ", ";
    text += item;
  }
  if (text.empty()) return std::nullopt;
  return text;
}
}  // namespace

std::optional<std::string> truncate_subtitle(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() <= kMax) return std::string(text);
  // A cut inside a multi-byte character moves back to that character's start.
  std::size_t cut = kKeep;
  while (cut > 0 && continuation(text[cut])) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::optional<std::string> join_subtitle(const std::vector<std::string>& names) { return join_items(names); }

// Pairs by index up to the shorter list; an expression equal to its name is shown once.
std::optional<std::string> join_output_subtitle(const std::vector<std::string>& names, const std::vector<std::string>& exprs) {
  std::vector<std::string> items;
  const std::size_t n = std::min(names.size(), exprs.size());
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) items.push_back(names[i] == exprs[i] ? names[i] : names[i] + " = " + exprs[i]);
  return join_items(items);
}

// Takes the first "/shuffle=" and the nearest "query=" before it. The returned text keeps a
// leading '+' of the number.
std::optional<std::pair<std::string, std::uint32_t>> shuffle_subtitle(std::string_view location) {
  constexpr std::string_view kShuffle = "/shuffle=";
  constexpr std::string_view kQuery = "query=";
  const auto s = location.find(kShuffle);
  if (s == std::string_view::npos) return std::nullopt;
  const auto q = location.substr(0, s).rfind(kQuery);
  if (q == std::string_view::npos) return std::nullopt;
  const auto query = location.substr(q + kQuery.size(), s - q - kQuery.size());
  if (!contract_utils::Uuid::parse(query)) return std::nullopt;
  auto rest = location.substr(s + kShuffle.size());
  const auto number = rest.substr(0, rest.find('/'));
  auto digits = number;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v below 2^32, so the next multiplication cannot overflow 64
    // bits.
    if (v > 0xffffffffu) return std::nullopt;
  }
  return std::pair{"query=" + std::string(query) + "/shuffle=" + std::string(number), static_cast<std::uint32_t>(v)};
}

}  // namespace oc_observatory_models::subtitle
