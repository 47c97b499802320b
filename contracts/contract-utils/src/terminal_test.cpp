#include "contract_utils/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oz_test/in_child.hpp"
#include "process_life/process_life.hpp"

namespace {

using contract_utils::write_to_terminal;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);
constexpr int kPage = 4096;

// What a case run in a forked child reported, and whether the child ended
// within the bound (it is killed otherwise, and the test fails saying so).
struct ChildEnd {
  std::string report;
  bool ended = false;
};

// Runs `body` in a forked child (oz_test::in_child): each case may hang on
// the old shape of the write (a full pipe, a stream's lock at exit). Its
// report is what it wrote to `report_fd`, the child's standard output as it
// began, or to its standard error (its returned text is added).
ChildEnd in_child(const std::function<std::string(int report_fd)>& body) {
  const oz_test::ChildEnd end = oz_test::in_child([&] {
    const int report_fd = ::dup(STDOUT_FILENO);
    const std::string r = body(report_fd);
    for (std::size_t done = 0; done < r.size();) {
      const ssize_t n = ::write(report_fd, r.data() + done, r.size() - done);
      if (n <= 0) return 1;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  });
  return {end.output, !end.hung()};
}

// A pipe of one page whose write end is descriptor `fd` of the child; gives
// the read end.
int pipe_as(int fd, bool nonblocking) {
  int p[2];
  if (::pipe(p) != 0 || ::fcntl(p[1], F_SETPIPE_SZ, kPage) < 0) std::abort();
  if (nonblocking) ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  ::dup2(p[1], fd);
  ::close(p[1]);
  return p[0];
}

// The same, filled, so that the next write to it blocks (or, when
// `nonblocking`, is refused).
int full_pipe_as(int fd, bool nonblocking = false) {
  const int read_end = pipe_as(fd, true);
  const std::string page(kPage, 'x');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  if (!nonblocking) ::fcntl(fd, F_SETFL, 0);
  return read_end;
}

int queued(int read_end) {
  int n = 0;
  ::ioctl(read_end, FIONREAD, &n);
  return n;
}

// Whether thread `tid` of this process is blocked in the system call `nr`
// (its first argument `fd`), as /proc shows it: the handshake with a write.
bool blocked_in(pid_t tid, long nr, int fd) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call, first;
  if (!(f >> call >> first) || call == "running") return false;
  return std::stol(call) == nr && std::stol(first, nullptr, 16) == fd;
}

template <class F>
bool wait_until(F&& seen) {
  const auto deadline = Clock::now() + kBound;
  while (!seen()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Everything left in the pipe, until every write end is closed.
std::string drain(int read_end) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(read_end, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) return got;
  }
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// SIGUSR1 handled as the interpreter's handlers are installed: without
// SA_RESTART, so that a blocked write returns EINTR.
void handle_sigusr1() {
  struct sigaction a {};
  a.sa_handler = &count_signal;
  sigemptyset(&a.sa_mask);
  ::sigaction(SIGUSR1, &a, nullptr);
}

// --- a signal during a blocked write -------------------------------------

// The Python module's side of process_life::HandlerHooks, as a case sets it:
// which threads came from Python, whether their pending handlers raise, and
// what a handler writes.
thread_local bool t_from_python = false;
thread_local bool t_raised = false;
std::atomic<int> g_python_handler_runs{0};
std::atomic<bool> g_python_handler_raises{false};
std::atomic<const char*> g_python_handler_writes{nullptr};

void set_python_hooks() {
  process_life::set_handler_hooks({
      .returns_to_python = [] { return t_from_python; },
      .run_pending_handlers =
          [] {
            if (t_raised) return true;
            g_python_handler_runs.fetch_add(1);
            if (const char* line = g_python_handler_writes.load()) (void)write_to_terminal(STDOUT_FILENO, line);
            t_raised = g_python_handler_raises.load();
            return t_raised;
          },
      .call_has_raised = [] { return t_raised; },
  });
}

// Who runs the handlers when a signal interrupts the write.
enum class Handlers {
  none,           // nobody: no hooks are set (a program without the Python module)
  python_thread,  // the hooks, on a thread that came from Python
  runtime_thread  // nobody: the hooks are set, but the thread has no Python to go back to
};

struct SignalCase {
  const char* name;
  Handlers handlers;
  bool handler_raises;         // the handlers tell that one raised
  const char* handler_writes;  // a line the handler writes, or none
  int result;
  const char* arrives;  // what the reader finds after the page that filled the pipe
};

const SignalCase kSignalCases[] = {
    {"a caller without handlers writes the rest", Handlers::none, false, nullptr, 0, "one line\n"},
    {"a Python thread's handlers raise nothing, then the rest", Handlers::python_thread, false, nullptr, 0,
     "one line\n"},
    {"a Python thread's handler that raises ends the write", Handlers::python_thread, true, nullptr, EINTR, ""},
    {"a handler's line waits for the line it interrupted", Handlers::python_thread, false, "the handler's\n", 0,
     "one line\nthe handler's\n"},
    {"a handler that raises after its line: the line goes, the interrupted one ends", Handlers::python_thread, true,
     "the handler's\n", EINTR, ""},
    {"a runtime thread writes the rest", Handlers::runtime_thread, true, nullptr, 0, "one line\n"},
};

TEST(WriteToTerminal, ASignalDuringABlockedWrite) {
  for (const SignalCase& c : kSignalCases) {
    const ChildEnd end = in_child([&](int) -> std::string {
      handle_sigusr1();
      if (c.handlers == Handlers::python_thread || c.handlers == Handlers::runtime_thread) set_python_hooks();
      g_python_handler_raises.store(c.handler_raises);
      g_python_handler_writes.store(c.handler_writes);
      const int read_end = full_pipe_as(STDOUT_FILENO);
      std::atomic<pid_t> tid{0};
      int result = -1;
      std::thread writer([&] {
        t_from_python = c.handlers == Handlers::python_thread;
        tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        result = write_to_terminal(STDOUT_FILENO, "one line\n");
      });
      // A thread left running when the case cannot go on would end the
      // child before it reports.
      auto failed = [&](const char* why) {
        if (writer.joinable()) writer.detach();
        return std::string(why);
      };
      if (!wait_until([&] { return tid.load() != 0 && blocked_in(tid.load(), SYS_write, STDOUT_FILENO); }))
        return failed("the write never blocked");
      ::pthread_kill(writer.native_handle(), SIGUSR1);
      // The handler runs as the interrupted write returns: only then is
      // the pipe read.
      if (!wait_until([&] { return g_signals.load() == 1; })) return failed("the signal never came");
      const bool run = c.handlers == Handlers::python_thread;
      const bool ends = run && c.handler_raises;
      if (ends) {
        writer.join();
      } else if (run && !wait_until([&] { return g_python_handler_runs.load() == 1; })) {
        return failed("the handlers never ran");
      }
      std::string page(kPage, '\0');
      if (::read(read_end, page.data(), page.size()) != kPage) return failed("the filling page was not there");
      if (!ends) writer.join();
      ::close(STDOUT_FILENO);
      std::ostringstream out;
      out << "result " << result << ", handlers ran " << g_python_handler_runs.load() << ", then ["
          << drain(read_end) << "]";
      return out.str();
    });
    ASSERT_TRUE(end.ended) << c.name;
    const bool run = c.handlers == Handlers::python_thread;
    std::ostringstream want;
    want << "result " << c.result << ", handlers ran " << (run ? 1 : 0) << ", then [" << c.arrives << "]";
    EXPECT_EQ(end.report, want.str()) << c.name;
  }
}

// A writer on a Python thread that waits for its descriptor's lock while
// another thread's line holds it, blocked on a full pipe: the wait ends once
// a handler raises, and the blocked line goes out whole once the pipe is
// read. The handlers raise only once they have run in the wait.
TEST(WriteToTerminal, CtrlCEndsAWaitBehindABlockedLine) {
  const ChildEnd end = in_child([&](int) -> std::string {
    set_python_hooks();
    const int read_end = full_pipe_as(STDOUT_FILENO);
    std::atomic<pid_t> tid{0};
    std::thread blocked([&] {
      tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      (void)write_to_terminal(STDOUT_FILENO, "the blocked line\n");
    });
    if (!wait_until([&] { return tid.load() != 0 && blocked_in(tid.load(), SYS_write, STDOUT_FILENO); })) {
      blocked.detach();
      return "the first line never blocked";
    }
    int result = -1;
    g_python_handler_raises.store(false);
    std::thread waiting([&] {
      t_from_python = true;
      result = write_to_terminal(STDOUT_FILENO, "the waiting line\n");
    });
    if (!wait_until([] { return g_python_handler_runs.load() > 0; })) {
      blocked.detach();
      waiting.detach();
      return "the waiting line never ran the handlers";
    }
    g_python_handler_raises.store(true);
    waiting.join();
    std::string page(kPage, '\0');
    if (::read(read_end, page.data(), page.size()) != kPage) {
      blocked.detach();
      return "the filling page was not there";
    }
    blocked.join();
    ::close(STDOUT_FILENO);
    return "result " + std::to_string(result) + ", then [" + drain(read_end) + "]";
  });
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.report, "result " + std::to_string(EINTR) + ", then [the blocked line\n]");
}

// --- lines that arise under a lock -------------------------------------------

// A line written while the thread holds a lock of the process's goes out
// once the thread's blocking step ends with none held, in order, and after
// what went out before; the lock is not held while the line is blocked, so
// another thread takes it meanwhile; and a call that a handler's exception
// ends writes no later line.
TEST(WriteToTerminal, LinesUnderALockWaitUntilItIsGivenBack) {
  const ChildEnd end = in_child([&](int) -> std::string {
    process_life::Mutex mu;
    const int read_end = pipe_as(STDOUT_FILENO, false);
    std::ostringstream out;
    (void)write_to_terminal(STDOUT_FILENO, "before\n");
    process_life::blocking("a step under a lock", [&] {
      std::lock_guard lock(mu);
      (void)write_to_terminal(STDOUT_FILENO, "one\n");
      process_life::blocking("a nested step", [&] { (void)write_to_terminal(STDOUT_FILENO, "two\n"); });
      out << "inside: " << queued(read_end) << " bytes; ";
    });
    (void)write_to_terminal(STDOUT_FILENO, "after\n");
    std::string got(static_cast<std::size_t>(queued(read_end)), '\0');
    if (::read(read_end, got.data(), got.size()) != static_cast<ssize_t>(got.size())) return std::string("no read");
    out << "then [" << got << "]; ";

    // The same on a full pipe: the step ends, the line blocks, the lock is free.
    const int full_end = full_pipe_as(STDOUT_FILENO);
    std::atomic<bool> step_ended{false};
    std::atomic<pid_t> tid{0};
    std::thread writer([&] {
      tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      process_life::blocking("a step under a lock", [&] {
        std::lock_guard lock(mu);
        (void)write_to_terminal(STDOUT_FILENO, "blocked\n");
        step_ended.store(true);
      });
    });
    if (!wait_until([&] { return tid.load() != 0 && blocked_in(tid.load(), SYS_write, STDOUT_FILENO); })) {
      writer.detach();
      return out.str() + "the line never blocked";
    }
    const bool free_meanwhile = mu.try_lock();
    if (free_meanwhile) mu.unlock();
    out << "step ended " << step_ended.load() << ", lock free " << free_meanwhile << "; ";
    std::string page(kPage, '\0');
    if (::read(full_end, page.data(), page.size()) != kPage) {
      writer.detach();
      return out.str() + "the filling page was not there";
    }
    writer.join();

    // A call that has raised.
    set_python_hooks();
    t_from_python = true;
    t_raised = true;
    out << "after a raise: " << write_to_terminal(STDOUT_FILENO, "dropped\n");
    ::close(STDOUT_FILENO);
    out << ", then [" << drain(full_end) << "]";
    return out.str();
  });
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.report, "inside: 7 bytes; then [before\none\ntwo\nafter\n]; step ended 1, lock free 1; after a raise: " +
                            std::to_string(EINTR) + ", then [blocked\n]");
}

// --- many writers ---------------------------------------------------------

constexpr int kWriters = 16;
constexpr int kLinesEach = 100;
constexpr std::size_t kShortLine = 40;

// Unique lines of both kinds: short ones, which a pipe takes at once or not
// at all, and long ones, which it takes in parts.
std::string line_of(int writer, int n) {
  char head[32];
  std::snprintf(head, sizeof head, "w%02d l%03d ", writer, n);
  const std::size_t size = n % 7 == 0 ? 3 * kPage / 2 : kShortLine;
  std::string line(head);
  line.resize(size - 1, static_cast<char>('a' + writer));
  return line + "\n";
}

// Sixteen threads write their lines to a pipe that is read once it takes no
// more: each line arrives once and whole, whether the writers wait in the
// write (a blocking pipe) or for the descriptor (a non-blocking one).
TEST(WriteToTerminal, SixteenWritersLoseCutAndDoubleNoLine) {
  for (const bool nonblocking : {true, false}) {
    const ChildEnd end = in_child([&](int) -> std::string {
      const int read_end = pipe_as(STDOUT_FILENO, nonblocking);
      std::atomic<int> failed{0};
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &failed] {
          for (int n = 0; n < kLinesEach; ++n)
            if (write_to_terminal(STDOUT_FILENO, line_of(w, n)) != 0) failed.fetch_add(1);
        });
      }
      // Read late: not before the pipe has no room for another short line.
      const bool filled = wait_until([&] { return queued(read_end) > kPage - static_cast<int>(kShortLine); });
      std::string got;
      std::thread reader([&] { got = drain(read_end); });
      for (std::thread& t : writers) t.join();
      ::close(STDOUT_FILENO);
      reader.join();
      std::map<std::string, int> seen;
      std::istringstream lines(got);
      for (std::string l; std::getline(lines, l);) ++seen[l + "\n"];
      int missing = 0, doubled = 0;
      for (int w = 0; w < kWriters; ++w) {
        for (int n = 0; n < kLinesEach; ++n) {
          auto it = seen.find(line_of(w, n));
          if (it == seen.end()) {
            ++missing;
            continue;
          }
          doubled += it->second - 1;
          seen.erase(it);
        }
      }
      std::ostringstream out;
      out << "filled " << filled << ", failed " << failed.load() << ", missing " << missing << ", doubled "
          << doubled << ", cut or stray " << seen.size();
      return out.str();
    });
    ASSERT_TRUE(end.ended) << (nonblocking ? "non-blocking" : "blocking");
    EXPECT_EQ(end.report, "filled 1, failed 0, missing 0, doubled 0, cut or stray 0")
        << (nonblocking ? "non-blocking" : "blocking");
  }
}

// --- failures and the exit -------------------------------------------------

struct FailureCase {
  const char* name;
  std::function<void()> make_stdout;  // what descriptor 1 is
  int error;
};

const FailureCase kFailureCases[] = {
    {"a pipe whose reader has gone",
     [] {
       ::signal(SIGPIPE, SIG_IGN);  // as the interpreter has it
       int p[2];
       if (::pipe(p) != 0) std::abort();
       ::close(p[0]);
       ::dup2(p[1], STDOUT_FILENO);
     },
     EPIPE},
    {"a full device", [] { ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO); }, ENOSPC},
    {"a closed descriptor", [] { ::close(STDOUT_FILENO); }, EBADF},
    {"a descriptor open for reading only", [] { ::dup2(::open("/dev/null", O_RDONLY), STDOUT_FILENO); }, EBADF},
};

TEST(WriteToTerminal, AFailedWriteGivesItsErrorNumber) {
  for (const FailureCase& c : kFailureCases) {
    const ChildEnd end = in_child([&](int) {
      c.make_stdout();
      return std::to_string(write_to_terminal(STDOUT_FILENO, "a line\n"));
    });
    ASSERT_TRUE(end.ended) << c.name;
    EXPECT_EQ(end.report, std::to_string(c.error)) << c.name;
  }
}

// A thread's line blocked on a full standard error that nobody reads until
// the end holds up no step of the exit: the C library's flush of its streams
// (the interpreter's last step), a line the exit writes to standard output,
// the exit itself.
TEST(WriteToTerminal, ALineBlockedAtTheExitNeverHoldsTheExit) {
  const ChildEnd end = in_child([](int report_fd) -> std::string {
    [[maybe_unused]] const int kept_open = full_pipe_as(STDERR_FILENO);
    std::atomic<pid_t> tid{0};
    std::thread([&tid] {
      tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      (void)write_to_terminal(STDERR_FILENO, "a warning nobody reads\n");
    }).detach();
    if (!wait_until([&] { return tid.load() != 0 && blocked_in(tid.load(), SYS_write, STDERR_FILENO); }))
      return "the warning never blocked";
    ::dup2(report_fd, STDOUT_FILENO);
    std::fflush(stderr);
    std::fflush(stdout);
    (void)write_to_terminal(STDOUT_FILENO, "the exit's own line\n");
    std::exit(0);
  });
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.report, "the exit's own line\n");
}

}  // namespace
