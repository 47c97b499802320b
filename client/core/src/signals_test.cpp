// The one-shot answer and the cancellation flag. (Moved here with them from
// the observer's queue.)

#include "client_core/signals.hpp"

#include <gtest/gtest.h>

#include "oz_test/run.hpp"

namespace client_core::runtime {
namespace {

TEST(OneShotAndCancel, AnswerDropAndCancellationCallbacks) {
  OneShot answered;
  auto s1 = answered.sender();
  s1.answer();
  EXPECT_TRUE(oz_test::run(answered.wait()));
  OneShot dropped;
  { auto s2 = dropped.sender(); }
  EXPECT_FALSE(oz_test::run(dropped.wait()));

  CancelToken token;
  int calls = 0;
  token.on_cancel([&] { ++calls; });
  CancelToken clone = token;
  clone.cancel();
  token.cancel();
  token.on_cancel([&] { ++calls; });  // runs at once
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace client_core::runtime
