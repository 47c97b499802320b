// The scheduler operations over a scripted call service: what each one
// sends, re-sends and logs.
#include <deque>

#include <gtest/gtest.h>

#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"

namespace {

using namespace ostrel_zurud::query_scheduler;

// Answers each call with the next scripted status (0: one empty message).
class Scripted : public rpc::Service {
 public:
  explicit Scripted(std::deque<int> codes) : codes_(std::move(codes)) {}
  // Records the request before picking the answer, so failed asks are counted too. Once the script
  // runs dry the code is 0, which lets an empty script answer any number of calls.
  asio::awaitable<rpc::CallResult> call(rpc::Request request) override {
    requests.push_back(std::move(request));
    const int code = codes_.empty() ? 0 : codes_.front();
    if (!codes_.empty()) codes_.pop_front();
    std::vector<rpc::Frame> frames;
    if (code == 0) frames.push_back(rpc::Frame::of_message({}));
    // A failure travels in the end frame of a normal response, not as an error of call itself.
    frames.push_back(rpc::Frame::end(rpc::Status::error(code, code ? "scripted" : "")));
    co_return rpc::Response{{}, std::make_unique<rpc::FixedBody>(std::move(frames))};
  }
  // In call order: with retries, index 0 is the first ask.
  std::vector<rpc::Request> requests;

 private:
  std::deque<int> codes_;
};

// Points the process-wide log output at its own sink and clears it on destruction. A second
// fixture takes the output over, so the first one's sink gets nothing logged after that.
struct Fixture {
  explicit Fixture(std::deque<int> codes) : svc(std::make_shared<Scripted>(std::move(codes))) {
    client_core::log::set_output(sink);
  }
  ~Fixture() { client_core::log::set_output(nullptr); }
  SchedulerClient client() const { return SchedulerClient{protos_client_compute::ClientServiceClient(svc), svc}; }
  // Matches message and target both, so warnings logged under another target are not counted.
  std::vector<client_core::log::Event> warnings(std::string_view message) const {
    std::vector<client_core::log::Event> out;
    for (auto& e : sink->events())
      if (e.message == message && e.target == kTarget) out.push_back(e);
    return out;
  }
  // Shared with the clients handed out, so the recorded requests can still be read after a client
  // is gone.
  std::shared_ptr<Scripted> svc;
  std::shared_ptr<client_core::log::CaptureSink> sink =
      std::make_shared<client_core::log::CaptureSink>(client_core::log::Level::Warn);
};

// Parsed from upper case on purpose of the check below, which expects lower-case text in the
// request.
const contract_utils::Uuid kId = *contract_utils::Uuid::parse("A0B1C2D3-E4F5-4617-8899-AABBCCDDEEFF");

TEST(GetQueryPlans, UnavailableIsAskedAgainOnTheBackOff) {
  // 14 is UNAVAILABLE: two refusals and one reply make three requests and two warnings.
  Fixture f({14, 14, 0});
  const auto start = std::chrono::steady_clock::now();
  auto r = client_core::runtime::block_on(get_query_plans(f.client(), kId, true, true));
  const auto took = std::chrono::steady_clock::now() - start;
  // The outer value is block_on's own result, the inner one the operation's.
  ASSERT_TRUE(r && *r);
  EXPECT_GE(took, std::chrono::milliseconds(150));  // 50 + 100 ms
  ASSERT_EQ(f.svc->requests.size(), 3u);
  auto req = protos_client_compute::GetQueryPlansRequest::decode(f.svc->requests[0].message);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->query_id->query_id, "a0b1c2d3-e4f5-4617-8899-aabbccddeeff");
  EXPECT_EQ(req->field_mask->paths, (std::vector<std::string>{"plans.ir", "plans.phys"}));
  const auto retrying = f.warnings("Retrying");
  ASSERT_EQ(retrying.size(), 2u);
  EXPECT_EQ(retrying[0].fields[0].name, "error");
  EXPECT_EQ(retrying[1].fields[1].name, "elapsed_ms");
  // The second warning comes after the first sleep of 50 ms, which its elapsed time must include.
  EXPECT_GE(std::stoll(retrying[1].fields[1].value), 50);

  // 5 is NOT_FOUND, which is not asked again: one request and an error.
  Fixture other({5});
  auto failed = client_core::runtime::block_on(get_query_plans(other.client(), kId, false, false));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(other.svc->requests.size(), 1u);
}

// One scripted code per operation. The second is UNAVAILABLE, and it too is logged after a single
// ask, without a retry.
TEST(CancelAndDelete, FailuresAreLoggedNotReturned) {
  Fixture f({5, 14});
  ASSERT_TRUE(client_core::runtime::block_on(cancel_query(f.client(), kId)));
  ASSERT_TRUE(client_core::runtime::block_on(delete_query_result(f.client(), kId)));
  ASSERT_EQ(f.warnings("CancelQuery failed").size(), 1u);
  ASSERT_EQ(f.warnings("DeleteQueryResult failed").size(), 1u);
  EXPECT_NE(f.warnings("CancelQuery failed")[0].fields[0].value.find("status: 5"), std::string::npos);
  EXPECT_EQ(f.svc->requests[1].method, "DeleteQueryResult");
}

TEST(AwaitQueryResult, DeadlinesAndUnavailableAnswers) {
  {
    Fixture f({});
    auto r = client_core::runtime::block_on(await_query_result(f.client(), kId, 0));
    ASSERT_TRUE(r && *r);
    EXPECT_FALSE(**r) << "a zero wait times out before sending";
    EXPECT_TRUE(f.svc->requests.empty());
  }
  {
    // 4 is DEADLINE_EXCEEDED, so the empty answer comes from the status, long before the 5 seconds
    // are over.
    Fixture f({4});
    auto r = client_core::runtime::block_on(await_query_result(f.client(), kId, 5000));
    ASSERT_TRUE(r && *r);
    EXPECT_FALSE(**r) << "DEADLINE_EXCEEDED is the time-out";
    ASSERT_EQ(f.svc->requests.size(), 1u);
    ASSERT_TRUE(f.svc->requests[0].timeout);
    EXPECT_LE(*f.svc->requests[0].timeout, std::chrono::milliseconds(5000));
    // The request carries the time left, which is a little under 5000 ms; the lower bound allows a
    // slow machine one second.
    EXPECT_GT(*f.svc->requests[0].timeout, std::chrono::milliseconds(4000));
  }
  {
    // An answer without its parts is the accessor's error.
    Fixture f({0});
    auto r = client_core::runtime::block_on(await_query_result(f.client(), kId, 5000));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), "GetQueryResultResponse is missing query_result");
  }
}

TEST(AwaitQueryResult, EveryAcceptedTimeoutAsksWithTheTimeLeft) {
  using std::chrono::milliseconds;
  // 3,153,600,000,000 ms. A signed 64-bit count of nanoseconds spans about 292 years, so a wait
  // capped at the clock's end still exceeds this after the time already on the clock is taken off.
  constexpr std::int64_t kCentury = 100LL * 365 * 24 * 3600 * 1000;
  // Bounds instead of one exact value, since some time passes between fixing the deadline and
  // sending.
  struct Case {
    std::uint64_t timeout_ms;
    milliseconds at_least;  // of the request's deadline
    milliseconds at_most;
  } cases[] = {
      // Under a millisecond left still counts as one: the time left rounds up.
      {1, milliseconds(1), milliseconds(1)},
      {2, milliseconds(1), milliseconds(2)},
      // Beyond what the clock holds, the deadline is the farthest it can be.
      {10'000'000'000'000ULL, milliseconds(kCentury), milliseconds(10'000'000'000'000LL)},
      {kMaxResultTimeoutMs, milliseconds(kCentury), milliseconds(static_cast<std::int64_t>(kMaxResultTimeoutMs))},
      {UINT64_MAX, milliseconds(kCentury), milliseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    Fixture f({5});  // NOT_FOUND ends the wait at once
    auto r = client_core::runtime::block_on(await_query_result(f.client(), kId, c.timeout_ms));
    ASSERT_TRUE(r);
    EXPECT_TRUE(!*r && r->error().grpc_status_value().code == 5) << "the wait ended without asking";
    // Checked without a fatal assertion: the bad case is skipped before its missing request is
    // read, and the remaining cases still run.
    if (f.svc->requests.size() != 1u || !f.svc->requests[0].timeout) {
      ADD_FAILURE() << f.svc->requests.size() << " requests";
      continue;
    }
    EXPECT_GE(*f.svc->requests[0].timeout, c.at_least);
    EXPECT_LE(*f.svc->requests[0].timeout, c.at_most);
  }
}

}  // namespace
