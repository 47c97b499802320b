#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "client_core/config.hpp"
#include "client_core/log.hpp"
#include "config_internal.hpp"
#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"
#include "process_life/process_life.hpp"

namespace client_core::config {
namespace fs = std::filesystem;
using detail::FileSteps;
using detail::file_steps;
using detail::kTarget;

namespace {

// What helps a save that failed with `err` on `path`, in the configuration
// folder `dir`: signing in again never does.
std::string what_helps(int err, const fs::path& path, const fs::path& config_dir) {
  const std::string dir = config_dir.empty() ? std::string("the working directory") : config_dir.string();
  std::string hint;
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      hint = "This user may not write there: make " + dir +
             " a folder this user can write, or set OSTREL_ZURUD_CONFIG_DIR to one, and try again.";
      break;
    case ENOSPC:
    case EDQUOT:
      hint = "The file system that holds " + dir + " is full: free some space there, and try again.";
      break;
    case EEXIST:
    case EISDIR:
    case ENOTDIR:
      hint = "Something is in the way at " + path.string() + ": move it away, and try again.";
      break;
    default:
      hint = "Try again once that is mended.";
      break;
  }
  return hint + " The change is kept in this process's memory only, until the file is read again.";
}

// A step of a save that failed on `path`: the step, the path and why.
tl::unexpected<SaveFailure> failed_on(std::string_view step, const fs::path& path, int err, const fs::path& dir) {
  return tl::unexpected(SaveFailure{std::string(step) + ": " + path.string() + ": " + contract_utils::os_error_text(err),
                                    nullptr, what_helps(err, path, dir)});
}

constexpr std::string_view kWriteStep = "Failed to write config";

// Creates the directory and its missing parents with mode 0700.
tl::expected<void, SaveFailure> make_dirs(const fs::path& dir) {
  if (dir.empty()) return {};  // the working directory
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0) {
      int err = errno;
      if (err == EEXIST) {
        struct stat st;
        if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        err = ENOTDIR;
      }
      return failed_on("Failed to create config directory", partial, err, dir);
    }
  }
  return {};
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
  return *OZ_AT_LOAD([] {
    auto* made = new FileSteps;
    // process life: the configuration file's reads and saves
    process_life::renew_in_child(process_life::Row::config_file, made->mu);
    // process life: the configuration file's reads and saves
    process_life::attach(process_life::Row::config_file, *made,
                         process_life::CellSteps<FileSteps>{.in_child = &close_save_lock_in_child});
    return made;
  }());
}

namespace {

// How long a save waits for another process's, and how often it looks.
constexpr std::chrono::seconds kSaveLockWait{kSaveLockWaitSeconds};
constexpr std::chrono::milliseconds kSaveLockPoll{10};

// Serialises the saves of every process on one lock file beside config.toml.
// The wait for another process's save is bounded (kSaveLockWait from the
// turn's start), and gives way at the turn's end: under the configuration
// file's lock no signal handler may run (it may save, and wait for that lock
// for ever), so a wait that Ctrl-C ends gives the lock back in slices and
// checks for signals between them.
class SaveLock {
 public:
  SaveLock(const fs::path& dir, detail::LockTurn turn) : path_(dir / kLockFileName) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      failed_ = failed_on(kWriteStep, path_, errno, dir).value();
      return;
    }
    file_steps().save_lock_fd.store(fd_);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        failed_ = failed_on(kWriteStep, path_, errno, dir).value();
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - turn.start >= kSaveLockWait) {
        failed_ = SaveFailure{"Failed to write config: another process held the lock file " + path_.string() +
                                  " for more than " +
                                  std::to_string(kSaveLockWaitSeconds) + " s",
                              nullptr,
                              "Another process is saving the configuration; its lock ends with that save, or with "
                              "the process. Try again once it has ended."};
        return;
      }
      if (now >= turn.give_way_at) return;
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
  bool held() const { return held_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool held_ = false;
  std::optional<SaveFailure> failed_;
};

// The failures of a save that cannot get to the file: no folder is known,
// or the file could not be read.
SaveFailure no_folder() {
  return SaveFailure{"Failed to create config directory: Unable to determine user's config directory", nullptr,
                     "Set HOME, or OSTREL_ZURUD_CONFIG_DIR to the folder to keep the configuration in, and try "
                     "again. The change is kept in this process's memory only."};
}

SaveFailure left_as_it_is(const fs::path& dir, const std::string& why) {
  return SaveFailure{"Failed to write config: config file " + (dir / kConfigFileName).string() +
                         " could not be read (" + why + "), so it was left as it is",
                     nullptr,
                     "Make it a file this user can read, or move it away, and try again. Until the file can be "
                     "read, the change is kept in this process's memory only; the first read that gets past the "
                     "file replaces it with what the file holds."};
}

// The links a save follows to the file it writes: as many as the system
// follows in one path, so that a save reaches whatever file a read reaches,
// and a loop is an error, never a hang.
constexpr int kMaxLinks = 40;

// Where a save of config.toml in `dir` writes: the file itself, or, where it
// is a symbolic link (a dotfiles folder keeping it), the file its links end
// at, as git's lock file does, so that the link stays a link and its target
// sees every save. A link's text is taken from the link's own folder; the
// file of a dangling link is made. The lock file stays beside the link, in
// `dir`, where every process of this folder takes it.
struct SaveTarget {
  fs::path file;
  fs::path folder;  // for the temporary file, the rename's fsync and the hints
};

tl::expected<SaveTarget, SaveFailure> save_target(const fs::path& dir) {
  const fs::path named = dir / kConfigFileName;
  fs::path at = named;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) return failed_on(kWriteStep, named, ELOOP, dir);
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINVAL) break;  // no longer a link
      return failed_on(kWriteStep, at, errno, at.parent_path());
    }
    if (static_cast<std::size_t>(n) == text.size()) return failed_on(kWriteStep, at, ENAMETOOLONG, at.parent_path());
    text.resize(static_cast<std::size_t>(n));
    const fs::path next(text);
    // Not made lexically normal: ".." in a link's text is the kernel's to
    // resolve, from the folder that really holds the link.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  if (at == named) return SaveTarget{named, dir};
  return SaveTarget{at, at.parent_path()};
}

// Writes config.toml in `dir` through a temporary file created 0600,
// fsync'ed and renamed into place (onto the file its links end at, beside
// it); under the lock file.
tl::expected<void, SaveFailure> write_locked(const fs::path& dir, const Config& c) {
  const std::string text = render_config(c);
  auto found = save_target(dir);
  if (!found) return tl::unexpected(std::move(found.error()));
  const fs::path& target = found->file;
  const fs::path& folder = found->folder;
  const fs::path tmp = folder / ("." + target.filename().string() + ".tmp");
  // A leftover temporary file is stale (its writer held the lock we hold now);
  // remove it so that ours is created new, never through a symlink.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed_on(kWriteStep, tmp, errno, folder);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed_on(kWriteStep, tmp, errno, folder);
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failed_on(kWriteStep, tmp, err, folder);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failed_on(kWriteStep, tmp, err, folder);
  }

  log::debug(kTarget, "saving config file to disk", {{"save_path", target.string()}});
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failed_on("Failed to move config into place", target, err, folder);
  }
  // Make the rename durable; a failure here does not undo the save.
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

std::optional<tl::expected<void, SaveFailure>> detail::save_change(const std::optional<fs::path>& dir,
                                                                   Unreadable then,
                                                                   Config (*change)(Config* read, void*),
                                                                   void* context, LockTurn turn) {
  // Whatever stops the save before the file is read, the change is made on
  // the record as it is.
  auto unread = [&](SaveFailure failure) {
    (void)change(nullptr, context);
    return tl::unexpected(std::move(failure));
  };
  if (!dir) return unread(no_folder());
  if (auto made = make_dirs(*dir); !made) return unread(std::move(made.error()));
  SaveLock lock(*dir, turn);
  if (auto& f = lock.failed()) return unread(std::move(*f));
  if (!lock.held()) return std::nullopt;
  Config read = detail::read_config_file(*dir, then);
  std::optional<std::string> why = read.read_failure;
  const Config saving = change(&read, context);
  if (why) return tl::unexpected(left_as_it_is(*dir, *why));
  return write_locked(*dir, saving);
}

SaveFailure detail::interrupted_waiting(const fs::path& dir, PyErrBox interrupt) {
  return SaveFailure{"Failed to write config: interrupted while waiting for the lock file " +
                         (dir / kLockFileName).string(),
                     std::move(interrupt)};
}

tl::expected<void, std::string> save_config(const Config& c) {
  auto saved = [&]() -> tl::expected<void, SaveFailure> {
    if (c.config_dir_unknown) return tl::unexpected(no_folder());
    if (c.read_failure) return tl::unexpected(left_as_it_is(c.config_dir, *c.read_failure));
    OZ_TRY(make_dirs(c.config_dir));
    SaveLock lock(c.config_dir, detail::LockTurn{});
    if (auto& f = lock.failed()) return tl::unexpected(std::move(*f));
    return write_locked(c.config_dir, c);
  }();
  if (!saved) return tl::unexpected(std::move(saved.error().text));
  return {};
}

ClientError save_error(SaveFailure failure) {
  if (failure.interrupt) return ClientError::py_err(std::move(failure.interrupt));
  return ClientError::auth_load(std::move(failure.text), std::move(failure.hint));
}

}  // namespace client_core::config
