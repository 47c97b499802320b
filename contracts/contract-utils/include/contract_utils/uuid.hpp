#pragma once
// UUIDs: read in four text forms (32 hex digits; 8-4-4-4-12; the hyphenated
// form in braces; "urn:uuid:" and the hyphenated form), written lower-case
// hyphenated.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace contract_utils {

// A text that is not a UUID where one is required.
struct UuidError {
  std::string description;

  const std::string& text() const { return description; }
};

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  // The error is the parser's description ("invalid character: found `x` at 3", ...).
  static tl::expected<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace contract_utils
