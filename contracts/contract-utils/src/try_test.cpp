#include "contract_utils/try.hpp"

#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

using Text = tl::expected<std::string, std::string>;
using Done = tl::expected<void, std::string>;

Text text(bool ok) {
  if (ok) return std::string("value");
  return tl::unexpected(std::string("failed"));
}
Done done(bool ok) {
  if (ok) return {};
  return tl::unexpected(std::string("not done"));
}

// What the enclosing function did: the steps it reached and its result.
struct Outcome {
  std::vector<std::string> steps;
  Text result;
};

Outcome plain(bool first, bool second) {
  Outcome run;
  run.result = [&]() -> Text {
    const std::string a = OZ_TRY(text(first));
    run.steps.push_back(a);
    OZ_TRY(done(second));
    run.steps.push_back("after done");
    return a + "!";
  }();
  return run;
}

asio::awaitable<Text> awaited_text(bool ok) { co_return text(ok); }
asio::awaitable<Done> awaited_done(bool ok) { co_return done(ok); }

Outcome coroutine(bool first, bool second) {
  Outcome run;
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<Text> {
    OZ_CO_TRY(a, co_await awaited_text(first));
    run.steps.push_back(*a);
    OZ_CO_CHECK(co_await awaited_done(second));
    run.steps.push_back("after done");
    co_return *a + "!";
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr, Text r) { run.result = std::move(r); });
  io.run();
  return run;
}

// The conversion of the mapped forms: an overload set, which they name as a
// call does.
std::string converted(std::string e) { return "converted: " + e; }
std::string converted(std::unique_ptr<int> code) { return "code " + std::to_string(*code); }

Outcome plain_mapped(bool first, bool second) {
  Outcome run;
  run.result = [&]() -> Text {
    const std::string a = OZ_TRY_MAP(text(first), converted);
    run.steps.push_back(a);
    OZ_TRY_MAP(done(second), converted);
    run.steps.push_back("after done");
    return a + "!";
  }();
  return run;
}

Outcome coroutine_mapped(bool first, bool second) {
  Outcome run;
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<Text> {
    OZ_CO_TRY_MAP(a, co_await awaited_text(first), converted);
    run.steps.push_back(*a);
    OZ_CO_CHECK_MAP(co_await awaited_done(second), converted);
    run.steps.push_back("after done");
    co_return *a + "!";
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr, Text r) { run.result = std::move(r); });
  io.run();
  return run;
}

// Every form: the value on success, and on failure the error itself (through
// the conversion of a mapped form) with nothing after the failed step run.
TEST(Try, ReturnsTheValueOrTheErrorAndStopsThere) {
  struct Case {
    bool first, second;
    std::vector<std::string> steps;
    Text result;
  };
  const Case cases[] = {
      {true, true, {"value", "after done"}, std::string("value!")},
      {false, true, {}, tl::unexpected(std::string("failed"))},
      {true, false, {"value"}, tl::unexpected(std::string("not done"))},
  };
  for (const auto& c : cases) {
    for (const Outcome& run : {plain(c.first, c.second), coroutine(c.first, c.second)}) {
      EXPECT_EQ(run.steps, c.steps);
      EXPECT_EQ(run.result, c.result);
    }
    const Text mapped = c.result ? c.result : tl::unexpected(converted(c.result.error()));
    for (const Outcome& run : {plain_mapped(c.first, c.second), coroutine_mapped(c.first, c.second)}) {
      EXPECT_EQ(run.steps, c.steps);
      EXPECT_EQ(run.result, mapped);
    }
  }
}

// The value is moved out of the result: a move-only value passes; the error
// converts to the enclosing function's error type.
TEST(Try, MovesTheValueAndConvertsTheError) {
  auto owned = [](bool ok) -> tl::expected<std::unique_ptr<int>, const char*> {
    if (ok) return std::make_unique<int>(7);
    return tl::unexpected<const char*>("no value");
  };
  auto use = [&](bool ok) -> tl::expected<int, std::string> {
    std::unique_ptr<int> p = OZ_TRY(owned(ok));
    return *p;
  };
  EXPECT_EQ(use(true), 7);
  const tl::expected<int, std::string> failed = use(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no value");

  // A mapped form moves the error into the conversion: a move-only one passes.
  auto coded = [](bool ok) -> tl::expected<int, std::unique_ptr<int>> {
    if (ok) return 1;
    return tl::unexpected(std::make_unique<int>(7));
  };
  auto use_coded = [&](bool ok) -> tl::expected<int, std::string> { return OZ_TRY_MAP(coded(ok), converted) + 1; };
  EXPECT_EQ(use_coded(true), 2);
  const tl::expected<int, std::string> refused = use_coded(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "code 7");
}

}  // namespace
