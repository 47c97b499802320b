#include "client_core/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace client_core::config {
// Thrown by the TOML library's internal checks (see below).
struct TomlCheckFailed {};
[[noreturn]] void toml_check_failed();
}  // namespace client_core::config

// The TOML library turns its internal checks into optimiser assumptions in
// release builds, and malformed input can break them (undefined behaviour).
// Keep the checks, and make a failed one an ordinary parse failure. Inside
// the library's noexcept functions the exception ends the process instead,
// which is still a defined end rather than a read out of bounds.
#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::client_core::config::toml_check_failed())
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include "client_core/env.hpp"
#include "contract_utils/text.hpp"
#include "client_core/log.hpp"
#include "client_core/settings.hpp"

namespace client_core::config {
namespace fs = std::filesystem;

void toml_check_failed() { throw TomlCheckFailed{}; }

namespace {

constexpr std::string_view kTarget = "client_core::config";

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// --- reading -------------------------------------------------------------

struct InvalidFile {
  std::string description;
};

std::string unshield(std::string_view text);

std::string describe_node_type(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a value";
  }
}

std::string position(const toml::node& n) {
  const auto& b = n.source().begin;
  return "line " + std::to_string(b.line) + ", column " + std::to_string(b.column);
}

tl::expected<std::optional<std::string>, InvalidFile> read_string(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::optional<std::string>{};
  if (const auto* s = n->as_string()) return std::optional<std::string>(unshield(s->get()));
  return tl::unexpected(InvalidFile{"invalid type for key `" + std::string(key) + "` at " + position(*n) +
                                    ": found " + describe_node_type(*n) + ", expected a string"});
}

tl::expected<std::optional<Uuid>, InvalidFile> read_uuid(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::optional<Uuid>{};
  const auto* s = n->as_string();
  if (!s)
    return tl::unexpected(InvalidFile{"invalid type for key `" + std::string(key) + "` at " + position(*n) +
                                      ": found " + describe_node_type(*n) + ", expected a UUID string"});
  auto id = Uuid::parse(s->get());
  if (!id)
    return tl::unexpected(
        InvalidFile{"UUID parsing failed: " + id.error() + " (key `" + std::string(key) + "` at " + position(*n) + ")"});
  return std::optional<Uuid>(*id);
}

// The TOML library's test for non-ASCII white space is incomplete: for some
// code points it reaches an "unreachable" point (undefined behaviour) instead
// of answering false, wherever it meets them. Those code points are never
// TOML syntax (only string or comment content), so the text is parsed with
// each of them swapped for a stand-in from the supplementary private use
// plane, which the test answers safely, and strings are swapped back after.
bool trips_whitespace_table(char32_t c) {
  if (c < 0xA0 || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  const auto block = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
  return block == 0 || block == 11 || block == 63;
}

const std::vector<char32_t>& tripping_code_points() {
  static const std::vector<char32_t> cps = [] {
    std::vector<char32_t> out;
    for (char32_t c = 0xA0; c <= 0xFEFF; ++c)
      if (trips_whitespace_table(c)) out.push_back(c);
    return out;
  }();
  return cps;
}

constexpr char32_t kStandInBase = 0xF0000;

// One scalar of text that is known to be valid UTF-8 (a stray byte is kept as it is).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t cp = static_cast<unsigned char>(s[i]);
  len = contract_utils::decode_utf8(s, i, cp);
  if (len == 0) len = 1;
  return cp;
}

// Swaps tripping code points for stand-ins; nullopt when the text already
// holds a stand-in (it could not be told apart afterwards).
std::optional<std::string> shield(std::string_view text) {
  const auto& cps = tripping_code_points();
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t c = decode_at(text, i, len);
    if (c >= kStandInBase && c < kStandInBase + cps.size()) return std::nullopt;
    if (trips_whitespace_table(c)) {
      const auto k = static_cast<char32_t>(std::lower_bound(cps.begin(), cps.end(), c) - cps.begin());
      contract_utils::append_utf8(out, kStandInBase + k);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string unshield(std::string_view text) {
  const auto& cps = tripping_code_points();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t c = decode_at(text, i, len);
    if (c >= kStandInBase && c < kStandInBase + cps.size()) {
      contract_utils::append_utf8(out, cps[c - kStandInBase]);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Parses the text by the reading rules onto a record; any broken rule
// invalidates the whole file.
tl::expected<Config, InvalidFile> parse_config(std::string_view text, const fs::path& dir) {
  if (!contract_utils::is_valid_utf8(text)) return tl::unexpected(InvalidFile{"stream did not contain valid UTF-8"});
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // TOML allows no raw control character but tab and line endings anywhere;
  // refusing them here keeps them away from paths of the library that
  // assume they cannot occur.
  std::size_t line = 1;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') ++line;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "U+%04X", c);
      return tl::unexpected(InvalidFile{std::string("control character ") + buf + " at line " + std::to_string(line)});
    }
  }
  auto shielded = shield(text);
  if (!shielded)
    return tl::unexpected(InvalidFile{"unsupported characters of the supplementary private use plane"});
  toml::table root;
  try {
    root = toml::parse(*shielded);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return tl::unexpected(InvalidFile{"TOML parse error at line " + std::to_string(b.line) + ", column " +
                                      std::to_string(b.column) + ": " + unshield(e.description())});
  } catch (const TomlCheckFailed&) {
    return tl::unexpected(InvalidFile{"TOML parse error: the document is malformed"});
  }
  Config c;
  c.config_dir = dir;
#define OZ_READ(field, reader)            \
  {                                       \
    auto v = reader(root, #field);        \
    if (!v) return tl::unexpected(v.error()); \
    c.field = std::move(*v);              \
  }
  OZ_READ(default_workspace_id, read_uuid)
  OZ_READ(default_organization_id, read_uuid)
  OZ_READ(username, read_string)
  OZ_READ(domain, read_string)
  OZ_READ(api_addr, read_string)
  OZ_READ(api_domain_prefix, read_string)
#undef OZ_READ
  if (const toml::node* auth = root.get("auth")) {
    const auto* table = auth->as_table();
    if (!table)
      return tl::unexpected(InvalidFile{"invalid type for key `auth` at " + position(*auth) + ": found " +
                                        describe_node_type(*auth) + ", expected a table"});
    // Strict key check, unknown keys listed in file order.
    std::vector<std::pair<toml::source_position, std::string>> unexpected;
    for (const auto& [key, value] : *table) {
      if (key.str() != "access_token" && key.str() != "refresh_token")
        unexpected.emplace_back(key.source().begin, unshield(key.str()));
    }
    if (!unexpected.empty()) {
      std::stable_sort(unexpected.begin(), unexpected.end(), [](const auto& a, const auto& b) {
        return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
      });
      std::string keys;
      for (const auto& [pos, k] : unexpected) keys += (keys.empty() ? "" : ", ") + k;
      return tl::unexpected(
          InvalidFile{"unexpected keys in table: " + keys + ", available keys: access_token, refresh_token"});
    }
    auto access = read_string(*table, "access_token");
    if (!access) return tl::unexpected(access.error());
    auto refresh = read_string(*table, "refresh_token");
    if (!refresh) return tl::unexpected(refresh.error());
    c.auth.access_token = std::move(*access);
    c.auth.refresh_token = std::move(*refresh);
  }
  return c;
}

enum class ReadStatus { Ok, Missing, Failed };

ReadStatus read_whole_file(const fs::path& path, std::string& out, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return ReadStatus::Missing;
    error = errno_text(err);
    return ReadStatus::Failed;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      ::close(fd);
      return ReadStatus::Failed;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadStatus::Ok;
}

std::uint64_t unix_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

Config default_record(const fs::path& dir) {
  Config c;
  c.config_dir = dir;
  return c;
}

// --- writing -------------------------------------------------------------

void append_toml_string(std::string& out, std::string_view s) {
  contract_utils::append_quoted(out, s, contract_utils::QuotedSyntax::Toml);
}

// Creates the directory and its missing parents with mode 0700.
std::optional<std::string> make_dirs(const fs::path& dir) {
  if (dir.empty()) return std::nullopt;  // the working directory
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0) {
      const int err = errno;
      if (err == EEXIST) {
        struct stat st;
        if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return errno_text(ENOTDIR);
      }
      return errno_text(err);
    }
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Serialises the saves of every process on one lock file beside config.toml.
class SaveLock {
 public:
  explicit SaveLock(const fs::path& dir) {
    fd_ = ::open((dir / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = errno_text(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno_text(errno);
        break;
      }
    }
  }
  ~SaveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;
  const std::optional<std::string>& error() const { return error_; }

 private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

// --- the process-wide record --------------------------------------------

struct Global {
  std::shared_mutex mu;
  Config record;
};

Global& global() {
  // Leaked on purpose: readers may run on worker threads during exit.
  static Global* g = [] {
    auto* out = new Global;
    auto dir = config_dir();
    if (dir) {
      out->record = load_config(*dir);
    } else {
      warn(dir.error());
      out->record.config_dir_unknown = true;
    }
    return out;
  }();
  return *g;
}

bool is_ws_ascii(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of a Unicode White_Space character (other than ASCII) at s[i], or 0.
std::size_t unicode_ws_len(std::string_view s, std::size_t i) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces)
    if (s.substr(i, sp.size()) == sp) return sp.size();
  return 0;
}

}  // namespace

tl::expected<Config, std::string> parse_config_text(std::string_view text, const fs::path& dir) {
  auto parsed = parse_config(text, dir);
  if (!parsed) return tl::unexpected(std::move(parsed.error().description));
  return std::move(*parsed);
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  for (;;) {
    if (!s.empty() && is_ws_ascii(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (auto n = unicode_ws_len(s, 0)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && is_ws_ascii(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
      continue;
    }
    bool trimmed = false;
    for (std::size_t len : {2u, 3u}) {
      if (s.size() >= len && unicode_ws_len(s, s.size() - len) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

tl::expected<fs::path, std::string> config_dir() {
  if (auto v = env::var("OSTREL_ZURUD_CONFIG_DIR")) return fs::path(*v);
  if (auto xdg = env::var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / "ostrel_zurud";
  if (auto home = env::var("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "ostrel_zurud";
  return tl::unexpected(std::string("Unable to determine user's config directory"));
}

Config read_config_file(const fs::path& dir) {
  const fs::path path = dir / kConfigFileName;
  log::debug(kTarget, "reading config file from disk", {{"load_path", path.string()}});
  std::string text, error;
  switch (read_whole_file(path, text, error)) {
    case ReadStatus::Missing:
      log::debug(kTarget, "no config file yet, starting from defaults", {{"load_path", path.string()}});
      return default_record(dir);
    case ReadStatus::Failed:
      warn("config file " + path.string() + " could not be read (" + error + "), starting from defaults");
      return default_record(dir);
    case ReadStatus::Ok:
      break;
  }
  tl::expected<Config, InvalidFile> parsed = parse_config(text, dir);
  if (parsed) return std::move(*parsed);

  fs::path aside = path;
  aside.replace_extension("toml.corrupt." + std::to_string(unix_seconds()));
  warn("config file " + path.string() + " is not valid TOML (" + parsed.error().description + "); moving it to " +
       aside.string() + " and starting from defaults. You may need to log in again.");
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    warn("could not move the invalid config file " + path.string() + " aside (" + errno_text(errno) +
         "); it will be overwritten on the next write");
  }
  return default_record(dir);
}

Config load_config(const fs::path& dir) {
  Config c = read_config_file(dir);
  if (c.auth.access_token || c.auth.refresh_token) return c;

  auto read_legacy = [&](const char* name) -> std::optional<std::string> {
    std::string text, error;
    if (read_whole_file(dir / name, text, error) != ReadStatus::Ok || !contract_utils::is_valid_utf8(text)) return std::nullopt;
    return std::string(trim_unicode_whitespace(text));
  };
  auto access = read_legacy(kLegacyAccessTokenFile);
  auto refresh = read_legacy(kLegacyRefreshTokenFile);
  if (!access && !refresh) return c;

  log::debug(kTarget, "migrating legacy token files into the config file", {{"config_dir", dir.string()}});
  c.auth.access_token = std::move(access);
  c.auth.refresh_token = std::move(refresh);
  if (auto saved = save_config(c); !saved) {
    warn("could not persist the migrated tokens to " + (dir / kConfigFileName).string() + " (" + saved.error() +
         "); keeping the legacy token files");
    return c;
  }
  for (const char* name : {kLegacyAccessTokenFile, kLegacyRefreshTokenFile}) {
    const fs::path p = dir / name;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      warn("could not remove the legacy token file " + p.string() + " after migration (" + errno_text(errno) + ")");
  }
  return c;
}

std::string render_config(const Config& c) {
  std::string out;
  auto line = [&](const char* key, const std::string& value) {
    out += key;
    out += " = ";
    append_toml_string(out, value);
    out += "\n";
  };
  if (c.default_workspace_id) line("default_workspace_id", c.default_workspace_id->to_string());
  if (c.default_organization_id) line("default_organization_id", c.default_organization_id->to_string());
  if (c.username) line("username", *c.username);
  if (c.domain) line("domain", *c.domain);
  if (c.api_addr) line("api_addr", *c.api_addr);
  if (c.api_domain_prefix) line("api_domain_prefix", *c.api_domain_prefix);
  if (!out.empty()) out += "\n";
  out += "[auth]\n";
  if (c.auth.access_token) line("access_token", *c.auth.access_token);
  if (c.auth.refresh_token) line("refresh_token", *c.auth.refresh_token);
  return out;
}

tl::expected<void, std::string> save_config(const Config& c) {
  if (c.config_dir_unknown)
    return tl::unexpected(std::string("Failed to create config directory: Unable to determine user's config directory"));
  const fs::path& dir = c.config_dir;
  if (auto err = make_dirs(dir)) return tl::unexpected("Failed to create config directory: " + *err);
  const std::string text = render_config(c);

  SaveLock lock(dir);
  if (lock.error()) return tl::unexpected("Failed to write config: " + *lock.error());

  const fs::path tmp = dir / kTempFileName;
  const fs::path target = dir / kConfigFileName;
  // A leftover temporary file is stale (its writer held the lock we hold now);
  // remove it so that ours is created new, never through a symlink.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return tl::unexpected("Failed to write config: " + errno_text(errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected("Failed to write config: " + errno_text(errno));
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected("Failed to write config: " + errno_text(err));
  }
  if (::close(fd) != 0) return tl::unexpected("Failed to write config: " + errno_text(errno));

  log::debug(kTarget, "saving config file to disk", {{"save_path", target.string()}});
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return tl::unexpected("Failed to move config into place: " + errno_text(errno));
  // Make the rename durable; a failure here does not undo the save.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

ReadGuard config() {
  auto& g = global();
  return ReadGuard(std::shared_lock(g.mu), g.record);
}

WriteGuard config_mut() {
  auto& g = global();
  return WriteGuard(std::unique_lock(g.mu), g.record);
}

tl::expected<void, std::string> store_tokens(std::string_view access_token, std::string_view refresh_token) {
  auto guard = config_mut();
  guard->auth.access_token = std::string(access_token);
  guard->auth.refresh_token = std::string(refresh_token);
  return save_config(*guard);
}

void warn(std::string_view text) {
  if (log::has_output()) {
    log::warn(kTarget, text);
    return;
  }
  std::string line = "ostrel_zurud: warning: ";
  line += text;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string domain() {
  if (auto v = env::var("OSTREL_ZURUD_DOMAIN")) return *v;
  {
    auto g = config();
    if (g->domain) return *g->domain;
  }
  return settings::production_domain();
}

std::optional<std::string> username() {
  if (auto v = env::var("OSTREL_ZURUD_USER_NAME")) return v;
  auto g = config();
  return g->username;
}

std::optional<Uuid> default_workspace_id() {
  if (auto v = env::var("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID")) {
    if (auto id = Uuid::parse(trim_unicode_whitespace(*v))) return *id;
  }
  auto g = config();
  return g->default_workspace_id;
}

namespace {

template <class Selector>
Result<Selector> check_selector(std::optional<std::string> name, std::optional<Uuid> id, const char* neither,
                                const char* both) {
  if (name && id) return tl::unexpected(ClientError::other(both));
  if (name) return Selector(ByName{std::move(*name)});
  if (id) return Selector(ById{*id});
  return tl::unexpected(ClientError::other(neither));
}

}  // namespace

Result<WorkspaceSelector> check_workspace_selector(std::optional<std::string> name, std::optional<Uuid> id) {
  return check_selector<WorkspaceSelector>(std::move(name), id, "Specify a workspace by name or by id",
                                           "Specify the workspace by name or by id, not both");
}

Result<OrganizationSelector> check_organization_selector(std::optional<std::string> name, std::optional<Uuid> id) {
  return check_selector<OrganizationSelector>(std::move(name), id, "Specify an organization by name or by id",
                                              "Specify the organization by name or by id, not both");
}

}  // namespace client_core::config
