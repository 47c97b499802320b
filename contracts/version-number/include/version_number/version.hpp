#pragma once
// Version numbers of the installed packages and of the service's records:
// three dotted numbers with an optional "b" or "rc" tag glued to the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace version_number {

enum class PreReleaseKind { Beta, Rc };

struct PreRelease {
  PreReleaseKind kind = PreReleaseKind::Rc;
  std::uint32_t number = 0;

  friend bool operator==(const PreRelease&, const PreRelease&) = default;
  // "b12", "rc1"
  std::string to_string() const;
};

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::optional<PreRelease> pre;

  friend bool operator==(const Version&, const Version&) = default;

  // Fails with one of six fixed texts ("Invalid major version number", ...);
  // the texts never echo the input, callers add it where they need it.
  static tl::expected<Version, std::string_view> parse(std::string_view text);

  // "1.2.3", "1.2.3rc1", "0.4.0b2"
  std::string to_string() const;
};

}  // namespace version_number
