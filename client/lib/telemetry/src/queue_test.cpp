// The observer queue: capacity, order, the close rule, the two failure texts,
// and the refusal of a wait on a thread of the runtime.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel_zurud/telemetry/queue.hpp"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "oz_test/run.hpp"

namespace ostrel_zurud::zurud_export {
namespace {

using Queue = BoundedQueue<int>;

// Collects until the receiver yields nothing, which takes an empty queue with no sender left.
// While a sender lives, this keeps waiting.
asio::awaitable<std::vector<int>> drain(Queue::Receiver& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.async_recv()) got.push_back(*v);
  co_return got;
}

TEST(ObserverQueue, FullQueueMakesTheNinthSendWaitAndRefusesAnOffer) {
  auto [tx, rx] = Queue::make(kQueueCapacity);
  // The loop relies on kQueueCapacity being 8: a smaller queue fails here, and a larger one would
  // let the ninth send through without waiting.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.try_send(i));
  std::atomic<bool> entered{false}, room_made{false}, sent{false};
  std::thread ninth([&, tx2 = tx]() mutable {
    entered = true;
    // The blocking send returns an empty optional on success and hands the value back on failure.
    EXPECT_FALSE(tx2.blocking_send(8).has_value());
    // Whenever the thread runs, the send may end only after the receive below.
    EXPECT_TRUE(room_made) << "the ninth send went into a full queue";
    sent = true;
  });
  while (!entered) std::this_thread::yield();
  // Time for a send that does not wait to end (a waiting one ends later
  // however long this takes, so the pause decides nothing by itself).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent);
  // An offer to a full queue is refused at once. The 99 is gone with it and must not turn up in
  // the final drain.
  auto offer = tx.try_send(99);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), "no available capacity");
  // Set before the receive that frees a slot, so the ninth send cannot end and still find the flag
  // false.
  room_made = true;
  EXPECT_EQ(oz_test::run([](Queue::Receiver& r) -> asio::awaitable<int> { co_return *co_await r.async_recv(); }(rx)), 0);
  ninth.join();
  EXPECT_TRUE(sent);
  { auto gone = std::move(tx); }
  // The thread's sender went with the thread and tx was destroyed just above, so the drain can
  // end. The 0 was received earlier, which leaves 1 to 8.
  EXPECT_EQ(oz_test::run(drain(rx)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ObserverQueue, DrainsInOrderAfterEverySenderIsGoneThenEnds) {
  auto [tx, rx] = Queue::make(kQueueCapacity);
  {
    // The second sender keeps the queue open after tx is gone, so the 3 is still accepted. Only
    // the end of this block closes it.
    auto clone = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_FALSE(clone.blocking_send(2).has_value());
    auto gone = std::move(tx);
    ASSERT_TRUE(clone.try_send(3));
  }
  // Values queued before the last sender went are still delivered. The second drain shows that a
  // finished queue keeps reporting its end and does not wait.
  EXPECT_EQ(oz_test::run(drain(rx)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(oz_test::run(drain(rx)), std::vector<int>{});
}

TEST(ObserverQueue, ReceiverWaitsForALaterSendFromAnotherThread) {
  auto [tx, rx] = Queue::make(kQueueCapacity);
  // The thread owns the one sender, so the drain ends after the 5, whether the receive or the send
  // comes first.
  std::thread later([tx2 = std::move(tx)]() mutable { EXPECT_FALSE(tx2.blocking_send(5).has_value()); });
  EXPECT_EQ(oz_test::run(drain(rx)), std::vector<int>{5});
  later.join();
}

TEST(ObserverQueue, SendsFailAtOnceOnceTheReceiverIsGone) {
  auto made = Queue::make(kQueueCapacity);
  auto tx = std::move(made.first);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.try_send(i));
  std::optional<int> back;
  // The receiver may go before or during this send. The outcome is the same either way, because
  // the queue is full and nobody makes room.
  std::thread waiting([&, tx2 = tx]() mutable { back = tx2.blocking_send(42); });
  { auto gone = std::move(made.second); }
  waiting.join();
  EXPECT_EQ(back, 42);  // handed back, never queued
  auto offer = tx.try_send(1);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), "channel closed");
  // The offer reports a closed channel as text, while the blocking and the async send hand the
  // value back.
  EXPECT_EQ(tx.blocking_send(2), 2);
  EXPECT_EQ(oz_test::run(tx.async_send(3)), 3);
}

TEST(ObserverQueue, AsyncSendWaitsForRoomWithoutBlockingTheWorker) {
  auto [tx, rx] = Queue::make(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto got = oz_test::run([](Queue::Sender& s, Queue::Receiver& r) -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    // The sender is passed as a parameter and not captured, because a coroutine's parameters live
    // in its frame while captures die with the lambda object.
    asio::co_spawn(ex, [](Queue::Sender s2) -> asio::awaitable<void> { (void)co_await s2.async_send(3); }(s),
                   asio::detached);
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) out.push_back(*co_await r.async_recv());
    co_return out;
  }(tx, rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(ObserverQueue, OnAWorkerAWaitingSendIsAFaultAndASendWithRoomGoesThrough) {
  auto [tx, rx] = Queue::make(1);
  // With room in the queue the blocking send has nothing to wait for, so it is allowed on a
  // runtime thread.
  auto with_room = oz_test::run([](Queue::Sender& s) -> asio::awaitable<bool> {
    co_return !s.blocking_send(1).has_value();
  }(tx));
  EXPECT_TRUE(with_room);
  // The 1 from above still fills the only slot, so this send would have to wait on a runtime
  // thread. It panics instead, and the exception reaches the test through run.
  EXPECT_THROW(oz_test::run([](Queue::Sender& s) -> asio::awaitable<bool> {
                 co_return !s.blocking_send(2).has_value();
               }(tx)),
               client_core::Panic);
}

}  // namespace
}  // namespace ostrel_zurud::zurud_export
