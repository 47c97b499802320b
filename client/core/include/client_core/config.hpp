#pragma once
// The client's persistent settings: config.toml in the configuration
// directory, one process-wide copy behind a read-write lock, and the settings
// that environment variables override.

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <tl/expected.hpp>

#include "client_core/error.hpp"
#include "client_core/uuid.hpp"
#include "process_life/process_life.hpp"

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
  // Why config.toml could not be read, when it was there and no read has got
  // past it yet: the record then holds defaults, not what the user stored,
  // and a save of it fails rather than put it in the file's place. A read
  // that fails after one that got past the file leaves the record as that
  // one made it, and this unset.
  std::optional<std::string> read_failure;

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

// Never fails: a missing, unreadable or invalid file gives the default record
// (an unreadable one with its read_failure); an invalid one is moved aside as
// config.toml.corrupt.<seconds> first.
Config read_config_file(const std::filesystem::path& dir);
// read_config_file plus the one-time migration of the legacy token files.
Config load_config(const std::filesystem::path& dir);

// The reading rules alone: the record a text gives, or the reader's description
// of why it is invalid (no file is touched).
tl::expected<Config, std::string> parse_config_text(std::string_view text, const std::filesystem::path& dir);

// The file's text as save_config writes it.
std::string render_config(const Config& c);

// Writes the record as it is to config.toml through a temporary file
// created 0600, fsync'ed and renamed into place (where config.toml is a
// symbolic link, onto the file its links end at, beside that file, so that
// the link stays); saves of several processes are serialised by a lock file
// beside config.toml, for which a save waits kSaveLockWaitSeconds at most.
// The error text names the failed step and
// the file or folder it failed on. The file keeps its last whole content
// whatever fails. A record whose file could not be read (read_failure) is
// never saved: what the user stored is theirs until a read shows it. For
// the migration of the legacy token files, which saves what its read has
// just shown; a change of the process's record is saved by `update`, on the
// file as it is.
tl::expected<void, std::string> save_config(const Config& c);
inline constexpr int kSaveLockWaitSeconds = 10;

// How a save of the process-wide record waits for another process's: up to
// the bound; and, for a caller that can raise what a signal handler raised
// (a Python thread), until Ctrl-C too.
enum class SaveWait { bounded, until_ctrl_c_too };

// Why a save of the process-wide record did not happen: one of the save's
// texts, which names the file or folder it failed on, or the exception of
// the signal handler that ended its wait; and what helps (signing in again
// never does).
struct SaveFailure {
  std::string text;
  PyErrBox interrupt;
  std::string hint = {};
};
// AuthLoadError with the save's text (the sign-in's storage failed) and its
// hint in place of the sign-in's, or the signal handler's exception as it is.
ClientError save_error(SaveFailure failure);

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
using ReadGuard = Guard<std::shared_lock<process_life::SharedMutex>, const Config>;
using WriteGuard = Guard<std::unique_lock<process_life::SharedMutex>, Config>;

// The process-wide record, loaded on the first call of either accessor. The
// guards hold the record's lock, which a fork takes: hold one for steps in
// memory only, never across a read, a save or a warning. The lock is not
// re-entrant: never call an accessor while holding a guard.
//
// The file is read and saved outside it (a first read, a reload, a save, the
// token step's read): under a lock of the file's own that orders this
// process's steps on the file and that a fork does not wait for, as a
// blocking step (process_life::blocking: without the interpreter lock). So a
// reader may see a change whose save is still running.
//
// The record is what the last read that got past the file showed, with the
// changes made since whose saves failed. Every save reads the file under the
// save's lock file and makes its change on what the file holds, never on
// this older copy, so what another process saved since is never undone; the
// record then takes the file with the change, whether the write succeeds
// or not. A read that gets past the file (a save's, the token step's) gives
// the record all of the file, so a change kept in memory only (tokens kept
// for this process after their save failed, a user name) lasts until the
// next such read and is never saved by a later save. A read that fails
// shows nothing: a record that no read has shown keeps its defaults and the
// reason, one that a read showed keeps what it showed (that read warns); a
// save whose read fails is refused, and the file left as it is. Values from
// the environment are never in the record (the accessors below read them on
// each call), so no save stores them. Where no configuration directory is
// known, no file is read again.
ReadGuard config();
// A change in memory alone, as one kept after a refused save is: it lasts
// until the next read of the file (a save's, the token step's, a reload),
// which replaces the record with what the file holds. No later save stores
// it: `update` makes its own change on the file.
WriteGuard config_mut();

namespace detail {
tl::expected<void, SaveFailure> update(void (*change)(Config&, void*), void* context, SaveWait wait);
}  // namespace detail

// Reads config.toml under the save's lock file, applies `change` to what it
// holds, writes that and lets the record take it: the writers' one way. The
// change stays in memory when the save fails (see config()).
template <class Change>
tl::expected<void, SaveFailure> update(Change&& change, SaveWait wait) {
  return detail::update([](Config& c, void* f) { (*static_cast<std::remove_reference_t<Change>*>(f))(c); }, &change,
                        wait);
}

// Replaces the whole record with a fresh load of the file in the directory
// config_dir() gives now (a migration and its save included); the
// directory's error when there is none.
tl::expected<void, std::string> reload();

// The tokens config.toml holds now, the whole file put into the record
// too; for the token step, which reads the file afresh on every call. Where
// the file cannot be read, or no directory is known, the tokens the record
// holds.
AuthConfig reload_stored_tokens();

// Replaces both stored tokens and saves; the tokens stay in memory when the
// save fails.
tl::expected<void, std::string> store_tokens(std::string_view access_token, std::string_view refresh_token);

// One configuration warning: a WARN event when a log output is installed,
// else "ostrel_zurud: warning: <text>" on standard error, through the one
// write to a terminal. Never call it holding a lock that a fork takes.
void warn(std::string_view text);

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
