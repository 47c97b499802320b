#include "contract_utils/fork_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace contract_utils {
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
  lock_across_fork(mu);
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
  lock_across_fork(mu);
  EXPECT_EQ(in_child([] {
              { std::shared_lock read(mu); }
              { std::unique_lock write(mu); }
              return 0;
            }),
            0);
  // And the parent's copy is free again.
  std::unique_lock write(mu);
}

}  // namespace
}  // namespace contract_utils
