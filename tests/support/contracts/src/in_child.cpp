#include "oz_test/in_child.hpp"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace oz_test {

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

int exit_code_of(const std::function<int()>& body) {
  ::testing::TestPartResultArray results;
  int code = 0;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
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

namespace {

// Appends what the pipe holds now; false once it is at its end.
bool drain(int fd, std::string& out) {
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

ChildEnd ended(int status, std::string output) {
  if (WIFEXITED(status)) return {ChildEnd::Way::exited, WEXITSTATUS(status), std::move(output)};
  return {ChildEnd::Way::signalled, WTERMSIG(status), std::move(output)};
}

}  // namespace

ChildEnd in_child(const std::function<int()>& body, std::chrono::seconds bound) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int error = errno;
    ADD_FAILURE() << "no pipe for a child's output: " << std::strerror(error);
    return {ChildEnd::Way::not_started, error, {}};
  }
  // The child would write again what the test's streams hold.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    for (int fd : fds)
      if (fd > STDERR_FILENO) ::close(fd);
    ::_exit(exit_code_of(body));
  }
  ::close(fds[1]);
  if (pid < 0) {
    const int error = errno;
    ::close(fds[0]);
    ADD_FAILURE() << "no child: " << std::strerror(error);
    return {ChildEnd::Way::not_started, error, {}};
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string output;
  bool open = true;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      // What it wrote before its end; a grandchild that kept the pipe open
      // is not waited for.
      if (open) drain(fds[0], output);
      ::close(fds[0]);
      return ended(status, std::move(output));
    }
    if (waited < 0 && errno != EINTR) {
      const int error = errno;
      ::close(fds[0]);
      ADD_FAILURE() << "the child could not be waited for: " << std::strerror(error);
      return {ChildEnd::Way::not_started, error, std::move(output)};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (open) {
      pollfd p{fds[0], POLLIN, 0};
      ::poll(&p, 1, 10);
      open = drain(fds[0], output);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (open) drain(fds[0], output);
  ::close(fds[0]);
  ChildEnd end{ChildEnd::Way::hung, SIGKILL, std::move(output)};
  ADD_FAILURE() << "a hang: the child was still running " << bound.count() << " s after it was forked, and was "
                << "killed; it wrote: " << (end.output.empty() ? "nothing" : end.output);
  return end;
}

}  // namespace detail
}  // namespace oz_test
