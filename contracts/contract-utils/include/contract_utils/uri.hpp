#pragma once
// A strict URI-reference parser for endpoint addresses: absolute URIs
// (scheme://authority/path?query), bare authorities (host:port) and paths.
// Errors are short fixed descriptions ("invalid uri character", ...).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace contract_utils {

struct Uri {
  std::string scheme;          // empty when absent
  std::string authority;       // empty when absent
  std::string path_and_query;  // empty when absent; fragments are dropped

  bool has_scheme() const { return !scheme.empty(); }
  bool has_authority() const { return !authority.empty(); }
  // The text form: scheme "://" authority path-and-query.
  std::string to_string() const;
};

tl::expected<Uri, std::string> parse_uri(std::string_view text);
// A bare authority: [userinfo@]host[:port]; the whole text must be one.
tl::expected<std::string, std::string> parse_authority(std::string_view text);

// The port: the text after the authority's last colon when it is a decimal
// number 0..65535 (one leading '+' allowed).
std::optional<std::uint16_t> authority_port(std::string_view authority);
// The host: without user information and port; IPv6 literals keep brackets.
std::string_view authority_host(std::string_view authority);

}  // namespace contract_utils
