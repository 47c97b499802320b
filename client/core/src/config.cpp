#include "client_core/config.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "client_core/env.hpp"
#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "client_core/settings.hpp"
#include "config_internal.hpp"
#include "contract_utils/terminal.hpp"
#include "process_life/process_life.hpp"

namespace client_core::config {
namespace fs = std::filesystem;
using detail::file_steps;
using detail::kTarget;

namespace {

// The record's lock is held only to read or change the record in memory, so
// a fork takes it: a child finds the record whole, as the parent's last step
// on it left it. Reads and saves of the file run under the file's lock
// instead (file_steps), as blocking steps: without the interpreter lock, and
// with neither this lock nor any other that a fork takes held.
struct Global {
  process_life::SharedMutex mu;
  std::atomic<bool> loaded{false};  // set under mu, once the first read is done
  Config record;
};

Global& global() {
  // process life: the configuration
  // Leaked on purpose: readers may run on worker threads during exit.
  return *OZ_AT_LOAD(process_life::new_with_fork_lock(process_life::Row::config, &Global::mu));
}

// The file read into the record, for the first use and a reload: under the
// file's lock, so that callers that arrive meanwhile wait for it and a
// migration's save keeps its place among this process's saves.
void read_into(Global& g, bool first) {
  std::lock_guard file(file_steps().mu);
  if (first && g.loaded.load(std::memory_order_acquire)) return;  // read meanwhile
  Config fresh;
  if (auto dir = config_dir()) {
    fresh = config::load_config(*dir);
  } else {
    warn(dir.error());
    fresh.config_dir_unknown = true;
  }
  std::unique_lock lock(g.mu);
  g.record = std::move(fresh);
  g.loaded.store(true, std::memory_order_release);
}

// The record, read from its file on first use. A fork during the read does
// not wait for it: the child's copy of the record is still the unread one,
// and its own first use reads the file.
Global& loaded_global() {
  Global& g = global();
  if (!g.loaded.load(std::memory_order_acquire))
    process_life::blocking("the first read of config.toml", [&] { read_into(g, true); });
  return g;
}

// What a read of the file gives the record: all of the file, when it got
// past it (the file is the settings' one truth; a change that only this
// record held, because its save failed, is replaced, never saved later over
// what another process saved since). A read that did not get past the file
// shows nothing: a record that no read has shown keeps its defaults and the
// new reason, one that a read showed keeps what it showed. Under the
// record's lock.
void take(Config& record, Config read) {
  if (!read.read_failure) {
    record = std::move(read);
  } else if (record.read_failure) {
    record.read_failure = std::move(read.read_failure);
  }
}

// The directory whose file the record stands for, for a read of it again
// (none where no directory was known: the record's empty path would name
// the working directory's config.toml, which is someone else's file), and
// what a read that cannot get past the file leaves in the record, as its
// warning says.
struct RecordsFile {
  std::optional<fs::path> dir;
  detail::Unreadable then;
};

RecordsFile records_file(Global& g) {
  std::shared_lock lock(g.mu);
  RecordsFile file{std::nullopt, g.record.read_failure ? detail::Unreadable::starts_from_defaults
                                                       : detail::Unreadable::keeps_the_record};
  if (!g.record.config_dir_unknown) file.dir = g.record.config_dir;
  return file;
}

}  // namespace

ReadGuard config() {
  auto& g = loaded_global();
  return ReadGuard(std::shared_lock(g.mu), g.record);
}

WriteGuard config_mut() {
  auto& g = loaded_global();
  return WriteGuard(std::unique_lock(g.mu), g.record);
}

tl::expected<void, SaveFailure> detail::update(void (*change)(Config&, void*), void* context, SaveWait wait) {
  Global& g = loaded_global();
  struct Step {
    Global& g;
    void (*change)(Config&, void*);
    void* context;
  } step{g, change, context};
  // The save's read under its lock file, taken into the record and changed
  // there: what the save writes, and the record, are the file as it is
  // with this change.
  auto on_read = [](Config* read, void* s) {
    auto& step = *static_cast<Step*>(s);
    std::unique_lock lock(step.g.mu);
    if (read) take(step.g.record, std::move(*read));
    step.change(step.g.record, step.context);
    return step.g.record;
  };
  // A wait for another process's save that Ctrl-C ends takes turns, and
  // checks for signals between them with no lock held.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<fs::path> dir;
    auto done = process_life::blocking(
        "a save of config.toml", [&]() -> std::optional<tl::expected<void, SaveFailure>> {
          std::lock_guard file(file_steps().mu);
          const RecordsFile file_of = records_file(g);
          dir = file_of.dir;
          const auto give_way_at = wait == SaveWait::until_ctrl_c_too
                                       ? std::chrono::steady_clock::now() + runtime::kSignalCheckInterval
                                       : std::chrono::steady_clock::time_point::max();
          return detail::save_change(file_of.dir, file_of.then, on_read, &step, {start, give_way_at});
        });
    if (done) return std::move(*done);
    if (PyErrBox e = runtime::check_signals_now()) {
      (void)on_read(nullptr, &step);
      return tl::unexpected(interrupted_waiting(dir.value_or(fs::path()), std::move(e)));
    }
  }
}

tl::expected<void, std::string> reload() {
  if (auto dir = config_dir(); !dir) return tl::unexpected(std::move(dir.error()));
  Global& g = global();
  process_life::blocking("a reload of config.toml", [&] { read_into(g, false); });
  return {};
}

AuthConfig reload_stored_tokens() {
  Global& g = loaded_global();
  return process_life::blocking("a read of config.toml", [&] {
    std::lock_guard file(file_steps().mu);
    const RecordsFile file_of = records_file(g);
    if (!file_of.dir) {
      std::shared_lock lock(g.mu);
      return g.record.auth;
    }
    Config read = detail::read_config_file(*file_of.dir, file_of.then);
    std::unique_lock lock(g.mu);
    take(g.record, std::move(read));
    return g.record.auth;
  });
}

tl::expected<void, std::string> store_tokens(std::string_view access_token, std::string_view refresh_token) {
  auto stored = update(
      [&](Config& c) {
        c.auth.access_token = std::string(access_token);
        c.auth.refresh_token = std::string(refresh_token);
      },
      SaveWait::bounded);
  if (!stored) return tl::unexpected(std::move(stored.error().text));
  return {};
}

void warn(std::string_view text) {
  if (log::has_output()) {
    log::warn(kTarget, text);
    return;
  }
  std::string line = "ostrel_zurud: warning: ";
  line += text;
  line += "\n";
  (void)contract_utils::write_to_terminal(STDERR_FILENO, line);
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
