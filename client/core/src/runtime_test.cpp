#include "client_core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace client_core::runtime
