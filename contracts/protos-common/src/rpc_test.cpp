// A standard header first: asio picks its allocator by what the library has
// declared so far, and every translation unit must pick the same one.
#include <memory>

#include <gtest/gtest.h>

#include "oz_test/scripted_rpc_service.hpp"
#include "oz_test/test_io.hpp"
#include "protos_client_compute/client.hpp"
#include "protos_client_control/client.hpp"

namespace rpc = protos_common::rpc;
namespace pc = protos_common;
namespace {

using oz_test::run;

// Builds a message frame from raw bytes, so a test can also send bytes that do not decode.
rpc::Frame msg(std::string s) { return rpc::Frame::of_message(pc::Bytes::from_string(std::move(s))); }
rpc::Frame end(int code = 0, std::string m = {}) { return rpc::Frame::end(rpc::Status::error(code, std::move(m))); }

// Scripts the frames of a unary answer and checks the resulting code and text. The byte 0x0f is a
// field tag: 15 is field 1 times 8 plus wire type 7, which does not exist. An empty message does
// decode, to a response without a query id, and submit_query itself accepts that.
TEST(UnaryCalls, OutcomeTable) {
  const std::string good = pc::SubmitQueryResponse{pc::QueryId{"x"}}.encode_to_string();
  struct Case {
    const char* what;
    std::vector<rpc::Frame> frames;
    int code;  // -1: success
    std::string text;
  } cases[] = {
      {"one message", {msg(good), end()}, -1, ""},
      {"no message, status 0", {end()}, 13, "Missing response message."},
      {"no message, a status", {end(5, "gone")}, 5, "gone"},
      {"message then a failing status", {msg(good), end(14, "later")}, 14, "later"},
      {"undecodable message", {msg("\x0f"), end()}, 13, "failed to decode Protobuf message: invalid wire type value: 7"},
      {"empty message", {msg(""), end()}, -1, ""},
  };
  for (auto& c : cases) {
    auto svc = std::make_shared<oz_test::ScriptedRpcService>();
    svc->answer_with(c.frames);
    protos_client_control::ClientServiceClient client(svc);
    auto r = run(client.submit_query({}));
    if (c.code < 0) {
      EXPECT_TRUE(r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, c.code) << c.what;
      EXPECT_EQ(r.error().message, c.text) << c.what;
    }
    // Each case has a fresh service, so one recorded request means the call was sent once, whether
    // it succeeded or failed.
    ASSERT_EQ(svc->seen.size(), 1u);
    EXPECT_EQ(svc->seen[0].path(), "/ostrel_zurud.control_plane.client.v1.ClientService/SubmitQuery");
  }
}

TEST(UnaryCalls, SizeLimitsAreOursAndExact) {
  const std::size_t limit = 64;
  auto svc = std::make_shared<oz_test::ScriptedRpcService>();
  // Both limits are 64 bytes, one for requests and one for answers.
  protos_client_compute::ClientServiceClient client(svc, rpc::Limits{limit, limit});
  // An answer of exactly the limit is accepted; one byte more is code 11.
  auto answer = [](std::size_t n) {
    protos_client_compute::ComputeVersions v;
    v.compute_plane_version = std::string(n, 'a');
    return protos_client_compute::GetComputeVersionsResponse{v}.encode_to_string();
  };
  // The string gains a tag byte and a length byte in each of the two nested messages, so 60 + 2 +
  // 2 = 64. The assertion guards this sum, on which the two cases below depend.
  ASSERT_EQ(answer(60).size(), limit);
  svc->answer_with({msg(answer(60)), end()});
  EXPECT_TRUE(run(client.get_compute_versions({})));
  svc->answer_with({msg(answer(61)), end()});
  auto over = run(client.get_compute_versions({}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, 11);
  EXPECT_EQ(over.error().message, "Error, decoded message length too large: found 65 bytes, the limit is: 64 bytes");

  // A request above the limit is refused before anything is sent.
  protos_client_compute::SubmitQueryRequest big;
  // The 100 bytes of plan need one tag byte and one length byte, hence the 102 in the expected
  // text.
  big.plan = pc::Bytes::copy_of(std::string(100, 'p'));
  auto refused = run(client.submit_query(big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 11);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(refused.error().message.rfind("Error, encoded message length too large: found 102 bytes", 0), 0u);
  // The two requests are the version calls above; the refused one added none.
  EXPECT_EQ(svc->seen.size(), 2u);
}

// Readiness is checked before the call is made, so the service must have recorded no request.
TEST(UnaryCalls, NotReadyIsUnknown) {
  auto svc = std::make_shared<oz_test::ScriptedRpcService>();
  svc->not_ready = "connection closed";
  protos_client_compute::ClientServiceClient client(svc);
  auto r = run(client.cancel_query({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 2);
  EXPECT_EQ(r.error().message, "Service was not ready: connection closed");
  EXPECT_TRUE(svc->seen.empty());
}

// A stream's message() has three outcomes: a message, an empty optional at a clean end, or an
// error holding the failing status. The first part covers a stream with no messages, the second
// two messages followed by a failure.
TEST(StatusStream, YieldsMessagesThenTheEndOrTheStatus) {
  auto svc = std::make_shared<oz_test::ScriptedRpcService>();
  protos_client_compute::ClientServiceClient client(svc);
  svc->answer_with({end()});
  // The lambda is a temporary that captures by reference, and the coroutine uses it while running.
  // It lives until the end of this full expression, so run has to finish the coroutine before
  // returning.
  auto empty = run([&]() -> asio::awaitable<bool> {
    const protos_common::QueryIdRequest req;
    auto s = co_await client.get_query_status(req);
    auto m = co_await s->message();
    co_return m && !*m;
  }());
  EXPECT_TRUE(empty);
  // The byte 0x08 is the tag of field 1 as a varint, so these messages carry status 1 and status
  // 3.
  svc->answer_with({msg("\x08\x01"), msg("\x08\x03"), end(14, "bye")});
  auto items = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    const protos_common::QueryIdRequest req;
    auto s = co_await client.get_query_status(req);
    for (;;) {
      auto m = co_await s->message();
      if (!m) {
        // Error codes are stored negated so that they share one list with the statuses: 1, 3, then
        // -14. A clean end would add nothing.
        out.push_back(-m.error().code);
        break;
      }
      if (!*m) break;
      out.push_back((*m)->status);
    }
    co_return out;
  }());
  EXPECT_EQ(items, (std::vector<int>{1, 3, -14}));
  EXPECT_TRUE(svc->seen.back().server_streaming);
}

// Default-constructed responses have their parts unset, and the accessors must report that as an
// error.
TEST(Accessors, MissingPartsAreErrorsNotCrashes) {
  EXPECT_FALSE(protos_client_control::result_of({}));
  EXPECT_FALSE(protos_client_control::query_id_of({}));
  EXPECT_FALSE(protos_client_compute::parts_of({}));
  EXPECT_FALSE(protos_client_compute::versions_of({}));
  // Here the id is present but is not a UUID, which must be told apart from a missing one.
  auto bad = protos_client_compute::query_id_of(pc::SubmitQueryResponse{pc::QueryId{"nope"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, pc::ResponseError::Kind::InvalidQueryId);
}

TEST(Metadata, OnlyVisibleAsciiValuesAndPlainKeysPass) {
  // False means no complaint. The explicit length 2 is needed because the literal starts with a
  // NUL, and the "-bin" suffix is what lets these bytes pass.
  EXPECT_FALSE(rpc::invalid_metadata({{"authorization", "Bearer abc"}, {"x-bin", std::string("\0\xff", 2)}}));
  // The first three entries fail on their value, the last three on their key. The value "zzq"
  // occurs in none of the error texts, so finding it would mean the value was shown.
  for (auto md : std::vector<rpc::Metadata>{{{"a", "tab\there"}}, {{"a", "caf\xc3\xa9"}}, {{"a", "x\x7f"}},
                                            {{"Upper", "zzq"}}, {{"", "zzq"}}, {{"a b", "zzq"}}}) {
    auto why = rpc::invalid_metadata(md);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->find(md[0].second), std::string::npos) << "the value must not be shown";
  }
}

TEST(Metadata, VisibleAsciiWithAndWithoutTabs) {
  EXPECT_TRUE(rpc::is_visible_ascii(" Bearer ~x"));
  EXPECT_TRUE(rpc::is_visible_ascii(""));
  // The bytes 0x1f and 0x7f lie just outside the visible range, whose ends, space and "~", are
  // accepted above.
  for (std::string_view s : {"tab\there", "caf\xc3\xa9", "x\x7f", "x\x1f"}) EXPECT_FALSE(rpc::is_visible_ascii(s)) << s;
  EXPECT_TRUE(rpc::is_visible_ascii_or_tab("tab\there"));
  // Only the tab is added to the allowed set; a line feed is still refused.
  for (std::string_view s : {"caf\xc3\xa9", "x\x7f", "line\nfeed"}) EXPECT_FALSE(rpc::is_visible_ascii_or_tab(s)) << s;
}

}  // namespace
