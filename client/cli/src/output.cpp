/*
 * Provides two outputs with the same out and err calls: one writes to the process's standard
 * streams, the other collects text in memory. Both report a failed write as a ClientError carrying
 * the system's error text, so callers handle them alike. The in-memory one guards its buffers and
 * failure settings with one mutex and can be told to fail, which lets tests exercise broken pipes.
 */
#include "client_cli/output.hpp"

#include <unistd.h>

#include <cerrno>

#include "contract_utils/text.hpp"
#include "contract_utils/terminal.hpp"
#include "process_life/at_load.hpp"

namespace client_cli {
namespace {

Result<Unit> write_all(int fd, std::string_view text) {
  // A zero result means success, and any other value is an error number to be turned into text.
  if (const int e = contract_utils::write_to_terminal(fd, text))
    return tl::unexpected(ClientError::other(contract_utils::os_error_text(e)));
  return Unit{};
}

Result<Unit> broken_pipe() { return tl::unexpected(ClientError::other(contract_utils::os_error_text(EPIPE))); }

}  // namespace

StdOutput& StdOutput::process() {
  // process life: none, it holds nothing: its writes are the terminal's (the console output's row)
  return *OZ_AT_LOAD(new StdOutput);
}

Result<Unit> StdOutput::out(std::string_view text) { return write_all(STDOUT_FILENO, text); }

Result<Unit> StdOutput::err(std::string_view text) { return write_all(STDERR_FILENO, text); }

Result<Unit> CaptureOutput::out(std::string_view text) {
  std::lock_guard lock(mu_);
  // The limit counts calls, not bytes: after break_stdout(2) two writes succeed and the third
  // fails. While it is unset, writes are unlimited.
  if (out_left_) {
    if (*out_left_ == 0) return broken_pipe();
    --*out_left_;
  }
  out_ += text;
  return Unit{};
}

Result<Unit> CaptureOutput::err(std::string_view text) {
  std::lock_guard lock(mu_);
  if (err_broken_) return broken_pipe();
  err_ += text;
  return Unit{};
}

std::string CaptureOutput::stdout_text() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string CaptureOutput::stderr_text() const {
  std::lock_guard lock(mu_);
  return err_;
}

void CaptureOutput::break_stdout(std::size_t after) {
  std::lock_guard lock(mu_);
  out_left_ = after;
}

void CaptureOutput::break_stderr() {
  std::lock_guard lock(mu_);
  err_broken_ = true;
}

}  // namespace client_cli
