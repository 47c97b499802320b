#pragma once
// Short node subtitles (at most 32 bytes of UTF-8, except the shuffle one).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oc_observatory_models::subtitle {

std::optional<std::string> truncate_subtitle(std::string_view text);
std::optional<std::string> join_subtitle(const std::vector<std::string>& names);
std::optional<std::string> join_output_subtitle(const std::vector<std::string>& names,
                                                const std::vector<std::string>& exprs);
std::optional<std::pair<std::string, std::uint32_t>> shuffle_subtitle(std::string_view location);

}  // namespace oc_observatory_models::subtitle
