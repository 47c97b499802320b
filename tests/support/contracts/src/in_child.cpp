/*
 * Runs a test's body in a forked child and gives back how the child ended and what it wrote.
 * start_child_impl makes the pipe, picks a moment to fork and hands the test a Child; in the
 * child, exit_code_of turns failures into an exit code and text on stderr. wait_for_output and
 * wait both loop on poll_once, which gathers output and notices the end, until the deadline
 * counted from the fork. A pid_ above zero stands for a child not yet reaped, and whoever reaps it
 * sets pid_ to -1.
 */
#include "oz_test/in_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace oz_test {

// The way decides how code is read: an exit status, a signal number, or an errno value when no
// child was started.
std::ostream& operator<<(std::ostream& os, const ChildEnd& end) {
  switch (end.way) {
    case ChildEnd::Way::exited:
      os << "the child exited with " << end.code;
      break;
    case ChildEnd::Way::signalled:
      os << "the child was ended by signal " << end.code << " (" << ::strsignal(end.code) << ")";
      break;
    case ChildEnd::Way::hung:
      os << "the child was still running at the bound (killed)";
      break;
    case ChildEnd::Way::not_started:
      os << "no child: " << std::strerror(end.code);
      break;
  }
  if (end.output.empty()) return os << ", writing nothing";
  return os << ", having written:\n" << end.output;
}

std::ostream& operator<<(std::ostream& os, const Exited& want) { return os << "an exit with " << want.code; }

namespace detail {

// Runs in the child. Failures are collected from all threads and printed to stderr, which is the
// pipe, so the parent gets them as output. A body that returns 0 after a failed expectation still
// gives 1.
int exit_code_of(const std::function<int()>& body) {
  ::testing::TestPartResultArray results;
  int code = 0;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    // An exception let out of here would unwind into the child's copy of the test runner, so it is
    // made a failure while the reporter still collects.
    try {
      code = body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the body threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "the body threw something other than a std::exception";
    }
  }
  bool failed = false;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
  }
  // The caller ends with _exit, which drops what the streams hold. A fork
  // gives the child its streams' locks free.
  std::fflush(stdout);
  std::fflush(stderr);
  return failed ? 1 : code;
}

}  // namespace detail

namespace {

// Appends what the pipe holds now; false once it is at its end.
bool drain(int fd, std::string& out) {
  // The loop ends only if the descriptor is nonblocking; start_child_impl sets that before it
  // hands the descriptor to a Child.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return false;
    } else if (errno != EINTR) {
      return true;  // EAGAIN: nothing more for now
    }
  }
}

// The waits here ask for no stopped or continued children, so a status that is not an exit is a
// signal's.
ChildEnd ended(int status, std::string output) {
  if (WIFEXITED(status)) return {ChildEnd::Way::exited, WEXITSTATUS(status), std::move(output)};
  return {ChildEnd::Way::signalled, WTERMSIG(status), std::move(output)};
}

// Blocks until the child is gone, so callers send SIGKILL first.
void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Another thread of this process as /proc shows it.
struct Seen {
  pid_t tid = 0;
  std::string name;
  char state = '?';   // 'S': blocked in an interruptible wait of the kernel's
  long switches = -1;  // its switches off the processor, each time it stopped running
  // The switches tell a thread that stayed blocked from one that woke and blocked again: 41 then
  // 42, both in state 'S', are unequal.
  bool operator==(const Seen& o) const { return tid == o.tid && state == o.state && switches == o.switches; }
};

// Every thread of the process but the caller, by id; a thread that ended
// while it was read is seen in no state.
std::vector<Seen> other_threads() {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::vector<Seen> seen;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return seen;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    Seen t;
    t.tid = static_cast<pid_t>(std::atol(e->d_name));
    if (t.tid == self) continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    long voluntary = -1, involuntary = -1;
    for (std::string line; std::getline(status, line);) {
      // The key must start the line, so "voluntary_ctxt_switches:" does not match the nonvoluntary
      // line. "State:\tS (sleeping)" gives "S (sleeping)", whose first letter is kept.
      const auto value = [&](std::string_view key) -> std::optional<std::string> {
        if (line.rfind(key, 0) != 0) return std::nullopt;
        const auto from = line.find_first_not_of(" \t", key.size());
        return from == std::string::npos ? std::string() : line.substr(from);
      };
      if (auto v = value("Name:")) t.name = *v;
      if (auto v = value("State:"); v && !v->empty()) t.state = (*v)[0];
      if (auto v = value("voluntary_ctxt_switches:")) voluntary = std::atol(v->c_str());
      if (auto v = value("nonvoluntary_ctxt_switches:")) involuntary = std::atol(v->c_str());
    }
    // Without both counts switches stays -1, and all_blocked then refuses the thread.
    if (voluntary >= 0 && involuntary >= 0) t.switches = voluntary + involuntary;
    seen.push_back(std::move(t));
  }
  ::closedir(dir);
  // Two looks are compared element by element, so they need one order whatever order the directory
  // gave.
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.tid < b.tid; });
  return seen;
}

// Holds for an empty list: a process with no other threads may fork at once.
bool all_blocked(const std::vector<Seen>& threads) {
  return std::all_of(threads.begin(), threads.end(), [](const Seen& t) { return t.state == 'S' && t.switches >= 0; });
}

std::string described(const std::vector<Seen>& threads) {
  std::ostringstream os;
  for (const Seen& t : threads)
    if (t.state != 'S') os << " thread " << t.tid << " (" << t.name << ") in state " << t.state << ";";
  return os.str();
}

}  // namespace

// Takes two equal looks 10 ms apart, since a single one could catch a thread in a short sleep
// between two pieces of work. A bound of zero gives false without a look.
bool others_at_rest(std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<Seen> first = other_threads();
    if (all_blocked(first)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (other_threads() == first) return true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return false;
}

Child::Child(pid_t pid, int output_fd, std::chrono::seconds bound, std::chrono::steady_clock::time_point forked)
    : pid_(pid), output_fd_(output_fd), bound_(bound), deadline_(forked + bound) {}

// The source is left with -1 for both the pid and the descriptor, so its destructor neither kills
// the child nor closes the pipe.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      output_(std::move(other.output_)),
      bound_(other.bound_),
      deadline_(other.deadline_),
      end_(std::move(other.end_)),
      error_(other.error_) {}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    reap(pid_, status);
  }
  if (output_fd_ >= 0) ::close(output_fd_);
}

void Child::poll_once(int timeout_ms) {
  if (output_fd_ >= 0) {
    pollfd p{output_fd_, POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
    if (!drain(output_fd_, output_)) {
      ::close(output_fd_);
      output_fd_ = -1;
    }
  } else if (timeout_ms > 0) {
    // The output is at its end but the child may still run; without this sleep the callers' loops
    // would spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  }
  if (pid_ <= 0 || end_) return;
  int status = 0;
  const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
  if (waited == pid_) {
    // Once reaped, the number may be given to another process, which a later kill must not reach.
    pid_ = -1;
    // What it wrote before its end; a grandchild that kept the pipe open
    // is not waited for.
    if (output_fd_ >= 0) {
      drain(output_fd_, output_);
      ::close(output_fd_);
      output_fd_ = -1;
    }
    end_ = ended(status, {});
  } else if (waited < 0 && errno != EINTR) {
    const int error = errno;
    ADD_FAILURE() << "the child could not be waited for: " << std::strerror(error);
    pid_ = -1;
    end_ = ChildEnd{ChildEnd::Way::not_started, error, {}};
  }
}

// The text is looked for before the end and the deadline are checked, so output that came together
// with the child's end still counts. A false return leaves the child as it is; wait or the
// destructor deals with it.
bool Child::wait_for_output(std::string_view text) {
  while (output_.find(text) == std::string::npos) {
    if (end_ || pid_ <= 0 || std::chrono::steady_clock::now() >= deadline_) return false;
    poll_once(10);
  }
  return true;
}

bool Child::kill(int signal) {
  if (pid_ <= 0 || end_) return false;
  return ::kill(pid_, signal) == 0;
}

// Moves the gathered output into the result, so it is meant to be called once. A child past its
// deadline is killed, reaped and reported as hung along with a test failure.
ChildEnd Child::wait() {
  if (pid_ <= 0 && !end_) return {ChildEnd::Way::not_started, error_, std::move(output_)};
  while (!end_ && std::chrono::steady_clock::now() < deadline_) poll_once(10);
  if (!end_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    reap(pid_, status);
    pid_ = -1;
    if (output_fd_ >= 0) {
      drain(output_fd_, output_);
      ::close(output_fd_);
      output_fd_ = -1;
    }
    ADD_FAILURE() << "a hang: the child was still running " << bound_.count() << " s after it was forked, and was "
                  << "killed; it wrote: " << (output_.empty() ? "nothing" : output_);
    end_ = ChildEnd{ChildEnd::Way::hung, SIGKILL, {}};
  }
  ChildEnd end = std::move(*end_);
  end.output = std::move(output_);
  return end;
}

// With Others::blocked, each fork is checked afterwards and tried again until no other thread ran
// across it or the bound is over. Every failure is reported to the test and comes back as a Child
// holding only an errno value.
Child start_child_impl(const std::function<int()>& body, std::chrono::seconds bound, Others others) {
  // The bound of the wait for a moment to fork; the child's own is counted
  // from its fork.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int error = errno;
    ADD_FAILURE() << "no pipe for a child's output: " << std::strerror(error);
    return Child(error);
  }
  // The child waits for the parent's word before its body: a child whose
  // fork another thread ran across is killed before it has done anything.
  int go[2] = {-1, -1};
  // Without Others::blocked both ends of go stay -1, and the child starts its body at once.
  if (others == Others::blocked && ::pipe2(go, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    ADD_FAILURE() << "no pipe for a child's start: " << std::strerror(error);
    return Child(error);
  }
  const auto close_all = [&] {
    for (int fd : {out[0], out[1], go[0], go[1]})
      if (fd >= 0) ::close(fd);
  };
  for (;;) {
    std::vector<Seen> before;
    if (others == Others::blocked) {
      // The last look is kept in before, to be compared with one taken after the fork.
      for (before = other_threads(); !all_blocked(before); before = other_threads()) {
        if (std::chrono::steady_clock::now() >= deadline) {
          close_all();
          ADD_FAILURE() << "no fork: for " << bound.count() << " s the process's other threads were never all "
                        << "blocked at once, and a fork while one runs may copy the allocator's lock taken; the "
                        << "last look found" << described(before);
          return Child(EAGAIN);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // The child would write again what the test's streams hold.
    std::fflush(nullptr);
    // Taken anew for each try, so time spent on forks thrown away does not shorten the child's
    // bound.
    const auto forked = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      // While the child held its own write end, the read below could never reach the end of the
      // pipe if the parent died; now it gets 0 and exits.
      if (go[1] >= 0) ::close(go[1]);
      if (go[0] >= 0) {
        char word = 0;
        ssize_t n;
        while ((n = ::read(go[0], &word, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) ::_exit(127);
        ::close(go[0]);
      }
      // Descriptors up to 2 are left open, since they may be the streams dup2 has just set up.
      for (int fd : out)
        if (fd > STDERR_FILENO) ::close(fd);
      ::_exit(detail::exit_code_of(body));
    }
    if (pid < 0) {
      const int error = errno;
      close_all();
      ADD_FAILURE() << "no child: " << std::strerror(error);
      return Child(error);
    }
    if (others == Others::blocked && other_threads() != before) {
      // Another thread ran across the fork: the copy may hold what it held.
      ::kill(pid, SIGKILL);
      int status = 0;
      reap(pid, status);
      // No word was written to go, so the same pipes serve the next try.
      if (std::chrono::steady_clock::now() < deadline) continue;
      close_all();
      ADD_FAILURE() << "no fork: for " << bound.count() << " s another thread of the process ran across every "
                    << "fork, and a fork while one runs may copy the allocator's lock taken";
      return Child(EAGAIN);
    }
    if (go[1] >= 0) {
      const char word = 'g';
      while (::write(go[1], &word, 1) < 0 && errno == EINTR) {
      }
      ::close(go[0]);
      ::close(go[1]);
    }
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    // The parent's write end is closed by now, so the output reaches its end once the child side
    // has closed its copies. The Child owns out[0] from here.
    return Child(pid, out[0], bound, forked);
  }
}

}  // namespace oz_test
