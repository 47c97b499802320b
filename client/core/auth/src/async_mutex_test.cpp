/*
 * Checks the mutex's queueing, cancellation and release, first with coroutines on a single
 * io_context and last on four pool threads. In the queueing tests the test body takes the lock
 * with try_lock, so the spawned coroutines line up behind it in a known order until release hands
 * the lock on. Cancellation signals then hit a waiter before or after its grant. Each scenario
 * ends by checking that the lock is free again.
 */
#include "client_core/auth/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

namespace client_core::auth {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Takes the lock, notes its name, holds it a moment.
asio::awaitable<void> take(AsyncMutex& m, std::vector<int>& order, int name, bool* cancelled = nullptr) {
  auto g = co_await m.lock();
  if (!g) {
    // Set only when lock() came back without a guard, which is how a cancelled wait shows.
    if (cancelled) *cancelled = true;
    co_return;
  }
  order.push_back(name);
  co_await pause(5ms);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  for (int i = 1; i <= 3; ++i) asio::co_spawn(io, take(m, order, i), asio::detached);
  // poll() runs what is ready without blocking, so all three coroutines are parked in the queue
  // before the release.
  io.poll();
  EXPECT_EQ(m.waiting(), 3u);
  EXPECT_TRUE(order.empty());
  first->release();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, CancelledMiddleWaiterLeavesAndTheThirdGetsThrough) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  bool second_cancelled = false;
  auto holder = m.try_lock();
  asio::cancellation_signal cancel_second;
  asio::co_spawn(io, take(m, order, 1), asio::detached);
  asio::co_spawn(io, take(m, order, 2, &second_cancelled),
                 asio::bind_cancellation_slot(cancel_second.slot(), asio::detached));
  asio::co_spawn(io, take(m, order, 3), asio::detached);
  io.poll();
  ASSERT_EQ(m.waiting(), 3u);
  cancel_second.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(second_cancelled);
  EXPECT_EQ(m.waiting(), 2u);
  holder->release();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, HolderDestroyedMidOperationFreesTheLock) {
  AsyncMutex m;
  {
    // The mutex is declared outside this block because the guard in the destroyed frame still
    // unlocks it.
    asio::io_context io;
    // The holder parks on a timer far away; destroying the io_context
    // destroys its frame, and with it the guard.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      co_await pause(1h);
    }, asio::detached);
    // Returns after 20 ms with the one-hour timer still pending, so the frame is alive when the
    // block ends.
    io.run_for(20ms);
    EXPECT_TRUE(m.locked());
  }
  EXPECT_FALSE(m.locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancellingAfterTheGrantKeepsNothingLocked) {
  // The grant and the cancellation race: whichever wins, the lock ends free.
  asio::io_context io;
  AsyncMutex m;
  auto holder = m.try_lock();
  asio::cancellation_signal sig;
  bool got = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    got = g.has_value();
  }, asio::bind_cancellation_slot(sig.slot(), asio::detached));
  io.poll();
  holder->release();             // grant posted
  sig.emit(asio::cancellation_type::terminal);  // too late: no longer waiting
  io.run();
  // unlock() had already taken the waiter out of the queue, so the later cancel finds no entry
  // with its id.
  EXPECT_TRUE(got);
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      // fetch_add returns the count before the addition; anything but 0 means another holder is
      // inside.
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      // Suspends while holding the lock, giving the other pool threads a chance to enter.
      co_await pause(std::chrono::milliseconds(0));
      inside.fetch_sub(1);
      done.fetch_add(1);
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), 200);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(m.locked());
}

}  // namespace
}  // namespace client_core::auth
