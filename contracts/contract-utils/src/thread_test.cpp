/*
 * Checks that a thread which cannot be started comes back as an error value holding an errno
 * number and its text, and not as an exception. The shortages are staged: a guard object leaves no
 * room for new threads while it lives, and callables whose copy constructor throws or creates that
 * guard bring on the refusal at a chosen moment. An atomic counter then shows which callables
 * really ran.
 */
#include "contract_utils/thread.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oz_test/no_room_for_threads.hpp"

namespace {

using contract_utils::start_detached;
using contract_utils::start_thread;
using contract_utils::start_threads;
using contract_utils::ThreadRefused;

using NoRoomForAStack = oz_test::NoRoomForThreads;

TEST(StartThread, ARefusedThreadIsAValueAndTheNextStartWorks) {
  std::atomic<int> ran{0};
  {
    // The guard's scope ends before the third start below, which has to succeed once there is room
    // again.
    NoRoomForAStack no_room;
    ASSERT_TRUE(no_room.ok());
    auto joined = start_thread([&] { ran.fetch_add(1); });
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().error_number, EAGAIN);
    EXPECT_EQ(joined.error().text(), "Resource temporarily unavailable (os error 11)");
    auto detached = start_detached([&] { ran.fetch_add(1); });
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().error_number, EAGAIN);
  }
  auto t = start_thread([&] { ran.fetch_add(1); });
  ASSERT_TRUE(t);
  t->join();
  // Three callables could have added to the counter; 1 means that neither refused one ran.
  EXPECT_EQ(ran.load(), 1);
}

TEST(StartThread, NoMemoryForTheThreadsStateIsARefusal) {
  struct Heavy {
    Heavy() = default;
    // `heavy` is a const lvalue, so the thread's own state needs a copy, and this throw stands for
    // running out of memory while making it. The test expects ENOMEM as a value, with no exception
    // leaving start_thread.
    Heavy(const Heavy&) { throw std::bad_alloc(); }
    void operator()() const {}
  };
  const Heavy heavy;
  auto t = start_thread(heavy);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().error_number, ENOMEM);
  EXPECT_EQ(t.error().text(), "Cannot allocate memory (os error 12)");
}

// The callable's copy for the thread at `refused_at` (counted from 0) meets
// the refusal: no memory for the thread's state, or no room for its stack.
struct RefusingBody {
  enum class Way { NoMemory, NoStack };
  Way way;
  std::size_t refused_at;
  std::atomic<std::size_t>* copies;
  std::atomic<int>* ran;
  // Points to a slot owned by the test, so the shortage outlives the copy constructor that creates
  // it and lasts until the test resets it.
  std::unique_ptr<NoRoomForAStack>* no_room;
  RefusingBody(Way w, std::size_t at, std::atomic<std::size_t>* c, std::atomic<int>* r,
               std::unique_ptr<NoRoomForAStack>* n)
      : way(w), refused_at(at), copies(c), ran(r), no_room(n) {}
  RefusingBody(const RefusingBody& o) : RefusingBody(o.way, o.refused_at, o.copies, o.ran, o.no_room) {
    // The counter is shared by all copies and fetch_add returns the old value, so with refused_at
    // 3 the copies numbered 0, 1 and 2 pass and the fourth meets the refusal. This relies on one
    // copy being made for each thread.
    if (copies->fetch_add(1) != refused_at) return;
    if (way == Way::NoMemory) throw std::bad_alloc();
    *no_room = std::make_unique<NoRoomForAStack>();
  }
  void operator()() const { ran->fetch_add(1); }
};

TEST(StartThreads, StopsAtTheFirstRefusalAndKeepsTheThreadsItStarted) {
  struct Case {
    RefusingBody::Way way;
    std::size_t refused_at;
    int error_number;
  };
  const Case cases[] = {
      {RefusingBody::Way::NoMemory, 0, ENOMEM},
      {RefusingBody::Way::NoMemory, 3, ENOMEM},
      {RefusingBody::Way::NoStack, 0, EAGAIN},
      {RefusingBody::Way::NoStack, 3, EAGAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.way == RefusingBody::Way::NoMemory ? "no memory" : "no stack")
                                    << " at thread " << c.refused_at);
    std::atomic<std::size_t> copies{0};
    std::atomic<int> ran{0};
    std::unique_ptr<NoRoomForAStack> no_room;
    const RefusingBody body(c.way, c.refused_at, &copies, &ran, &no_room);
    std::vector<std::thread> threads;
    const auto refused = start_threads(threads, 8, body);
    // Ends the shortage before the checks, so that it does not last into them or into the next
    // case.
    no_room.reset();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error_number, c.error_number);
    // The refused thread leaves no entry: a refusal at thread 3 gives a list of exactly 3, each
    // still joinable and owned by the caller.
    ASSERT_EQ(threads.size(), c.refused_at);
    for (auto& t : threads) {
      ASSERT_TRUE(t.joinable());
      t.join();
    }
    EXPECT_EQ(ran.load(), static_cast<int>(c.refused_at));
  }
  // Without a refusal: all of them, and a list already full starts none.
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  EXPECT_FALSE(start_threads(threads, 5, [&] { ran.fetch_add(1); }));
  // The count is the size the list should reach, not a number to add: with 5 threads already
  // there, nothing starts and `ran` ends at 5, not 10.
  EXPECT_FALSE(start_threads(threads, 5, [&] { ran.fetch_add(1); }));
  ASSERT_EQ(threads.size(), 5u);
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
