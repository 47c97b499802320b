#pragma once
// Shared by the parts of the configuration only: the file's format and reads
// (config_file.cpp), its save with the lock file (config_save.cpp) and the
// process-wide record (config.cpp).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "client_core/config.hpp"
#include "process_life/process_life.hpp"

namespace client_core::config::detail {

inline constexpr std::string_view kTarget = "client_core::config";

// The saves of this process, in order, and their lock file's descriptor.
// The lock is held across a read or a save of the file, steps that may block
// (a large file, a full pipe to log to, another process's save), so a fork
// does not take it: the child makes it anew, and closes the descriptor of a
// save in progress, which its copy would otherwise keep locked once the
// parent's save has ended.
struct FileSteps {
  process_life::Mutex mu;
  std::atomic<int> save_lock_fd{-1};
};

FileSteps& file_steps();

// What a read that cannot get past the file leaves in the record, as its
// warning says: the defaults, where no read has shown the file yet, or what
// an earlier read showed, which stays (a read that fails shows nothing).
enum class Unreadable { starts_from_defaults, keeps_the_record };
Config read_config_file(const std::filesystem::path& dir, Unreadable then);

// A save's turn at the lock file: the wait for another process's save is
// bounded from `start`, and gives way at `give_way_at`, so that the caller
// can check for Ctrl-C with no lock held and take another turn.
struct LockTurn {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point give_way_at = std::chrono::steady_clock::time_point::max();
};

// A save of a change, made on the file as it is: under the lock file,
// config.toml in `dir` is read (a read that cannot get past the file leaves
// what `then` says), `change` is given what the read gave and returns the
// record to write. A save that stops before the read (no folder known, none
// made, the lock file's failure) gives `change` none, so that the change is
// in the process's record whatever happens; a read that did not get past the
// file fails the save, and the file is left as it is. No outcome yet (and no
// change made) when the turn gave way before the lock file was taken. No
// legacy token file is migrated here: that would take the lock file a
// second time.
std::optional<tl::expected<void, SaveFailure>> save_change(const std::optional<std::filesystem::path>& dir,
                                                           Unreadable then,
                                                           Config (*change)(Config* read, void* context),
                                                           void* context, LockTurn turn);
// The failure of a save whose wait for the lock file in `dir` a signal
// handler ended.
SaveFailure interrupted_waiting(const std::filesystem::path& dir, PyErrBox interrupt);

}  // namespace client_core::config::detail
