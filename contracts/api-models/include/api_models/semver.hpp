#pragma once
// Semantic Versioning 2.0.0 versions, as the compute plane reports its own.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace api_models {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers after "-", or empty
  std::string build;  // dot-separated identifiers after "+", or empty

  friend bool operator==(const SemVer&, const SemVer&) = default;

  // The error says what was wrong and where ("unexpected character 'x' while
  // parsing minor version number", "invalid leading zero in patch version number").
  static tl::expected<SemVer, std::string> parse(std::string_view text);
  std::string to_string() const;
};

}  // namespace api_models
