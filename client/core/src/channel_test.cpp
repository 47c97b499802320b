#include "client_core/channel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_core/signals.hpp"
#include "client_core/task_set.hpp"
#include "oz_test/in_child.hpp"

namespace client_core::runtime {
namespace {

using namespace std::chrono_literals;

// Every test drives its own io_context by hand, so each step is exact.
class ChannelTest : public ::testing::Test {
 protected:
  template <class F>
  void spawn(F f) {
    asio::co_spawn(io, std::move(f), asio::detached);
  }
  asio::io_context io;
};

TEST_F(ChannelTest, BoundedChannelHoldsOneItemAndOneSendWaits) {
  auto tx_rx = make_channel<int>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  int sent = 0;
  spawn([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_FALSE(co_await tx.send(i));
      sent = i;
    }
  });
  io.poll();
  // 1 is in the channel; the send of 2 waits for room.
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_FALSE(rx.try_recv());
  io.poll();
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(rx.try_recv(), 2);
  io.poll();
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_TRUE(rx.senders_gone());  // the task ended and dropped its sender
}

TEST_F(ChannelTest, ClosesWithTheLastSenderAfterTheQueuedItems) {
  auto tx_rx = make_unbounded_channel<std::string>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  auto tx2 = tx;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(tx.try_send(std::to_string(i)));  // unbounded: never waits
  std::vector<std::string> got;
  bool ended = false;
  spawn([&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
    ended = true;
  });
  io.poll();
  EXPECT_EQ(got.size(), 100u);
  tx.reset();
  io.poll();
  EXPECT_FALSE(ended);  // tx2 still open
  EXPECT_FALSE(tx2.try_send("last"));
  tx2.reset();
  io.poll();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "last");
}

TEST_F(ChannelTest, RecvAllTakesEveryWaitingItemAtOnce) {
  auto tx_rx = make_unbounded_channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  std::vector<std::size_t> batches;
  std::vector<int> all;
  spawn([&]() -> asio::awaitable<void> {
    while (std::size_t n = co_await rx.recv_all(all)) batches.push_back(n);
    batches.push_back(0);
  });
  io.poll();
  EXPECT_TRUE(batches.empty());
  for (int i = 0; i < 3; ++i) tx.try_send(i);
  io.poll();
  tx.try_send(3);
  tx.reset();
  io.poll();
  EXPECT_EQ(batches, (std::vector<std::size_t>{3, 1, 0}));
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ChannelTest, ReceiverLossFailsSendsAndWakesWaitingSenders) {
  auto tx_rx = make_channel<int>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  std::optional<int> returned;
  bool waiting_send_done = false, loss_seen = false;
  auto tx2 = tx;
  spawn([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    EXPECT_FALSE(co_await tx.send(1));
    returned = co_await tx.send(2);  // waits: the channel is full
    waiting_send_done = true;
  });
  spawn([&]() -> asio::awaitable<void> {
    co_await tx2.receiver_gone();
    loss_seen = true;
  });
  io.poll();
  EXPECT_FALSE(waiting_send_done);
  EXPECT_FALSE(loss_seen);
  rx.reset();
  io.poll();
  EXPECT_TRUE(waiting_send_done);
  EXPECT_EQ(returned, 2);  // the item comes back to the sender
  EXPECT_TRUE(loss_seen);
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_EQ(tx2.try_send(3), 3);
}

// The receiver's loss releases what was queued at once, while senders still
// hold the channel: an answer carried in a lost item is heard as unanswered
// instead of never.
TEST_F(ChannelTest, ReceiverLossReleasesTheQueuedItemsAtOnce) {
  auto tx_rx = make_channel<OneShot::Sender>(2);
  auto& tx = tx_rx.first;
  OneShot shot;
  EXPECT_FALSE(tx.try_send(shot.sender()));
  std::optional<bool> answered;
  spawn([&]() -> asio::awaitable<void> { answered = co_await shot.wait(); });
  io.poll();
  EXPECT_FALSE(answered);
  tx_rx.second.reset();
  io.poll();
  EXPECT_EQ(answered, false);
  EXPECT_TRUE(tx.is_closed());
}

// A thread outside the runtime waits for room: it goes on once an item is
// taken, or gets its item back once the receiver is gone. Where the wait
// would hold a thread of the runtime it is refused, naming the channel; a
// send with room goes through there.
TEST(BlockingSend, WaitsForRoomOrTheReceiversLossAndIsRefusedOnTheRuntime) {
  for (bool take : {true, false}) {
    SCOPED_TRACE(take);
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_FALSE(tx.blocking_send(1));
    std::promise<std::optional<int>> outcome;
    std::thread second([&, tx2 = tx]() mutable { outcome.set_value(tx2.blocking_send(2)); });
    auto done = outcome.get_future();
    // However long this takes, a send into the full channel cannot finish.
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    if (take) {
      EXPECT_EQ(rx.try_recv(), 1);
      EXPECT_EQ(done.get(), std::nullopt);
      EXPECT_EQ(rx.try_recv(), 2);
    } else {
      rx.reset();
      EXPECT_EQ(done.get(), 2);
      EXPECT_EQ(tx.blocking_send(3), 3);
    }
    second.join();
  }

  auto one = make_channel<int>(1);
  auto on_runtime = [&](int item) -> asio::awaitable<std::string> {
    try {
      co_return one.first.blocking_send(item, "the test's channel") ? "back" : "sent";
    } catch (const Panic& e) {
      co_return e.what();
    }
  };
  EXPECT_EQ(block_on(on_runtime(1)), "sent");
  EXPECT_EQ(block_on(on_runtime(2)), "waiting for room in the test's channel on a thread of the runtime");
}

TEST_F(ChannelTest, CancelledReceiveTakesNothing) {
  auto tx_rx = make_unbounded_channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  // Cancelled while waiting, and cancelled after an item woke it but before
  // it ran: in neither case does the item leave the channel.
  for (bool item_first : {false, true}) {
    SCOPED_TRACE(item_first);
    io.restart();  // the first round left it out of work
    asio::cancellation_signal cancel;
    bool aborted = false;
    std::optional<int> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); },
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
    io.poll();
    // On the io thread, as the runtime emits it: the cancellation lands
    // before the wake-up that the send posted.
    asio::post(io, [&] {
      if (item_first) tx.try_send(7);
      cancel.emit(asio::cancellation_type::all);
    });
    io.poll();
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(got);
    if (!item_first) tx.try_send(7);
    EXPECT_EQ(rx.try_recv(), 7);
  }
}

TEST(TaskSetTest, DroppingTheSetCancelsItsTasksAndReleasesWhatTheyHold) {
  auto tx_rx = make_unbounded_channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  auto done_tx_done_rx = make_unbounded_channel<int>();
  auto& done_tx = done_tx_done_rx.first;
  auto& done_rx = done_tx_done_rx.second;
  std::promise<void> stopped;
  struct Flag {
    std::promise<void>* p;
    ~Flag() { p->set_value(); }
  };
  std::promise<void> started;
  {
    TaskSet set;
    set.spawn([](Receiver<int> rx, Sender<int> keep, std::promise<void>* started,
                 std::promise<void>* stopped) -> asio::awaitable<void> {
      Flag f{stopped};
      started->set_value();
      co_await rx.recv();  // nothing ever comes
      ADD_FAILURE() << "the task ran on after the cancellation";
    }(std::move(rx), std::move(done_tx), &started, &stopped));
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  }  // returns at once; the cancellation runs on the task's strand
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  // The task's sender went with it: the channel it held is closed, and its
  // receiver is gone.
  auto probe = [&]() -> asio::awaitable<bool> {
    co_await tx.receiver_gone();
    co_return !(co_await done_rx.recv()).has_value();
  };
  EXPECT_EQ(block_on(probe()), true);
}

// A fork copies no thread. In the child every use of the runtime is refused
// at once with a text that names the fork, and the parent's tasks and
// channels are let go of untouched; the parent goes on with them.
TEST(ForkTest, TheChildRefusesTheRuntimeAndTheParentGoesOn) {
  auto in = make_unbounded_channel<int>();
  auto out = make_channel<int>(1);
  std::promise<void> started;
  TaskSet set;
  set.spawn([](Receiver<int> rx, Sender<int> tx, std::promise<void>* started) -> asio::awaitable<void> {
    started->set_value();
    while (auto v = co_await rx.recv()) co_await tx.send(*v * 2);
  }(std::move(in.second), std::move(out.first), &started));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_FALSE(forked_child());

  const pid_t parent = ::getpid();
  // The exit code names the step that failed.
  ASSERT_EQ(oz_test::in_child([&] {
              if (!forked_child()) return 2;
              auto nap = []() -> asio::awaitable<int> {
                asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
                co_await t.async_wait(asio::use_awaitable);
                co_return 1;
              };
              try {
                (void)block_on(nap());
                return 3;
              } catch (const ForkedProcess& e) {
                if (std::string(e.what()).find(") was forked from process " + std::to_string(parent) + " after") ==
                    std::string::npos)
                  return 4;
              }
              try {
                (void)try_runtime();
                return 5;
              } catch (const ForkedProcess&) {
              }
              { TaskSet gone = std::move(set); }
              in.first.reset();
              out.second.reset();
              return 0;
            }),
            oz_test::Exited{0});
  auto round_trip = [&]() -> asio::awaitable<std::optional<int>> {
    auto sent = in.first.send(21);  // see try.hpp: GCC 12 and co_await
    co_await std::move(sent);
    co_return co_await out.second.recv();
  };
  auto doubled = block_on(round_trip());
  ASSERT_TRUE(doubled);
  EXPECT_EQ(*doubled, std::optional<int>(42));
}

}  // namespace
}  // namespace client_core::runtime
