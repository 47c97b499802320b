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

namespace {

using contract_utils::write_to_terminal;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(30);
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

struct SignalCase {
  const char* name;
  bool with_handlers;   // the caller gives a step that runs the handlers
  bool handler_raises;  // which tells that one raised
  int result;
  const char* arrives;  // what the reader finds after the page that filled the pipe
};

const SignalCase kSignalCases[] = {
    {"a caller without handlers writes the rest", false, false, 0, "one line\n"},
    {"handlers that raise nothing, then the rest", true, false, 0, "one line\n"},
    {"a handler that raises ends the write", true, true, EINTR, ""},
};

TEST(WriteToTerminal, ASignalDuringABlockedWrite) {
  for (const SignalCase& c : kSignalCases) {
    const ChildEnd end = in_child([&](int) -> std::string {
      handle_sigusr1();
      const int read_end = full_pipe_as(STDOUT_FILENO);
      std::atomic<pid_t> tid{0};
      std::atomic<int> handler_runs{0};
      int result = -1;
      std::thread writer([&] {
        tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        std::function<bool()> handlers;
        if (c.with_handlers) handlers = [&] {
          handler_runs.fetch_add(1);
          return c.handler_raises;
        };
        result = write_to_terminal(STDOUT_FILENO, "one line\n", handlers);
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
      if (c.handler_raises) {
        writer.join();
      } else if (c.with_handlers && !wait_until([&] { return handler_runs.load() == 1; })) {
        return failed("the handlers never ran");
      }
      std::string page(kPage, '\0');
      if (::read(read_end, page.data(), page.size()) != kPage) return failed("the filling page was not there");
      if (!c.handler_raises) writer.join();
      ::close(STDOUT_FILENO);
      std::ostringstream out;
      out << "result " << result << ", handlers ran " << handler_runs.load() << ", then [" << drain(read_end) << "]";
      return out.str();
    });
    ASSERT_TRUE(end.ended) << c.name;
    std::ostringstream want;
    want << "result " << c.result << ", handlers ran " << (c.with_handlers ? 1 : 0) << ", then [" << c.arrives << "]";
    EXPECT_EQ(end.report, want.str()) << c.name;
  }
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
