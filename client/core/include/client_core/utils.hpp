#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace client_core::utils {

// Whether a JSON Web Token counts as expired: its `exp` claim is below the
// current Unix time plus the margin's whole seconds. Only `exp` is read; the
// signature is not verified. Errors carry one fixed message text.
tl::expected<bool, std::string> is_token_expired(std::string_view token,
                                                 std::optional<std::chrono::nanoseconds> margin);

// The same test against a given clock reading (whole seconds since the epoch).
tl::expected<bool, std::string> is_token_expired_at(std::string_view token,
                                                    std::optional<std::chrono::nanoseconds> margin,
                                                    std::optional<std::uint64_t> now_seconds);

std::string expiration_missing_error();

// Decodes unpadded base64url (RFC 4648 section 5); nullopt for '=' padding,
// characters outside the alphabet, a dangling character or non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

// "auth." followed by the service domain.
std::string auth_host();

}  // namespace client_core::utils
