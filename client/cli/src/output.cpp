#include "client_cli/output.hpp"

#include <cerrno>
#include <cstdio>

#include "contract_utils/text.hpp"
#include "process_life/process_life.hpp"

namespace client_cli {
namespace {

Result<Unit> write_all(std::FILE* f, std::string_view text) {
  errno = 0;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
  if (ok) return Unit{};
  const int e = errno ? errno : EIO;
  std::clearerr(f);
  return tl::unexpected(ClientError::other(contract_utils::os_error_text(e)));
}

Result<Unit> broken_pipe() { return tl::unexpected(ClientError::other(contract_utils::os_error_text(EPIPE))); }

}  // namespace

StdOutput& StdOutput::process() {
  // process life: the console output
  // A fork does not wait for a write in progress (a full pipe may hold it
  // for ever); the child's copy of the lock is made anew, and what it keeps
  // in order, the writes of threads the child does not have, is gone there.
  static StdOutput* const made = [] {
    auto* out = new StdOutput;
    process_life::renew_in_child(process_life::Row::console_output, out->mu_);
    return out;
  }();
  return *made;
}

Result<Unit> StdOutput::out(std::string_view text) {
  std::lock_guard lock(mu_);
  return write_all(stdout, text);
}

Result<Unit> StdOutput::err(std::string_view text) {
  std::lock_guard lock(mu_);
  return write_all(stderr, text);
}

Result<Unit> CaptureOutput::out(std::string_view text) {
  std::lock_guard lock(mu_);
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
