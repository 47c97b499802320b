/*
 * Tests how the backend client builds requests, sends them and judges the answers. Most tests run
 * on a fixture whose client talks to a fake service: a test queues answers, runs a builder to
 * completion, then inspects the result or the requests the fake recorded. Queued answers are used
 * up in the order they were pushed, so pushes must match the order of the calls. One test builds a
 * client on the real transport instead, and the user agent test needs no client.
 */
#include "ostrel_backend_client/client.hpp"

#include "ostrel_backend_client/bodies.hpp"

#include <gtest/gtest.h>

#include "api_models/pagination.hpp"
#include "oz_test/fake_http_service.hpp"
#include "oz_test/test_io.hpp"

namespace ostrel_backend_client::client {
namespace {

using oz_test::Answer;
using oz_test::FakeHttpService;
using oz_test::run;

// A real record reader of the REST API, its errors passed on as they are.
json_reader::Result<api_models::PaginationInfo> read_pagination(std::string_view body) {
  return json_reader::decode(body, api_models::read_pagination_info);
}

class ClientTest : public ::testing::Test {
 protected:
  // Must stay declared before client_: members are initialised in declaration order, and client_'s
  // initialiser reads this pointer. Sharing it lets a test queue answers and read requests on the
  // very object the client sends through.
  std::shared_ptr<FakeHttpService> fake_ = std::make_shared<FakeHttpService>();
  BackendClient client_{"https://api.test", fake_};
};

// The first parameter actually appended gets the question mark and later ones an ampersand,
// whichever appender adds them. Only the built URL is read here; nothing is sent.
TEST_F(ClientTest, QueryParametersOpenWithQuestionMarkThenAmpersand) {
  auto uuid = *contract_utils::Uuid::parse("6F1C1B0C-5D3A-4E55-9A55-0123456789AB");
  struct Case {
    std::string name;
    RequestBuilder builder;
    std::string url;
  };
  std::vector<Case> cases;
  cases.push_back({"page limit offset",
                   client_.get("/api/v1/workspace").query("page", 1).query("limit", 1000).query("offset", 0),
                   "https://api.test/api/v1/workspace?page=1&limit=1000&offset=0"});
  // The absent value must not use up the question mark, so name still opens the query.
  cases.push_back({"absent uuid changes nothing",
                   client_.get("/api/v1/q").query_opt("cluster_id", std::nullopt).query_str("name", "a"),
                   "https://api.test/api/v1/q?name=a"});
  // The identifier was parsed from upper case and comes out in lower case.
  cases.push_back({"mixed appenders", client_.get("/p").query_opt("organization_id", uuid).query("page", -3).query_str("s", "x"),
                   "https://api.test/p?organization_id=6f1c1b0c-5d3a-4e55-9a55-0123456789ab&page=-3&s=x"});
  // A space becomes %20 rather than a plus sign, and a literal plus becomes %2B, so the two stay
  // distinct.
  cases.push_back({"reserved characters are encoded", client_.get("/p").query_str("name", "a&b c+d#e"),
                   "https://api.test/p?name=a%26b%20c%2Bd%23e"});
  cases.push_back({"statuses joined by comma", client_.get("/p").query_str("status", "Running,Stopped"),
                   "https://api.test/p?status=Running%2CStopped"});
  // Encoding works byte by byte: the two bytes C3 A9 give %C3%A9. The marks - . _ ~ stay as they
  // are, while the slash is encoded.
  cases.push_back({"utf-8 bytes and unreserved marks", client_.get("/p").query_str("name", "\xC3\xA9-._~/"),
                   "https://api.test/p?name=%C3%A9-._~%2F"});
  for (auto& c : cases) EXPECT_EQ(c.builder.url(), c.url) << c.name;
  EXPECT_FALSE(client_.get("/p").query_opt("x", std::nullopt).has_query());
}

// A builder takes its authorization when it is started, so a later token change leaves it alone.
// Copies of a client share the token: setting it through the copy shows in the next builder that
// client_ starts.
TEST_F(ClientTest, StartersCopyTheTokenAtTheirStart) {
  auto before = client_.get("/a");
  EXPECT_EQ(before.authorization(), "PLACEHOLDER");
  BackendClient copy = client_;
  copy.set_token("Bearer t1");
  auto after = client_.get("/a");
  EXPECT_EQ(after.authorization(), "Bearer t1");
  EXPECT_EQ(before.authorization(), "PLACEHOLDER");
  // Sent only after the token changed, so the recorded header proves that the builder's own value
  // goes out.
  run(std::move(before).execute());
  auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*http_service::find_header(sent[0].headers, "authorization"), "PLACEHOLDER");
}

TEST_F(ClientTest, ContentTypeOnlyWithABodyAndTheLastBodyWins) {
  run(client_.post("/a").json("{\"a\":1}").json("{\"b\":2}").execute());
  run(client_.post("/a").execute());
  auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, http_service::Method::Post);
  EXPECT_EQ(sent[0].body, std::optional<std::string>("{\"b\":2}"));
  // Counted by hand because a lookup by name yields a single header and would not reveal a
  // duplicate left by the first json call.
  int content_types = 0;
  for (const auto& h : sent[0].headers) content_types += h.name == "content-type";
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(*http_service::find_header(sent[0].headers, "content-type"), "application/json");
  EXPECT_EQ(http_service::find_header(sent[1].headers, "content-type"), nullptr);
  EXPECT_FALSE(sent[1].body);
}

// Any body passes with a 2xx status, even one that is not JSON; other statuses become an error
// carrying the status, the URL and the body text.
TEST_F(ClientTest, ExecuteJudgesOnlyTheStatus) {
  fake_->push(Answer{204, ""});
  fake_->push(Answer{200, "not json at all"});
  fake_->push(Answer{500, "oops"});
  fake_->push(Answer{404, "{\"message\":\"no such workspace\",\"errors\":{}}"});
  fake_->push(Answer{502, std::string("bad \xFF\xFE gateway")});
  EXPECT_TRUE(run(client_.del("/a").execute()));
  EXPECT_TRUE(run(client_.del("/a").execute()));
  auto e500 = run(client_.get("/a").execute());
  ASSERT_FALSE(e500);
  ASSERT_EQ(e500.error().kind(), BackendError::Kind::Status);
  EXPECT_EQ(e500.error().status_error().status, 500);
  EXPECT_EQ(e500.error().status_error().url, "https://api.test/a");
  EXPECT_EQ(e500.error().status_error().body, "oops");
  auto e404 = run(client_.get("/a").execute());
  ASSERT_FALSE(e404);
  EXPECT_EQ(e404.error().status_error().body, "{\"message\":\"no such workspace\",\"errors\":{}}");
  auto e502 = run(client_.get("/a").execute());
  ASSERT_FALSE(e502);
  // Each of the two invalid bytes, FF and FE, is replaced by its own U+FFFD (EF BF BD), so the
  // error's text is valid UTF-8.
  EXPECT_EQ(e502.error().status_error().body, "bad \xEF\xBF\xBD\xEF\xBF\xBD gateway");
}

// White space may follow the value, but nothing else. The columns count from 1: the page text is
// 63 characters long, so a second value starts at column 64. An empty body fails even with 204,
// which plain execute accepts.
TEST_F(ClientTest, ExecuteJsonDecodesExactlyOneValue) {
  const std::string page = R"({"page":1,"limit":2,"amount":3,"total_pages":4,"total_count":5})";
  struct Case {
    std::string name;
    Answer answer;
    std::optional<api_models::PaginationInfo> value;
    std::string cause;
  } cases[] = {
      {"value", Answer{200, page}, api_models::PaginationInfo{1, 2, 3, 4, 5}, ""},
      {"trailing white space", Answer{200, page + " \r\n\t\n"}, api_models::PaginationInfo{1, 2, 3, 4, 5}, ""},
      {"trailing value", Answer{200, page + page}, std::nullopt, "trailing characters at line 1 column 64"},
      {"empty 200", Answer{200, ""}, std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"empty 204", Answer{204, ""}, std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"missing field", Answer{200, R"({"page":1})"}, std::nullopt, "missing field `limit` at line 1 column 10"},
      {"negative amount", Answer{200, R"({"page":1,"limit":2,"amount":-3,"total_pages":4,"total_count":5})"},
       std::nullopt, "invalid value: integer `-3`, expected u64 at line 1 column 31"},
  };
  for (auto& c : cases) {
    fake_->push(c.answer);
    auto out = run(client_.get("/x").execute_json(read_pagination));
    if (c.value) {
      ASSERT_TRUE(out) << c.name;
      EXPECT_EQ(*out, *c.value) << c.name;
      continue;
    }
    ASSERT_FALSE(out) << c.name;
    // The status was a success, so an unreadable body is reported as a transport error of kind
    // Decode, not as a Status error.
    ASSERT_EQ(out.error().kind(), BackendError::Kind::HttpTransport) << c.name;
    const auto& e = out.error().http_error();
    EXPECT_EQ(e.kind, http_service::HttpClientError::Kind::Decode) << c.name;
    EXPECT_EQ(e.url, std::optional<std::string>("https://api.test/x")) << c.name;
    EXPECT_EQ(e.cause, std::optional<std::string>(c.cause)) << c.name;
    // Compares with the reader's own message for the same body, so the client must pass it on
    // unaltered.
    EXPECT_EQ(e.cause, std::optional<std::string>(read_pagination(c.answer.body).error().text())) << c.name;
    EXPECT_EQ(e.line().rfind("error decoding response body", 0), 0u) << c.name;
  }
  // The status is judged before the body is decoded: "denied" is not JSON, yet the result is the
  // 401.
  fake_->push(Answer{401, "denied"});
  auto denied = run(get_current_user(client_));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status_error().status, 401);
  EXPECT_EQ(fake_->requests().back().url, "https://api.test/api/v1/user/me");
}

TEST_F(ClientTest, AnAuthorizationThatCannotBeSentIsRefusedUnsent) {
  // Through the real chain, aimed at a port nobody listens on: the refusal
  // must come before any connection attempt and without a retry.
  ClientSettings settings;
  settings.retry.delay = std::chrono::milliseconds(1);
  BackendClient real("https://127.0.0.1:9", oz_test::test_io(), nullptr, settings);
  // The line feed would end the header early and let the rest pass for a header of its own.
  real.set_token("Bearer abc\ninjected: 1");
  auto out = run(real.get("/x").execute());
  ASSERT_FALSE(out);
  ASSERT_EQ(out.error().kind(), BackendError::Kind::Middleware);
  const auto& e = std::get<http_service::HttpClientError>(out.error().middleware_error().value);
  EXPECT_EQ(e.kind, http_service::HttpClientError::Kind::Builder);
  // The error text must not repeat the token.
  EXPECT_EQ(out.error().text().find("abc"), std::string::npos);
}

// Compared as one string, so added white space or reordered members fail. The identifier, given
// without hyphens in upper case, is written hyphenated in lower case; quotes and the line feed in
// the name are escaped.
TEST_F(ClientTest, CreateWorkspaceBodyIsCompactWithItsMembersInOrder) {
  CreateWorkspaceModel body{*contract_utils::Uuid::parse("6F1C1B0C5D3A4E559A550123456789AB"), "team \"a\"\n"};
  run(client_.post("/api/v1/workspace").json(body, write_create_workspace).execute());
  EXPECT_EQ(fake_->requests().back().body,
            std::optional<std::string>(
                "{\"organization_id\":\"6f1c1b0c-5d3a-4e55-9a55-0123456789ab\",\"name\":\"team \\\"a\\\"\\n\"}"));
}

// Without version headers, a null pointer, the agent is the bare name with no slash.
TEST(UserAgent, NamesTheClientVersionWhenKnown) {
  auto v = version_number::Version::parse("0.4.0b2");
  auto h = *version_number::Version::parse("1.2.3rc1");
  auto headers = version_number::make_version_headers(*v, h, {3, 11, 2});
  EXPECT_EQ(user_agent(&headers), "ostrel-zurud/0.4.0b2");
  EXPECT_EQ(user_agent(nullptr), "ostrel-zurud");
  EXPECT_EQ(headers.host_version_header, "1.2.3rc1");
}

}  // namespace
}  // namespace ostrel_backend_client::client
