#pragma once
// The client's persistent settings: config.toml in the configuration
// directory, one process-wide copy behind a read-write lock, and the settings
// that environment variables override.

#include <filesystem>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "client_core/error.hpp"
#include "client_core/uuid.hpp"

namespace client_core::config {

struct AuthConfig {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

struct Config {
  std::filesystem::path config_dir;
  std::optional<Uuid> default_workspace_id;
  std::optional<Uuid> default_organization_id;
  std::optional<std::string> username;
  std::optional<std::string> domain;
  std::optional<std::string> api_addr;
  std::optional<std::string> api_domain_prefix;
  AuthConfig auth;
  // Set when the configuration directory could not be determined; saving then fails.
  bool config_dir_unknown = false;

  friend bool operator==(const Config&, const Config&) = default;
};

inline constexpr const char* kConfigFileName = "config.toml";
inline constexpr const char* kTempFileName = ".config.toml.tmp";
inline constexpr const char* kLockFileName = ".config.toml.lock";
inline constexpr const char* kLegacyAccessTokenFile = "zurud_access_token";
inline constexpr const char* kLegacyRefreshTokenFile = "zurud_refresh_token";

// The configuration directory: OSTREL_ZURUD_CONFIG_DIR when set (empty: the
// working directory), else $XDG_CONFIG_HOME/ostrel_zurud when that is an
// absolute path, else $HOME/.config/ostrel_zurud; an error without a usable
// HOME. Computed afresh on every call; not created.
tl::expected<std::filesystem::path, std::string> config_dir();

// Never fails: a missing, unreadable or invalid file gives the default record;
// an invalid one is moved aside as config.toml.corrupt.<seconds> first.
Config read_config_file(const std::filesystem::path& dir);
// read_config_file plus the one-time migration of the legacy token files.
Config load_config(const std::filesystem::path& dir);

// The reading rules alone: the record a text gives, or the reader's description
// of why it is invalid (no file is touched).
tl::expected<Config, std::string> parse_config_text(std::string_view text, const std::filesystem::path& dir);

// The file's text as save_config writes it.
std::string render_config(const Config& c);

// Writes config.toml through a temporary file created 0600, fsync'ed and
// renamed into place; saves of several processes are serialised by a lock
// file beside it. The error text names the failed step.
tl::expected<void, std::string> save_config(const Config& c);

template <class Lock, class Value>
class Guard {
 public:
  Guard(Lock lock, Value& value) : lock_(std::move(lock)), value_(&value) {}
  Value& operator*() const { return *value_; }
  Value* operator->() const { return value_; }

 private:
  Lock lock_;
  Value* value_;
};
using ReadGuard = Guard<std::shared_lock<std::shared_mutex>, const Config>;
using WriteGuard = Guard<std::unique_lock<std::shared_mutex>, Config>;

// The process-wide record, loaded on the first call of either accessor (the
// file read under the record's lock, its warnings written after it).
// The lock is not re-entrant: never call an accessor while holding a guard.
ReadGuard config();
WriteGuard config_mut();

// The tokens config.toml holds now, put into the record too; for the token
// step, which reads the file afresh on every call. The file is read, and a
// warning about it written, with no lock held that a fork takes.
AuthConfig reload_stored_tokens();

// Replaces both stored tokens and saves; the tokens stay in memory when the
// save fails.
tl::expected<void, std::string> store_tokens(std::string_view access_token, std::string_view refresh_token);

// One configuration warning: a WARN event when a log output is installed,
// else "ostrel_zurud: warning: <text>" on standard error. Written through
// the blocking write when one is set. Never call it holding a lock that a
// fork takes: the write may block for as long as its reader pleases.
void warn(std::string_view text);

// Runs `write(context)`, a write to a terminal or a pipe that may block. The
// Python module sets one that releases the interpreter lock around it when
// the calling thread holds it: the pipe's reader may be a Python thread of
// the same process (a notebook's capture), which could not run otherwise.
using BlockingWrite = void (*)(void (*write)(void*), void* context);
void set_blocking_write(BlockingWrite run);

// Settings with environment overrides; nothing is cached.
std::string domain();
std::optional<std::string> username();
std::optional<Uuid> default_workspace_id();

struct ByName {
  std::string name;
  friend bool operator==(const ByName&, const ByName&) = default;
};
struct ById {
  Uuid id;
  friend bool operator==(const ById&, const ById&) = default;
};
using WorkspaceSelector = std::variant<ByName, ById>;
using OrganizationSelector = std::variant<ByName, ById>;

Result<WorkspaceSelector> check_workspace_selector(std::optional<std::string> name, std::optional<Uuid> id);
Result<OrganizationSelector> check_organization_selector(std::optional<std::string> name, std::optional<Uuid> id);

// Removes Unicode white space from both ends.
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace client_core::config
