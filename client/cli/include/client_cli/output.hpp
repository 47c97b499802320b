#pragma once
// Where the command line writes: standard output for results, messages and
// debug log lines, standard error for warnings and parser errors. Each write
// goes out whole and at once, so lines of commands and of the log never
// interleave mid-line; a failed write (a closed pipe) is an error.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client_core/error.hpp"

namespace client_cli {

using client_core::ClientError;
using client_core::Result;
using client_core::Unit;

class Output {
 public:
  virtual ~Output() = default;
  virtual Result<Unit> out(std::string_view text) = 0;
  virtual Result<Unit> err(std::string_view text) = 0;
};

// The process's descriptors 1 and 2 (shared with the sign-in's
// instructions), each write through the process's one write to a terminal
// (contract_utils::write_to_terminal).
class StdOutput final : public Output {
 public:
  // The process's one: made on first use and never destroyed, since a log
  // output installed by --verbose writes through it after its run has ended.
  // A signal that interrupts one of its writes ends it only on a thread that
  // came from Python and when a handler raises: the write then fails, and
  // the thread's call raises the exception as it returns (cli_main, whose
  // parse writes help, version and usage errors on the caller's thread, ends
  // with status 130 on a KeyboardInterrupt, as on Ctrl-C anywhere else).
  static StdOutput& process();
  Result<Unit> out(std::string_view text) override;
  Result<Unit> err(std::string_view text) override;

 private:
  StdOutput() = default;
};

// Keeps what was written; for tests.
class CaptureOutput final : public Output {
 public:
  Result<Unit> out(std::string_view text) override;
  Result<Unit> err(std::string_view text) override;
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Every write to standard output after the next `after` fails, as a pipe
  // whose reader has gone would.
  void break_stdout(std::size_t after = 0);
  // Every later write to standard error fails alike.
  void break_stderr();

 private:
  mutable std::mutex mu_;
  std::string out_, err_;
  std::optional<std::size_t> out_left_;  // writes to standard output that still succeed
  bool err_broken_ = false;
};

}  // namespace client_cli
