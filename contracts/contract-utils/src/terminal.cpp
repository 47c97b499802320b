#include "contract_utils/terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "process_life/process_life.hpp"

namespace contract_utils {
namespace {

// One lock a descriptor: a standard output that nobody reads keeps no
// warning from standard error. The child makes both anew: a write in progress
// at the fork is a thread's the child does not have, and the order it kept is
// gone with it. The exit takes neither.
struct Console {
  process_life::TimedMutex out_mu, err_mu;
  process_life::TimedMutex& lock_of(int fd) { return fd == STDOUT_FILENO ? out_mu : err_mu; }
};
Console& console() {
  // process life: the console output
  return *OZ_AT_LOAD([] {
    auto* c = new Console;
    // process life: the console output
    process_life::renew_in_child(process_life::Row::console_output, c->out_mu);
    // process life: the console output
    process_life::renew_in_child(process_life::Row::console_output, c->err_mu);
    return c;
  }());
}

// Writes what is left after `done`, waiting for the descriptor when it is not
// ready. A signal goes on with the rest, or ends it with EINTR when
// `stop_on_signal`.
int write_rest(int fd, std::string_view text, std::size_t& done, bool stop_on_signal) {
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A descriptor that takes nothing without saying why would be asked for ever.
    int e = n == 0 ? EIO : errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // An error or a hang-up shows as ready: the write that follows names it.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0) continue;
      e = errno;
    }
    if (e != EINTR) return e;
    if (stop_on_signal) return EINTR;
  }
  return 0;
}

// How long a wait for the descriptor's lock goes between two runs of the
// handlers: the blocking bridge's interval.
constexpr std::chrono::milliseconds kHandlerSlice{100};

// The lines of this thread that wait for its locks, and how deep it is in
// writes of its own (a handler's line waits for the line it interrupted).
struct Waiting {
  int fd;
  std::string text;
};
// process life: none, a thread's own lines; a child's one thread keeps those of the forking thread
thread_local std::vector<Waiting> t_waiting;
// process life: none, a thread's own count
thread_local constinit int t_writing = 0;

int write_now(int fd, std::string_view text) {
  // The interpreter's handlers on a thread that came from Python; a thread
  // without writes on.
  const bool handlers = process_life::returns_to_python();
  std::size_t done = 0;
  return process_life::blocking("a write to a terminal or a pipe", [&] {
    ++t_writing;
    struct Leave {
      ~Leave() { --t_writing; }
    } leave;
    process_life::TimedMutex& mu = console().lock_of(fd);
    if (!handlers) {
      std::lock_guard lock(mu);
      return write_rest(fd, text, done, false);
    }
    for (;;) {
      while (!mu.try_lock_for(kHandlerSlice))
        if (process_life::run_pending_handlers()) return EINTR;
      int e = 0;
      {
        std::unique_lock lock(mu, std::adopt_lock);
        e = write_rest(fd, text, done, true);
      }
      if (e != EINTR) return e;
      if (process_life::run_pending_handlers()) return EINTR;
    }
  });
}

// The lines that waited, once the thread's blocking step has ended with no
// lock held; each may run handlers, and what they write waits for it.
void write_waiting() {
  if (t_writing > 0 || t_waiting.empty()) return;
  for (Waiting& line : std::exchange(t_waiting, {})) (void)write_to_terminal(line.fd, line.text);
}

[[maybe_unused]] const bool g_after_locks_at_load = [] {
  process_life::set_after_locks_hook(&write_waiting);
  return true;
}();

}  // namespace

int write_to_terminal(int fd, std::string_view text) {
  // A call that a handler's exception ends writes no more.
  if (process_life::returns_to_python() && process_life::call_has_raised()) return EINTR;
  if (process_life::holds_a_lock() || t_writing > 0) {
    t_waiting.push_back(Waiting{fd, std::string(text)});
    return 0;
  }
  return write_now(fd, text);
}

}  // namespace contract_utils
