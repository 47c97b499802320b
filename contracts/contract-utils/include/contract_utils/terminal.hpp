#pragma once
// The one way the process writes to a terminal or a pipe: its warnings, its
// log lines, the command line's output and the import's notice.

#include <functional>
#include <string_view>

namespace contract_utils {

// Writes `text` whole to descriptor `fd` (STDOUT_FILENO or STDERR_FILENO)
// with write(2), as the interpreter's own writes go out: never through the C
// library's stream, whose lock the interpreter's last flush at exit waits
// for, so a write blocked on a pipe that nobody reads holds up no exit.
//
// The write may block for as long as the reader pleases, so it runs as a
// blocking step (process_life::blocking): without the interpreter lock and
// outside every lock a fork takes. It holds the console output's lock of its
// descriptor, which keeps what the process's threads write there whole and in
// order, and which a fork does not wait for.
//
// A descriptor that is not ready (EAGAIN: a non-blocking pipe read late) is
// waited for, and the rest written. A signal that interrupts the write or
// the wait (EINTR: a handler installed without SA_RESTART, as the
// interpreter's are) calls `run_handlers` where the caller gives one: it runs
// the interpreter's pending handlers and tells whether one raised, which ends
// the write with EINTR (the caller keeps the exception and raises it). The
// handlers run without the console output's lock, since they may write or
// wait for a lock that a writer holds; another thread's line may then come
// between two parts of a line longer than the pipe takes at once. Without
// `run_handlers` (a runtime thread, a warning or a log line, which have
// nowhere to raise), the rest is written, and the handlers run when the
// thread is back in the interpreter.
//
// Gives 0, EINTR as above, or the errno of a write that failed (EPIPE, EBADF,
// ENOSPC, ...); what went out before a failure stays out.
int write_to_terminal(int fd, std::string_view text, const std::function<bool()>& run_handlers = {});

}  // namespace contract_utils
