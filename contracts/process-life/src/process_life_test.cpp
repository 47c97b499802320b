#include "process_life/process_life.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace process_life {
namespace {

using namespace std::chrono_literals;

// Runs `child` in a forked child and gives its exit status; -1 when it did
// not end within ten seconds (it is killed then).
int in_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(ForkLock, AForkWaitsForAHolderAndTheChildFindsTheLockFree) {
  static std::mutex mu;
  // Once, however often the test runs: a lock listed twice would be taken twice.
  [[maybe_unused]] static const bool registered = (lock_across_fork(Row::config, mu), true);
  std::promise<void> holding;
  std::thread holder([&] {
    std::lock_guard lock(mu);
    holding.set_value();
    std::this_thread::sleep_for(200ms);
  });
  holding.get_future().wait();
  // Without the registration the child's copy would be held for ever.
  EXPECT_EQ(in_child([] { return mu.try_lock() ? 0 : 1; }), 0);
  holder.join();
}

TEST(ForkLock, TheChildCanTakeAReadWriteLockInEitherWay) {
  // The fork itself write-locks it; a lock given back in the child by the
  // parent's thread id would stay taken.
  static std::shared_mutex mu;
  [[maybe_unused]] static const bool registered = (lock_across_fork(Row::config, mu), true);
  EXPECT_EQ(in_child([] {
              { std::shared_lock read(mu); }
              { std::unique_lock write(mu); }
              return 0;
            }),
            0);
  // And the parent's copy is free again.
  std::unique_lock write(mu);
}


// What the walks did, in order (a plain array: the child's steps may not allocate).
char g_seen[64];
std::atomic<int> g_seen_count{0};
void seen(char c) {
  const int i = g_seen_count.fetch_add(1);
  if (i < 63) g_seen[i] = c;
}
std::string seen_so_far() { return std::string(g_seen, std::min(g_seen_count.load(), 63)); }

TEST(ProcessLife, EveryRowOnceWithTheLogOutputLast) {
  std::vector<std::string> names;
  for (const RowInfo& info : table()) names.emplace_back(info.name);
  ASSERT_EQ(names.size(), table().size());
  EXPECT_EQ(names.back(), "the log output");
  EXPECT_EQ(names.front(), "the interpreter's exit");
  EXPECT_STREQ(name(Row::retry_stop), "the exit's stop and its pauses");
}

// Steps are attached in an order unlike the table's, and walked in the table's.
TEST(ProcessLife, TheWalksTakeTheTablesOrderWhateverTheOrderOfAttaching) {
  g_seen_count = 0;
  attach(Row::telemetry_queue, {.in_child = [] { seen('t'); }, .at_interpreter_exit = [] { seen('T'); }});
  attach(Row::signal_checks, {.in_child = [] { seen('s'); }, .at_interpreter_exit = [] { seen('S'); }});
  attach(Row::retry_stop, {.in_child = [] { seen('r'); }, .at_interpreter_exit = [] { seen('R'); }});
  interpreter_exit();
  EXPECT_EQ(seen_so_far(), "SRT");
  g_seen_count = 0;
  EXPECT_EQ(in_child([] { return seen_so_far() == "srt" ? 0 : 1; }), 0);
  EXPECT_EQ(seen_so_far(), "");  // the parent ran no child step
  for (Row r : {Row::telemetry_queue, Row::signal_checks, Row::retry_stop}) attach(r, {});
}

// The process's exit runs its steps once, however often it was armed, and a
// child forked afterwards gets its own.
TEST(ProcessLife, TheProcessExitRunsOnceAndAChildHasItsOwn) {
  attach(Row::runtime, {.at_process_exit = [](int status) {
                          const char line[] = "exit step\n";
                          [[maybe_unused]] auto n = ::write(1, line, sizeof line - 1);
                          if (status == 7) ::_exit(9);
                        }});
  EXPECT_EQ(in_child([] {
              arm_process_exit();
              arm_process_exit();
              std::exit(7);  // the step ends it with 9, at the first registration to run
              return 0;
            }),
            9);
  EXPECT_EQ(in_child([] {
              arm_process_exit();
              // A child inherits the armed exit and walks it as its own.
              if (in_child([] {
                    std::exit(7);
                    return 0;
                  }) != 9)
                return 1;
              return 0;
            }),
            0);
  attach(Row::runtime, {});
}

}  // namespace
}  // namespace process_life
