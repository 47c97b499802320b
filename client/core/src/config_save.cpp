#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "client_core/config.hpp"
#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "config_internal.hpp"
#include "contract_utils/text.hpp"
#include "process_life/process_life.hpp"

namespace client_core::config {
namespace fs = std::filesystem;
using detail::FileSteps;
using detail::file_steps;
using detail::kTarget;

namespace {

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
        return contract_utils::os_error_text(ENOTDIR);
      }
      return contract_utils::os_error_text(err);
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

void close_save_lock_in_child(FileSteps& f) {
  if (const int fd = f.save_lock_fd.exchange(-1); fd >= 0) ::close(fd);
}

}  // namespace

FileSteps& detail::file_steps() {
  // process life: the configuration file's reads and saves
  static FileSteps* const f = [] {
    auto* made = new FileSteps;
    // process life: the configuration file's reads and saves
    process_life::renew_in_child(process_life::Row::config_file, made->mu);
    // process life: the configuration file's reads and saves
    process_life::attach(process_life::Row::config_file, *made,
                         process_life::CellSteps<FileSteps>{.in_child = &close_save_lock_in_child});
    return made;
  }();
  return *f;
}

namespace {

// Made as the program is loaded, so that no fork can come while it is half
// made, and no first read makes it under another lock.
[[maybe_unused]] FileSteps& g_file_steps_at_load = file_steps();

// How long a save waits for another process's, and how often it looks.
constexpr std::chrono::seconds kSaveLockWait{kSaveLockWaitSeconds};
constexpr std::chrono::milliseconds kSaveLockPoll{10};

// Serialises the saves of every process on one lock file beside config.toml.
// The wait for another process's save is bounded, and ends on Ctrl-C when
// the caller can raise what the signal handler raised.
class SaveLock {
 public:
  SaveLock(const fs::path& dir, SaveWait wait) : path_(dir / kLockFileName) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      failed_ = SaveFailure{contract_utils::os_error_text(errno), nullptr};
      return;
    }
    file_steps().save_lock_fd.store(fd_);
    const auto start = std::chrono::steady_clock::now();
    auto next_check = start;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        failed_ = SaveFailure{contract_utils::os_error_text(errno), nullptr};
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - start >= kSaveLockWait) {
        failed_ = SaveFailure{"another process held the lock file " + path_.string() + " for more than " +
                                  std::to_string(kSaveLockWaitSeconds) + " s",
                              nullptr,
                              "Another process is saving the configuration; its lock ends with that save, or with "
                              "the process. Try again once it has ended."};
        return;
      }
      if (wait == SaveWait::until_ctrl_c_too && now >= next_check) {
        if (PyErrBox e = runtime::check_signals_now()) {
          failed_ = SaveFailure{"interrupted while waiting for the lock file " + path_.string(), std::move(e)};
          return;
        }
        next_check = now + runtime::kSignalCheckInterval;
      }
      const timespec pause{0, std::chrono::nanoseconds(kSaveLockPoll).count()};
      ::nanosleep(&pause, nullptr);
    }
  }
  ~SaveLock() {
    if (fd_ < 0) return;
    // Given back before the close: a forked child's copy of the descriptor
    // would keep it taken.
    if (held_) ::flock(fd_, LOCK_UN);
    file_steps().save_lock_fd.store(-1);
    ::close(fd_);
  }
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;
  std::optional<SaveFailure>& failed() { return failed_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool held_ = false;
  std::optional<SaveFailure> failed_;
};

}  // namespace

tl::expected<void, SaveFailure> detail::save(const Config& c, SaveWait wait) {
  auto failed = [](std::string text) { return tl::unexpected(SaveFailure{std::move(text), nullptr}); };
  if (c.config_dir_unknown)
    return failed("Failed to create config directory: Unable to determine user's config directory");
  const fs::path& dir = c.config_dir;
  if (c.read_failure)
    return tl::unexpected(SaveFailure{"Failed to write config: config file " + (dir / kConfigFileName).string() +
                                          " could not be read (" + *c.read_failure + "), so it was left as it is",
                                      nullptr,
                                      "Make it a file this user can read, or move it away, and try again. Until "
                                      "the file can be read, the change is kept in this process's memory only; "
                                      "the first read that gets past the file replaces it with what the file "
                                      "holds."});
  if (auto err = make_dirs(dir)) return failed("Failed to create config directory: " + *err);
  const std::string text = render_config(c);

  SaveLock lock(dir, wait);
  if (auto& f = lock.failed()) {
    f->text = "Failed to write config: " + f->text;
    return tl::unexpected(std::move(*f));
  }

  const fs::path tmp = dir / kTempFileName;
  const fs::path target = dir / kConfigFileName;
  // A leftover temporary file is stale (its writer held the lock we hold now);
  // remove it so that ours is created new, never through a symlink.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return failed("Failed to write config: " + contract_utils::os_error_text(errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed("Failed to write config: " + contract_utils::os_error_text(errno));
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("Failed to write config: " + contract_utils::os_error_text(err));
  }
  if (::close(fd) != 0) return failed("Failed to write config: " + contract_utils::os_error_text(errno));

  log::debug(kTarget, "saving config file to disk", {{"save_path", target.string()}});
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return failed("Failed to move config into place: " + contract_utils::os_error_text(errno));
  // Make the rename durable; a failure here does not undo the save.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

tl::expected<void, std::string> save_config(const Config& c) {
  auto saved = detail::save(c, SaveWait::bounded);
  if (!saved) return tl::unexpected(std::move(saved.error().text));
  return {};
}

ClientError save_error(SaveFailure failure) {
  if (failure.interrupt) return ClientError::py_err(std::move(failure.interrupt));
  return ClientError::auth_load(std::move(failure.text), std::move(failure.hint));
}

}  // namespace client_core::config
