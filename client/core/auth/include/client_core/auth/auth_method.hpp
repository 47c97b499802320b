#pragma once
// AuthMethod: the one credential record with which the client signs its
// control-plane calls. Only ServiceAccount and StoredTokens are ever held by
// a client; the other two exist for the length of one token step.
//
// The record holds secrets (client secret, refresh token, access tokens):
// it has no text or debug form on purpose, and nothing here logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace client_core::auth {

struct AccessTokenWithoutRefresh {
  std::string access_token;
  friend bool operator==(const AccessTokenWithoutRefresh&, const AccessTokenWithoutRefresh&) = default;
};
struct EnvironmentVariable {
  std::string access_token;
  friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
};
struct ServiceAccount {
  std::string client_id;
  std::string client_secret;
  std::string access_token;
  friend bool operator==(const ServiceAccount&, const ServiceAccount&) = default;
};
struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  friend bool operator==(const StoredTokens&, const StoredTokens&) = default;
};

// The kind of a credential is the position of its variant (0..3); rewritten
// 401 errors name it.
enum class AuthKind : std::uint8_t {
  AccessTokenWithoutRefresh = 0,
  EnvironmentVariable = 1,
  ServiceAccount = 2,
  StoredTokens = 3,
};

inline constexpr const char* kAccessTokenEnv = "OSTREL_ZURUD_ACCESS_TOKEN";
inline constexpr const char* kClientIdEnv = "OSTREL_ZURUD_CLIENT_ID";
inline constexpr const char* kClientSecretEnv = "OSTREL_ZURUD_CLIENT_SECRET";

class AuthMethod {
 public:
  using Value = std::variant<AccessTokenWithoutRefresh, EnvironmentVariable, ServiceAccount, StoredTokens>;

  AuthMethod(AccessTokenWithoutRefresh v) : value_(std::move(v)) {}
  AuthMethod(EnvironmentVariable v) : value_(std::move(v)) {}
  AuthMethod(ServiceAccount v) : value_(std::move(v)) {}
  AuthMethod(StoredTokens v) : value_(std::move(v)) {}

  // Copies own all their texts.
  AuthMethod clone() const { return *this; }

  AuthKind kind() const { return static_cast<AuthKind>(value_.index()); }
  // The bearer token: never a client id, client secret or refresh token.
  const std::string& access_token() const;
  const Value& value() const { return value_; }

  friend bool operator==(const AuthMethod&, const AuthMethod&) = default;

 private:
  Value value_;
};

// The credential's name in messages ("Service Account", ...); "Unknown" when
// no credential is held.
std::string kind_name(std::optional<AuthKind> kind);

}  // namespace client_core::auth
