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
  // The enum's members index the table: each row's name is its own.
  for (std::size_t i = 0; i < table().size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(table()[i].row), i);
    EXPECT_STREQ(name(table()[i].row), table()[i].name);
  }
  EXPECT_EQ(table().size(), kRowCount);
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
  for (Row r : {Row::telemetry_queue, Row::signal_checks, Row::retry_stop}) detail::detach_for_testing(r);
}

// A row has one owner: a second attach is refused and the first steps stay.
TEST(ProcessLife, ASecondAttachOfARowIsRefused) {
  g_seen_count = 0;
  EXPECT_TRUE(attach(Row::telemetry_queue, {.at_interpreter_exit = [] { seen('1'); }}));
  EXPECT_FALSE(attach(Row::telemetry_queue, {.at_interpreter_exit = [] { seen('2'); }}));
  static int cell = 0;
  EXPECT_FALSE(attach(Row::telemetry_queue, cell, CellSteps<int>{.at_interpreter_exit = [](int&) { seen('3'); }}));
  interpreter_exit();
  EXPECT_EQ(seen_so_far(), "1");
  detail::detach_for_testing(Row::telemetry_queue);
}

// A cell's steps are given the cell, in the parent and in the child alike;
// the record made with its fork lock gets the steps it was made with (once,
// however often the test runs).
TEST(ProcessLife, ACellsStepsTakeTheCell) {
  struct Counter {
    std::mutex mu;
    int children = 0;
    int exits = 0;
  };
  static Counter* const made = new_with_fork_lock(
      Row::pending_releases, &Counter::mu,
      CellSteps<Counter>{.in_child = [](Counter& c) { ++c.children; }, .at_interpreter_exit = [](Counter& c) {
                           ++c.exits;
                         }});
  made->exits = 0;
  interpreter_exit();
  EXPECT_EQ(made->exits, 1);
  const int before = made->children;
  EXPECT_EQ(in_child([before] { return made->children == before + 1 && made->mu.try_lock() ? 0 : 1; }), 0);
  EXPECT_EQ(made->children, before);  // the parent's copy ran no child step
}

// A lock renewed in the child is not one the fork waits for: a holder stuck
// in a write does not hold the fork up, and the child finds the lock free.
TEST(ForkLock, ALockRenewedInTheChildIsNotWaitedFor) {
  static std::mutex mu;
  [[maybe_unused]] static const bool registered = (renew_in_child(Row::console_output, mu), true);
  std::promise<void> holding, release;
  std::thread holder([&] {
    std::lock_guard lock(mu);
    holding.set_value();
    release.get_future().wait();  // held until the child has answered
  });
  holding.get_future().wait();
  EXPECT_EQ(in_child([] { return mu.try_lock() ? 0 : 1; }), 0);
  release.set_value();
  holder.join();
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
  detail::detach_for_testing(Row::runtime);
}

}  // namespace
}  // namespace process_life
