#pragma once
// The one way the process writes to a terminal or a pipe: its warnings, its
// log lines, the command line's output and the import's notice.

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
// A line that arises while the calling thread holds a lock of the process's
// (a save's log lines under the configuration file's lock, the first read's
// warning), or while it is inside a write of its own (a signal handler's
// line), waits: it goes out, in order, once the thread's blocking step ends
// with no lock held (process_life::set_after_locks_hook). So no lock is held
// while a line blocks on a full pipe, and the handlers the write runs may
// call back into the module. Such a line is taken as written (0).
//
// A descriptor that is not ready (EAGAIN: a non-blocking pipe read late) is
// waited for, and the rest written. A line written on a thread that came
// from Python ends on Ctrl-C as the interpreter's own print does; only a
// thread with no Python to go back to (a runtime thread) writes on. So a
// signal that interrupts the write or the wait (EINTR: a handler installed
// without SA_RESTART, as the interpreter's are) runs, on a thread that came
// from Python, the interpreter's pending handlers
// (process_life::run_pending_handlers; the Python module keeps what one
// raised and raises it as the thread's call returns). A handler that raised
// ends the write with EINTR; the rest of the line is lost, as print loses
// it, and so is every later line of the same call (process_life::
// call_has_raised). Such a writer also waits for the descriptor's lock in
// slices, running the handlers between them, so that Ctrl-C ends its wait
// behind another thread's write that a full pipe holds up. The handlers run
// without the console output's lock, since they may write or wait for a lock
// that a writer holds; another thread's line may then come between two parts
// of a line longer than the pipe takes at once. A thread with no Python (a
// runtime thread) writes the rest, and the handlers run when the
// interpreter's main thread next checks for them.
//
// Gives 0, EINTR as above, or the errno of a write that failed (EPIPE, EBADF,
// ENOSPC, ...); what went out before a failure stays out.
int write_to_terminal(int fd, std::string_view text);

}  // namespace contract_utils
