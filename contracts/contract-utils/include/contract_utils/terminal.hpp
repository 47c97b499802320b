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
// waited for, and the rest written. A line written on a thread that came
// from Python ends on Ctrl-C as the interpreter's own print does; only a
// thread with no Python to go back to (a runtime thread) writes on. So a
// signal that interrupts the write or the wait (EINTR: a handler installed
// without SA_RESTART, as the interpreter's are) runs the interpreter's
// pending handlers: through `run_handlers` where the caller gives one (it
// tells whether one raised; the caller keeps the exception and raises it),
// else, on a thread that came from Python, through
// process_life::run_pending_handlers (the Python module keeps the exception
// and raises it as the thread's call returns: a warning or a log line has
// nowhere to raise it). A handler that raised ends the write with EINTR; the
// rest of the line is lost, as print loses it. Such a writer also waits for
// the descriptor's lock in slices, running the handlers between them, so
// that Ctrl-C ends its wait behind another thread's write that a full pipe
// holds up. The handlers run without the console output's lock, since they
// may write or wait for a lock that a writer holds; another thread's line
// may then come between two parts of a line longer than the pipe takes at
// once. A thread with neither (a runtime thread) writes the rest, and the
// handlers run when the interpreter's main thread next checks for them.
//
// Gives 0, EINTR as above, or the errno of a write that failed (EPIPE, EBADF,
// ENOSPC, ...); what went out before a failure stays out.
int write_to_terminal(int fd, std::string_view text, const std::function<bool()>& run_handlers = {});

}  // namespace contract_utils
