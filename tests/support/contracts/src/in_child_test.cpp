#include "oz_test/in_child.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>

namespace {

using oz_test::ChildEnd;

constexpr std::size_t kChatty = std::size_t{1} << 20;  // far more than a pipe holds

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

struct EndCase {
  const char* name;
  std::function<int()> body;
  ChildEnd::Way way;
  int code;
  std::string output;  // what the child wrote, or a part of it
  bool whole;          // whether `output` is all of it
};

const EndCase kEndCases[] = {
    {"an exit code of the body's", [] { return 3; }, ChildEnd::Way::exited, 3, "", true},
    {"what both streams and the descriptors got, buffered or not",
     [] {
       std::printf("buffered ");
       std::fprintf(stderr, "unbuffered ");
       write_all(STDOUT_FILENO, "out ");
       write_all(STDERR_FILENO, "err");
       return 0;
     },
     ChildEnd::Way::exited, 0, "unbuffered out errbuffered ", true},
    {"a chatty child, which the wait drains",
     [] {
       write_all(STDOUT_FILENO, std::string(kChatty, 'o'));
       write_all(STDERR_FILENO, std::string(kChatty, 'e'));
       return 0;
     },
     ChildEnd::Way::exited, 0, std::string(kChatty, 'o') + std::string(kChatty, 'e'), true},
    {"a failed expectation, on another thread too",
     [] {
       EXPECT_EQ(1, 2) << "first";
       std::thread([] { ADD_FAILURE() << "second"; }).join();
       return 0;
     },
     ChildEnd::Way::exited, 1, "second", false},
    {"an exception out of the body",
     []() -> int { throw std::runtime_error("out of the body"); }, ChildEnd::Way::exited, 1,
     "the body threw: out of the body", false},
    {"a signal", []() -> int { ::raise(SIGABRT); return 0; }, ChildEnd::Way::signalled, SIGABRT, "", true},
    {"a body that exits itself", []() -> int { std::exit(5); }, ChildEnd::Way::exited, 5, "", true},
};

TEST(InChild, GivesHowTheChildEndedAndWhatItWrote) {
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = oz_test::in_child(c.body);
    EXPECT_EQ(end.way, c.way);
    EXPECT_EQ(end.code, c.code);
    if (c.whole) {
      EXPECT_EQ(end.output.size(), c.output.size());
      EXPECT_TRUE(end.output == c.output) << end.output.substr(0, 200);
    } else {
      EXPECT_NE(end.output.find(c.output), std::string::npos) << end.output;
    }
  }
}

// A void body may ASSERT: its first failure ends it, and the child with 1.
TEST(InChild, AVoidBodyMayAssert) {
  const ChildEnd end = oz_test::in_child([] {
    ASSERT_TRUE(false) << "the assertion";
    std::printf("not reached");
  });
  EXPECT_EQ(end, oz_test::Exited{1});
  EXPECT_NE(end.output.find("the assertion"), std::string::npos) << end;
  EXPECT_EQ(end.output.find("not reached"), std::string::npos) << end;
}

// A child still running at the bound is killed, and the test fails saying
// so, with what the child wrote before. The child never ends: any bound
// tells it.
TEST(InChild, AHangIsKilledAtTheBoundAndFailsTheTest) {
  ChildEnd end;
  EXPECT_NONFATAL_FAILURE(end = oz_test::in_child(
                              [] {
                                write_all(STDOUT_FILENO, "before the hang\n");
                                for (;;) ::pause();
                              },
                              std::chrono::seconds(1)),
                          "a hang: the child was still running 1 s after it was forked");
  EXPECT_TRUE(end.hung());
  EXPECT_EQ(end.output, "before the hang\n");
}

// A child runs one of its own, whose output comes back to it alone.
TEST(InChild, AChildMayRunOneOfItsOwn) {
  const ChildEnd end = oz_test::in_child([] {
    write_all(STDOUT_FILENO, "outer ");
    const ChildEnd inner = oz_test::in_child([] {
      write_all(STDOUT_FILENO, "inner");
      return 7;
    });
    return inner == oz_test::Exited{7} && inner.output == "inner" ? 0 : 1;
  });
  EXPECT_EQ(end, oz_test::Exited{0});
  EXPECT_EQ(end.output, "outer ");
}

// Children started one after the other from the test's thread run at once:
// each waits for a word of the other's.
TEST(InChild, ChildrenStartedTogetherRunAtOnce) {
  int to_b[2], to_a[2];
  ASSERT_EQ(::pipe(to_b), 0);
  ASSERT_EQ(::pipe(to_a), 0);
  oz_test::Child a = oz_test::start_child([&] {
    char word = 0;
    return ::write(to_b[1], "a", 1) == 1 && ::read(to_a[0], &word, 1) == 1 && word == 'b' ? 0 : 1;
  });
  oz_test::Child b = oz_test::start_child([&] {
    char word = 0;
    return ::read(to_b[0], &word, 1) == 1 && word == 'a' && ::write(to_a[1], "b", 1) == 1 ? 0 : 1;
  });
  for (int fd : {to_b[0], to_b[1], to_a[0], to_a[1]}) ::close(fd);
  EXPECT_EQ(a.wait(), oz_test::Exited{0});
  EXPECT_EQ(b.wait(), oz_test::Exited{0});
}

// A handshake with a running child reads its output as it comes; a signal
// ends it, and its end still gives all it wrote.
TEST(InChild, AHandshakeReadsTheOutputOfARunningChild) {
  oz_test::Child waiting = oz_test::start_child([] {
    // As from a terminal, whatever the runner started the tests with (nohup, an ignored SIGTERM).
    ::signal(SIGTERM, SIG_DFL);
    write_all(STDOUT_FILENO, "ready\n");
    for (;;) ::pause();
  });
  ASSERT_TRUE(waiting.wait_for_output("ready\n"));
  EXPECT_TRUE(waiting.kill(SIGTERM));
  const ChildEnd end = waiting.wait();
  EXPECT_EQ(end.signal(), SIGTERM) << end;
  EXPECT_EQ(end.output, "ready\n");

  // One that ends without the line gives no handshake.
  oz_test::Child quiet = oz_test::start_child([] {
    write_all(STDOUT_FILENO, "something else");
    return 4;
  });
  EXPECT_FALSE(quiet.wait_for_output("ready\n"));
  EXPECT_FALSE(quiet.kill(SIGTERM));
  EXPECT_EQ(quiet.wait(), oz_test::Exited{4});
}

// The fork waits for the process's other threads to be blocked: one that
// waits on a future lets it come at once, one that never stops running
// keeps it from coming, and the test fails saying so, unless the case takes
// the threads as they are (this one allocates nothing while it spins).
TEST(InChild, ForksOnlyWhileTheOtherThreadsAreBlocked) {
  {
    std::promise<void> release;
    std::thread waiting([f = release.get_future()]() mutable { f.wait(); });
    EXPECT_EQ(oz_test::in_child([] { return 0; }), oz_test::Exited{0});
    release.set_value();
    waiting.join();
  }
  std::atomic<bool> spinning{false}, stop{false};
  std::thread spinner([&] {
    spinning = true;
    while (!stop.load()) {
    }
  });
  while (!spinning.load()) std::this_thread::yield();
  ChildEnd end;
  EXPECT_NONFATAL_FAILURE(end = oz_test::in_child([] { return 0; }, std::chrono::seconds(1)),
                          "no fork: for 1 s the process's other threads were never all blocked at once");
  EXPECT_EQ(end.way, ChildEnd::Way::not_started);
  EXPECT_EQ(oz_test::in_child([] { return 0; }, oz_test::kChildBound, oz_test::Others::as_they_are),
            oz_test::Exited{0});
  stop = true;
  spinner.join();
}

// What a failed expectation on a child's end prints.
TEST(InChild, ItsEndPrintsHowAndWhat) {
  const auto printed = [](const auto& v) {
    std::ostringstream os;
    os << v;
    return os.str();
  };
  EXPECT_EQ(printed(ChildEnd{ChildEnd::Way::exited, 2, "a line\n"}), "the child exited with 2, having written:\na line\n");
  EXPECT_EQ(printed(ChildEnd{ChildEnd::Way::signalled, SIGSEGV, ""}),
            "the child was ended by signal 11 (Segmentation fault), writing nothing");
  EXPECT_EQ(printed(ChildEnd{ChildEnd::Way::hung, SIGKILL, ""}),
            "the child was still running at the bound (killed), writing nothing");
  EXPECT_EQ(printed(oz_test::Exited{0}), "an exit with 0");
}

}  // namespace
