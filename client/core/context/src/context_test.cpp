/*
 * Drives the compute-status wait and the cached cluster defaults against a fake API, with no
 * network. reporting scripts the statuses that successive reads return, and wait runs the
 * coroutine to its end with Idle as the wanted status. The tests then compare the outcome, its
 * error text and the number of reads. The timing cases use real time, so their durations are short
 * or leave a wide margin. The defaults test calls the getter repeatedly on one slot to see when it
 * asks the API again.
 */
#include "client_core/context/context.hpp"

#include <gtest/gtest.h>

#include "client_core/log.hpp"
#include "oz_test/fake_api.hpp"

namespace {

using namespace std::chrono_literals;
using api_models::ComputeStatusModel;
using client_core::context::ClusterDefaultsSlot;
using oz_test::FakeApi;
using oz_test::run_sync;
using oz_test::uuid_of;

api_models::ComputeModel cluster(ComputeStatusModel s) {
  api_models::ComputeModel c;
  c.id = uuid_of(2);
  c.status = s;
  return c;
}

// The cluster reports the statuses in turn, the last one from then on.
std::shared_ptr<FakeApi> reporting(std::vector<ComputeStatusModel> statuses) {
  auto api = std::make_shared<FakeApi>();
  // The counter sits behind a shared pointer so that the lambda can advance it without being
  // mutable, and copies of the callback keep counting together.
  auto next = std::make_shared<std::size_t>(0);
  api->on_get_compute_cluster = [statuses, next](oz_test::Uuid, oz_test::Uuid) -> client_core::Result<api_models::ComputeModel> {
    // With {Starting, Idle}, reads 0, 1 and 2 use indexes 0, 1 and 1.
    const auto i = std::min(*next, statuses.size() - 1);
    ++*next;
    return cluster(statuses[i]);
  };
  return api;
}

client_core::Result<client_core::Unit> wait(const std::shared_ptr<FakeApi>& api, std::chrono::nanoseconds initial,
                                            std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout) {
  return run_sync(client_core::context::wait_for_compute_status(api, uuid_of(1), uuid_of(2), ComputeStatusModel::Idle,
                                                                initial, interval, timeout));
}

TEST(ComputeWait, StatusesDecideTheNumberOfReadsAndTheOutcome) {
  struct Case {
    const char* name;
    std::vector<ComputeStatusModel> statuses;
    // Counts the read made before the initial wait as well as one read per try, so success at try
    // 2 means 4 reads.
    std::size_t reads;
    std::string error;  // empty: success
  };
  // The timings used below allow (300 - 30) / 3 = 90 tries, and the first read makes 91. The text
  // says 0 seconds because 300ms is cut down to whole seconds. Failed on the first read does not
  // end the wait; the same status at try 0 does, hence 2 reads.
  const Case cases[] = {
      {"idle at once", {ComputeStatusModel::Idle}, 1, ""},
      {"idle at try 2", {ComputeStatusModel::Starting, ComputeStatusModel::Starting, ComputeStatusModel::Running,
                         ComputeStatusModel::Idle}, 4, ""},
      {"failed at the first read waits for try 0", {ComputeStatusModel::Failed}, 2, "Compute cluster in failed state"},
      {"never idle", {ComputeStatusModel::Starting},
       91, "Compute context failed to reach desired state Idle after polling for 0 seconds"},
      {"stopped is not an outcome", {ComputeStatusModel::Stopped}, 91,
       "Compute context failed to reach desired state Idle after polling for 0 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = reporting(c.statuses);
    auto r = wait(api, 30ms, 3ms, 300ms);
    EXPECT_EQ(api->count("get_compute_cluster"), c.reads);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), client_core::ClientError::Kind::Other);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ComputeWait, IdleAtOnceSkipsTheInitialWait) {
  auto api = reporting({ComputeStatusModel::Idle});
  const auto start = std::chrono::steady_clock::now();
  // The 5s bound lies under the 10s initial wait, so a single sleep before returning would break
  // the test.
  ASSERT_TRUE(wait(api, 10s, 1s, 20s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ComputeWait, TimeoutTextNamesWholeSeconds) {
  auto api = reporting({ComputeStatusModel::Running});
  // (1000 - 900) / 100 leaves one try, which with the first read gives the 2 reads expected below.
  auto r = wait(api, 900ms, 100ms, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Compute context failed to reach desired state Idle after polling for 1 seconds");
  EXPECT_EQ(api->count("get_compute_cluster"), 2u);
}

TEST(ComputeWait, AFailedReadEndsTheWait) {
  auto api = std::make_shared<FakeApi>();
  int n = 0;
  api->on_get_compute_cluster = [&](oz_test::Uuid, oz_test::Uuid) -> client_core::Result<api_models::ComputeModel> {
    // The first read succeeds, so the error arrives at try 0. The limits would allow many more
    // tries, and n staying at 2 shows that a read error is returned at once, with its own kind,
    // not retried.
    if (n++ == 0) return cluster(ComputeStatusModel::Starting);
    return tl::unexpected(client_core::ClientError::status(503, "u", "busy"));
  };
  auto r = wait(api, 1ms, 1ms, 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), client_core::ClientError::Kind::StatusError);
  EXPECT_EQ(n, 2);
}

TEST(ComputeWait, EachTryLogsItsNumberAndStatus) {
  auto sink = std::make_shared<client_core::log::CaptureSink>();
  client_core::log::set_output(sink);
  // Starting is used up by the first read, which logs neither message. The logged tries therefore
  // begin with Running at try 0.
  auto api = reporting({ComputeStatusModel::Starting, ComputeStatusModel::Running, ComputeStatusModel::Idle});
  ASSERT_TRUE(wait(api, 1ms, 1ms, 100ms).has_value());
  client_core::log::set_output(nullptr);
  std::vector<std::string> messages;
  // The sink captures events from other targets too, so they are filtered out before the exact
  // comparison.
  for (const auto& e : sink->events())
    if (e.target == "client_core::context") messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Polling compute status (try 0)", "Got compute status Running",
                                                "Polling compute status (try 1)", "Got compute status Idle"}));
}

TEST(ClusterDefaults, FetchedOnceAndAFailureLeavesTheSlotEmpty) {
  auto api = std::make_shared<FakeApi>();
  int n = 0;
  api->on_get_workspace_cluster_defaults =
      [&](oz_test::Uuid) -> client_core::Result<std::optional<api_models::WorkspaceClusterDefaultsModel>> {
    // The first call fails and the second answers with no defaults. That empty answer is a success
    // and must be remembered as well.
    if (n++ == 0) return tl::unexpected(client_core::ClientError::other("down"));
    return std::nullopt;
  };
  ClusterDefaultsSlot slot;
  auto get = [&] { return run_sync(client_core::context::get_cluster_defaults(api, uuid_of(1), slot)); };
  auto first = get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "down");
  // An empty slot means not fetched yet, so a failure must leave it empty for the next call to ask
  // again.
  EXPECT_FALSE(slot.has_value());
  for (int i = 0; i < 3; ++i) {
    auto r = get();
    ASSERT_TRUE(r.has_value());
    // The outer result holds a value while the optional inside it is empty.
    EXPECT_FALSE(r->has_value());
  }
  // One failed call and one successful call; the last two rounds of the loop were served from the
  // slot.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(client_core::context::failed_state_error().text(), "Compute cluster in failed state");
}

}  // namespace
