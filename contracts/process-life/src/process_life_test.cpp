#include "process_life/process_life.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "oz_test/in_child.hpp"

namespace process_life {
namespace {

using namespace std::chrono_literals;

using oz_test::Exited;

// Whether thread `tid` of this process is blocked in a futex wait, as /proc
// shows it: the handshake with a fork that waits for a lock.
bool in_a_futex_wait(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  return f >> call && call != "running" && std::stol(call) == SYS_futex;
}

TEST(ForkLock, AForkWaitsForAHolderAndTheChildFindsTheLockFree) {
  static Mutex mu;
  // Once, however often the test runs: a lock listed twice would be taken twice.
  [[maybe_unused]] static const bool registered = (lock_across_fork(Row::config, mu), true);
  const pid_t forking = static_cast<pid_t>(::syscall(SYS_gettid));
  std::promise<void> holding, release;
  std::thread holder([&, released = release.get_future()] {
    {
      std::lock_guard lock(mu);
      holding.set_value();
      // Held until the fork waits for it (or a bound passes).
      const auto until = std::chrono::steady_clock::now() + oz_test::kChildBound;
      while (!in_a_futex_wait(forking) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    // Parked, allocating nothing, until the child has ended: the fork comes
    // while this thread runs.
    released.wait();
  });
  holding.get_future().wait();
  // Without the registration the child's copy would be held for ever.
  EXPECT_EQ(oz_test::in_child([] { return mu.try_lock() ? 0 : 1; }, oz_test::kChildBound, oz_test::Others::as_they_are),
            Exited{0});
  release.set_value();
  holder.join();
}

TEST(ForkLock, TheChildCanTakeAReadWriteLockInEitherWay) {
  // The fork itself write-locks it; a lock given back in the child by the
  // parent's thread id would stay taken.
  static SharedMutex mu;
  [[maybe_unused]] static const bool registered = (lock_across_fork(Row::config, mu), true);
  EXPECT_EQ(oz_test::in_child([] {
              { std::shared_lock read(mu); }
              { std::unique_lock write(mu); }
              return 0;
            }),
            Exited{0});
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
  EXPECT_EQ(oz_test::in_child([] { return seen_so_far() == "srt" ? 0 : 1; }), Exited{0});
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
    Mutex mu;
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
  EXPECT_EQ(oz_test::in_child([before] { return made->children == before + 1 && made->mu.try_lock() ? 0 : 1; }), Exited{0});
  EXPECT_EQ(made->children, before);  // the parent's copy ran no child step
}

// A lock renewed in the child is not one the fork waits for: a holder stuck
// in a write does not hold the fork up, and the child finds the lock free.
TEST(ForkLock, ALockRenewedInTheChildIsNotWaitedFor) {
  static Mutex mu;
  [[maybe_unused]] static const bool registered = (renew_in_child(Row::console_output, mu), true);
  std::promise<void> holding, release;
  std::thread holder([&] {
    blocking("a write that never ends", [&] {
      std::lock_guard lock(mu);
      holding.set_value();
      release.get_future().wait();  // held until the child has answered
    });
  });
  holding.get_future().wait();
  EXPECT_EQ(oz_test::in_child([] { return mu.try_lock() ? 0 : 1; }), Exited{0});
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
  const oz_test::ChildEnd armed_twice = oz_test::in_child([] {
    arm_process_exit();
    arm_process_exit();
    std::exit(7);  // the step ends it with 9, at the first registration to run
    return 0;
  });
  EXPECT_EQ(armed_twice, Exited{9});
  EXPECT_EQ(armed_twice.output, "exit step\n");
  // A child inherits the armed exit and walks it as its own; the one that
  // armed it ends with _exit, which runs no step. Its bound is past its
  // child's, so that a hang is told where it is.
  const oz_test::ChildEnd parent = oz_test::in_child(
      [] {
        arm_process_exit();
        const oz_test::ChildEnd child = oz_test::in_child([] {
          std::exit(7);
          return 0;
        });
        EXPECT_EQ(child, Exited{9});
        EXPECT_EQ(child.output, "exit step\n");
      },
      2 * oz_test::kChildBound);
  EXPECT_EQ(parent, Exited{0});
  detail::detach_for_testing(Row::runtime);
}

#ifdef OZ_LOCK_ORDER_CHECK
// The check of the locks' rules, with a handler that keeps what it reports
// (the process would abort otherwise).
std::vector<std::string> g_reports;
void keep_report(const char* text) { g_reports.emplace_back(text); }

struct TestLocks {
  Mutex config, console, log;
  SharedMutex shared_config;
  TestLocks() {
    lock_across_fork(Row::config, config);
    lock_across_fork(Row::config, shared_config);
    renew_in_child(Row::console_output, console);
    lock_across_fork(Row::log_output, log);
  }
};
TestLocks& test_locks() {
  static TestLocks* const made = new TestLocks;  // registrations last as long as the process
  return *made;
}

struct OrderCase {
  const char* name;
  void (*steps)(TestLocks&);
  const char* report;  // nullptr: none
};

const OrderCase kOrderCases[] = {
    {"a lock after one of an earlier row",
     [](TestLocks& l) {
       std::lock_guard a(l.config);
       std::lock_guard b(l.log);
     },
     nullptr},
    {"a lock while holding one of a later row",
     [](TestLocks& l) {
       std::lock_guard a(l.log);
       std::lock_guard b(l.config);
     },
     "lock order broken: the configuration's lock taken while holding the log output's lock, which comes after "
     "it in the table"},
    {"a read lock while holding one of a later row",
     [](TestLocks& l) {
       std::lock_guard a(l.log);
       std::shared_lock b(l.shared_config);
     },
     "lock order broken: the configuration's lock taken while holding the log output's lock, which comes after "
     "it in the table"},
    {"a try of such a lock, which waits for nothing",
     [](TestLocks& l) {
       std::lock_guard a(l.log);
       if (l.config.try_lock()) l.config.unlock();
     },
     nullptr},
    {"a cell made while holding a row's lock",
     [](TestLocks& l) {
       std::lock_guard a(l.config);
       static Mutex made_late;
       lock_across_fork(Row::spans, made_late);
     },
     "lock order broken: the process-life registry's lock taken while holding the configuration's lock, which "
     "comes after it in the table"},
    {"a blocking step while holding a lock a fork takes",
     [](TestLocks& l) {
       std::lock_guard a(l.config);
       blocking("a write to a pipe", [] {});
     },
     "a write to a pipe while holding the configuration's lock, which a fork takes"},
    {"a lock held across blocking steps, inside one",
     [](TestLocks& l) {
       blocking("a write to a pipe", [&] {
         std::lock_guard a(l.console);
         std::lock_guard b(l.log);  // a lock a fork takes, for a step in memory
       });
     },
     nullptr},
    {"a lock held across blocking steps, while holding one a fork takes",
     [](TestLocks& l) {
       std::lock_guard a(l.config);
       std::lock_guard b(l.console);
     },
     "the console output's lock, which is held across blocking steps, taken while holding the configuration's "
     "lock, which a fork takes"},
    {"a lock held across blocking steps, outside one",
     [](TestLocks& l) { std::lock_guard a(l.console); },
     "the console output's lock, which is held across blocking steps, taken outside a blocking step"},
    {"a lock given back before the next is taken",
     [](TestLocks& l) {
       { std::lock_guard a(l.log); }
       std::lock_guard b(l.config);
     },
     nullptr},
    {"the interpreter's handlers while holding a lock",
     [](TestLocks& l) {
       blocking("a save", [&] {
         std::lock_guard a(l.console);
         (void)run_pending_handlers();
       });
     },
     "the interpreter's signal handlers run while holding the console output's lock: a handler that calls back "
     "in would wait for it for ever"},
    {"the interpreter's handlers with every lock given back",
     [](TestLocks& l) {
       { std::lock_guard a(l.config); }
       (void)run_pending_handlers();
     },
     nullptr},
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class LockOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LockOrder, ReportsEachBrokenRuleNamingBothLocks) {
  TestLocks& locks = test_locks();
  g_reports.clear();
  detail::set_violation_handler_for_testing(&keep_report);
  GetParam().steps(locks);
  detail::set_violation_handler_for_testing(nullptr);
  if (GetParam().report) {
    ASSERT_EQ(g_reports.size(), 1u) << GetParam().name;
    EXPECT_EQ(g_reports[0], GetParam().report);
  } else {
    EXPECT_TRUE(g_reports.empty()) << GetParam().name << ": " << (g_reports.empty() ? "" : g_reports[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LockOrder, ::testing::ValuesIn(kOrderCases));

// Without a handler a broken rule ends the process at once, saying which.
TEST(LockOrderDeathTest, ABrokenRuleAbortsNamingBothLocks) {
  TestLocks& locks = test_locks();
  EXPECT_DEATH(
      {
        std::lock_guard a(locks.log);
        std::lock_guard b(locks.config);
      },
      "process_life: lock order broken: the configuration's lock taken while holding the log output's lock");
}
#endif

// A blocking step runs through the hook, which is given the step to run.
TEST(Blocking, AStepRunsThroughTheHookAndGivesItsResult) {
  static int hooked = 0;
  set_blocking_hook([](void (*step)(void*), void* context) {
    ++hooked;
    step(context);
  });
  hooked = 0;
  EXPECT_EQ(blocking("a step", [] { return 42; }), 42);
  int ran = 0;
  blocking("a step", [&] { ++ran; });
  set_blocking_hook(nullptr);
  EXPECT_EQ(blocking("a step", [] { return std::string("without a hook"); }), "without a hook");
  EXPECT_EQ(hooked, 2);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace process_life
