#include "client_core/runtime.hpp"

#include <gtest/gtest.h>

#include "client_core/channel.hpp"
#include "oz_test/in_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace client_core::runtime {
namespace {

using namespace std::chrono_literals;

class FakeInterrupt : public PyErrHandle {
 public:
  std::string text() const override { return "KeyboardInterrupt: "; }
  std::string debug() const override { return text(); }
};

std::atomic<int> g_checks{0};
std::atomic<int> g_interrupt_after{-1};  // raise on this check number; -1 never

PyErrBox fake_checker() {
  const int n = g_checks.fetch_add(1) + 1;
  const int after = g_interrupt_after.load();
  if (after >= 0 && n >= after) return std::make_unique<FakeInterrupt>();
  return nullptr;
}

struct Outcome {
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelled{false};
};

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value, std::shared_ptr<Outcome> out) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) out->cancelled = true;
  out->finished = true;
  co_return value;
}

class BlockOnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_checks = 0;
    g_interrupt_after = -1;
    set_signal_checker(&fake_checker);
  }
  void TearDown() override { set_signal_checker(nullptr); }
};

TEST_F(BlockOnTest, GivesTheWorksResultAndChecksSignalsMeanwhile) {
  auto out = std::make_shared<Outcome>();
  auto r = block_on(sleep_then(250ms, 7, out));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_FALSE(out->cancelled);
  // A check at once, then one every 100 ms.
  EXPECT_GE(g_checks.load(), 2);
  EXPECT_LE(g_checks.load(), 4);
}

TEST_F(BlockOnTest, AnInterruptEndsTheWaitAndCancelsTheWork) {
  g_interrupt_after = 2;  // the second check, ~100 ms in
  auto out = std::make_shared<Outcome>();
  const auto start = std::chrono::steady_clock::now();
  auto r = block_on(sleep_then(10s, 1, out));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->text(), "KeyboardInterrupt: ");
  EXPECT_LT(waited, 2s);
  for (int i = 0; i < 200 && !out->finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(out->finished);
  EXPECT_TRUE(out->cancelled);
}

TEST_F(BlockOnTest, AWorkThatThrowsBecomesAPanicOnTheWaitingThread) {
  auto work = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken invariant");
    co_return 0;
  };
  EXPECT_THROW((void)block_on(work()), std::runtime_error);
}

TEST_F(BlockOnTest, IsRefusedOnARuntimeThread) {
  std::promise<std::string> seen;
  asio::post(runtime().io(), [&] {
    try {
      (void)block_on(sleep_then(1ms, 0, std::make_shared<Outcome>()));
      seen.set_value("ran");
    } catch (const Panic& p) {
      seen.set_value(p.what());
    }
  });
  const std::string text = seen.get_future().get();
  EXPECT_EQ(text.rfind("Cannot start a runtime from within a runtime.", 0), 0u) << text;
}

TEST_F(BlockOnTest, ManyThreadsShareOneRuntime) {
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = block_on(sleep_then(20ms, i, std::make_shared<Outcome>()));
      if (r) sum += *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), 28);
  EXPECT_FALSE(drives_runtime());
}

TEST(RuntimeSettings, WorkerCountComesFromTheEnvironmentOrTheProcessorCount) {
  auto rt = try_runtime();
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_GE((*rt)->worker_count(), 1u);
}

// A runtime that started is kept for the process: each setting is tried in
// a fresh one (the thread-safe style runs the case in a new run of this
// program).
TEST(RuntimeSettings, EachWorkerSettingInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string processors = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  const std::string whole_number = "OSTREL_ZURUD_WORKER_THREADS must be an unsigned whole number, found ";
  std::string pid_max;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_FALSE(pid_max.empty());
  const auto too_many = [&](const std::string& count) {
    return "the " + count + " worker threads that OSTREL_ZURUD_WORKER_THREADS asks for are more than this system "
           "can run at once (kernel.pid_max is " + pid_max + ")";
  };
  struct Case {
    const char* value;  // null: unset
    std::string outcome;
  };
  const Case cases[] = {
      {"3", "3 workers"},
      {"1", "1 workers"},
      {nullptr, processors + " workers"},
      {"0", "OSTREL_ZURUD_WORKER_THREADS must not be 0"},
      {"abc", whole_number + "\"abc\""},
      {"+2", whole_number + "\"+2\""},
      {" 2", whole_number + "\" 2\""},
      {"2 ", whole_number + "\"2 \""},
      {"-1", whole_number + "\"-1\""},
      {"", whole_number + "\"\""},
      // Whole numbers past what a count here can hold: more than any system runs.
      {"18446744073709551616", too_many("18446744073709551616")},
      {"99999999999999999999", too_many("99999999999999999999")},
      {"000099999999999999999999", too_many("99999999999999999999")},
      {"-99999999999999999999", whole_number + "\"-99999999999999999999\""},
      // A value that would drive a terminal or break the line is shown escaped.
      {"2\n\x1b[2J", whole_number + "\"2\\n\\u{1b}[2J\""},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          if (c.value) {
            ::setenv("OSTREL_ZURUD_WORKER_THREADS", c.value, 1);
          } else {
            ::unsetenv("OSTREL_ZURUD_WORKER_THREADS");
          }
          auto built = try_runtime();
          const std::string got = built ? std::to_string((*built)->worker_count()) + " workers" : built.error();
          std::fprintf(stderr, "got: %s\n", got.c_str());
          // The next call gives the same: the runtime that started, or the
          // same refusal, met again by its own attempt.
          auto again = try_runtime();
          const bool same = again ? built && *again == *built : !built && again.error() == built.error();
          std::_Exit(got == c.outcome && same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.value ? c.value : "<unset>") << " should give " << c.outcome;
  }
}

// --- workers the system does not start --------------------------------------

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::size_t address_space_in_use() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
  std::fclose(f);
  return kib * 1024;
}

// What a thread started without attributes maps for its stack.
std::size_t thread_stack_size() {
  std::size_t stack = 8u << 20, guard = 4096;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_getguardsize(&attr, &guard);
    ::pthread_attr_destroy(&attr);
  }
  return stack + guard;
}

void set_soft_limit(int resource, rlim_t value) {
  struct rlimit limit {};
  ::getrlimit(resource, &limit);
  limit.rlim_cur = value;
  ::setrlimit(resource, &limit);
}

// The text of runtime()'s refusal, or "started".
std::string runtime_refusal() {
  try {
    (void)runtime();
  } catch (const Unavailable& e) {
    return e.what();
  }
  return "started";
}

// A start that fails is the failure of the call that made it: the call says
// why, and so does the next one while the cause lasts, each from its own
// attempt. No worker of a failed start is left behind (those that started
// are joined), so the process can start a thread of its own; once the cause
// is gone, the next call starts the runtime and it is kept. The causes:
// room for only some of the workers (an address-space limit a few stacks
// above what the process holds), a count above what the system runs at
// once, no descriptor for the event loop, a setting that is no count.
TEST(RuntimeStart, AFailedStartLeavesNoWorkerAndTheNextCallTriesAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* where;
    const char* count;
    std::function<void()> fail;  // makes the start fail
    std::function<void()> lift;  // takes the cause away
    std::regex text;             // the refusal, after "the process runtime failed to initialize: "
  };
  const auto count_of = [](const char* count) {
    return [count] { ::setenv("OSTREL_ZURUD_WORKER_THREADS", count, 1); };
  };
  const Case cases[] = {
      {"room for a few stacks", "64",
       [] { set_soft_limit(RLIMIT_AS, address_space_in_use() + 6 * thread_stack_size() + (4u << 20)); },
       [] { set_soft_limit(RLIMIT_AS, RLIM_INFINITY); },
       std::regex("only [1-9][0-9]* of the 64 worker threads that OSTREL_ZURUD_WORKER_THREADS asks for could "
                  "start: Resource temporarily unavailable \\(os error 11\\)")},
      {"more than the system runs", "100000000", [] {}, count_of("2"),
       std::regex("the 100000000 worker threads that OSTREL_ZURUD_WORKER_THREADS asks for are more than this "
                  "system can run at once \\(kernel\\.(pid_max|threads-max) is [0-9]+\\)")},
      {"no descriptor free for the event loop", "2",
       [] {
         // The sanitizers check a call on an object of a class with virtual
         // functions by looking at its memory through a pipe, which the
         // process then cannot make: the checks of the calls that the
         // failure and its report make are made first, while it still can,
         // and are not made again.
         {
           asio::io_context checked;
           asio::steady_timer timer(checked);
         }
         try {
           throw std::system_error(std::error_code(EMFILE, asio::error::get_system_category()));
         } catch (const std::system_error& e) {
           (void)e.code().message();
         }
         try {
           throw Unavailable("checked");
         } catch (const Unavailable& e) {
           (void)e.what();
         }
         const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         ::close(lowest);
         set_soft_limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest));
       },
       [] {
         struct rlimit limit {};
         ::getrlimit(RLIMIT_NOFILE, &limit);
         set_soft_limit(RLIMIT_NOFILE, limit.rlim_max);
       },
       std::regex("its event loop could not be made: Too many open files \\(os error 24; the process's limit is "
                  "[0-9]+ open files, RLIMIT_NOFILE\\)")},
      {"a worker setting of 0", "0", [] {}, count_of("2"), std::regex("OSTREL_ZURUD_WORKER_THREADS must not be 0")},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("OSTREL_ZURUD_WORKER_THREADS", c.count, 1);
          const std::size_t before = threads_of_this_process();
          c.fail();
          const std::string first = runtime_refusal();
          const std::string second = runtime_refusal();
          c.lift();
          const std::size_t between = threads_of_this_process();
          std::thread mine([] {});
          mine.join();
          auto started = try_runtime();
          auto again = try_runtime();
          const std::string prefix = "the process runtime failed to initialize: ";
          auto refused = [&](const std::string& text) {
            return text.rfind(prefix, 0) == 0 && std::regex_match(text.substr(prefix.size()), c.text);
          };
          std::fprintf(stderr, "first: %s\nsecond: %s\nthreads before %zu, after %zu\nthen: %s\n", first.c_str(),
                       second.c_str(), before, between, started ? "started" : started.error().c_str());
          const bool ok = refused(first) && refused(second) && between == before && started && again &&
                          *again == *started && (*started)->worker_count() >= 2;
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.where;
  }
}

// --- the end of the process ---------------------------------------------------

// Stands for a library's clean-up at exit (the TLS library registers its own
// on its first use, before the runtime starts).
std::atomic<bool> g_torn_down{false};

asio::awaitable<void> use_the_library_for_ever() {
  for (;;) {
    if (g_torn_down.load()) {
      std::fputs("a worker ran after the clean-up\n", stderr);
      std::_Exit(9);
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST(ProcessExit, TheWorkersStopBeforeTheCleanUpsRegisteredEarlier) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { g_torn_down.store(true); });
        Runtime& rt = runtime();
        for (std::size_t i = 0; i < rt.worker_count(); ++i)
          asio::co_spawn(rt.io(), use_the_library_for_ever(), asio::detached);
        std::this_thread::sleep_for(50ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Ends the process with the child's exit code when it is `want`, else with 1,
// saying how the child ended.
[[noreturn]] void exit_as(const oz_test::ChildEnd& end, int want) {
  if (end == oz_test::Exited{want}) std::_Exit(want);
  std::cerr << end << "\n";
  std::_Exit(1);
}

TEST(ProcessExit, AForkedChildEndsWithItsStatusBeforeTheCleanUps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A clean-up that takes a lock a worker holds at the moment of the
        // fork, and until the child has ended.
        static std::mutex held;
        std::atexit([] { std::lock_guard lock(held); });
        std::promise<void> holding;
        std::promise<void> release;
        std::future<void> released = release.get_future();
        asio::post(runtime().io(), [&] {
          held.lock();
          holding.set_value();
          released.wait();
          held.unlock();
        });
        holding.get_future().wait();
        const oz_test::ChildEnd end = oz_test::in_child([]() -> int { std::exit(3); });
        release.set_value();
        exit_as(end, 3);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(ProcessExit, OnlyTheThreadThatStoppedTheChecksGoesOnChecking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_interrupt_after = 1;
        set_signal_checker(&fake_checker);
        stop_signal_checks();
        // Elsewhere the wait runs to the end of its work, unchecked.
        auto elsewhere = std::async(std::launch::async, [] {
          auto out = std::make_shared<Outcome>();
          return block_on(sleep_then(200ms, 1, out)).has_value();
        });
        const bool finished_elsewhere = elsewhere.get();
        const int checks_elsewhere = g_checks.load();
        // Here a check still ends the wait.
        auto out = std::make_shared<Outcome>();
        const bool interrupted_here = !block_on(sleep_then(10s, 1, out));
        std::_Exit(finished_elsewhere && checks_elsewhere == 0 && interrupted_here ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- a forked child's waits ------------------------------------------------------

TEST(ForkedChild, AWaitRunsHereWhenAskedAndIsRefusedOtherwise) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)runtime();
        exit_as(oz_test::in_child([] {
                  auto out = std::make_shared<Outcome>();
                  // A timer of its own: the calling thread runs it.
                  auto here = block_on(sleep_then(20ms, 7, out), InForkedChild::RunHere);
                  bool refused = false;
                  try {
                    (void)block_on(sleep_then(20ms, 7, out));
                  } catch (const ForkedProcess&) {
                    refused = true;
                  }
                  // A wait for what nothing here will ever do ends in the refusal.
                  auto channel = make_channel<int>(1);
                  bool stuck_refused = false;
                  try {
                    (void)block_on(channel.second.recv(), InForkedChild::RunHere);
                  } catch (const ForkedProcess& e) {
                    stuck_refused = std::string(e.what()).find("cannot be used after fork") != std::string::npos;
                  }
                  return here && *here == 7 && out->finished && refused && stuck_refused ? 0 : 1;
                }),
                0);
      },
      ::testing::ExitedWithCode(0), "");
}

// What a forked child's own call of the runtime gives: 10 when it starts one
// of its own (with the 2 workers the child asks for), 20 when it is refused
// as a child of a runtime that started, or began to, in its parent.
int child_runtime_outcome() {
  ::setenv("OSTREL_ZURUD_WORKER_THREADS", "2", 1);
  try {
    auto rt = try_runtime();
    return rt && (*rt)->worker_count() == 2 ? 10 : 11;
  } catch (const ForkedProcess&) {
    return 20;
  }
}

// A child of a process whose runtime started is refused at once; one of a
// process whose start failed starts its own.
TEST(ForkedChild, IsRefusedTheParentsRuntimeAndStartsItsOwnAfterAFailedStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* where;
    const char* parents_count;
    int child;
  };
  const Case cases[] = {
      {"after the parent's start", "1", 20},
      {"after the parent's failed start", "0", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("OSTREL_ZURUD_WORKER_THREADS", c.parents_count, 1);
          (void)try_runtime();
          const oz_test::ChildEnd end = oz_test::in_child(child_runtime_outcome);
          std::cerr << end << "\n";
          std::_Exit(end == oz_test::Exited{c.child} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.where;
  }
}

}  // namespace
}  // namespace client_core::runtime
