// The REST transport against the local service: TLS with its CA, the wire
// form of requests, retries with short waits, cancellation, redirects and
// broken answers.

#include <gtest/gtest.h>

#include <asio/strand.hpp>
#include <curl/curl.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <future>
#include <set>

#include "ostrel_backend_client/client.hpp"
#include "oz_test/peer_test.hpp"
#include "oz_test/test_io.hpp"
#include "oz_test/wait_log.hpp"

namespace ostrel_backend_client::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using oz_test::header_values;
using oz_test::run;

// A reader's error: what execute_json needs of one is its text().
struct ReadError {
  std::string message;
  const std::string& text() const { return message; }
};

// nlohmann's parse throws on empty input and on anything left after the value, so both an empty
// body and {"a":1} x end in the catch. Handing the failure back as a value lets execute_json turn
// it into its own decoding error.
tl::expected<json, ReadError> read_json(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const std::exception& e) {
    return tl::unexpected(ReadError{e.what()});
  }
}

class RestPeerTest : public oz_test::PeerTest {
 protected:
  static void SetUpTestSuite() { start_service("rest"); }

  // A skip in the base's SetUp returns from the base's function alone, so this one has to ask
  // IsSkipped itself before it goes on.
  void SetUp() override {
    PeerTest::SetUp();
    if (IsSkipped()) return;
    http_service::set_span_sink(spans_);
  }
  // The sink is set for no client in particular, so it is taken away here, or spans of later work
  // would still go to this fixture's capture.
  void TearDown() override {
    PeerTest::TearDown();
    http_service::set_span_sink(nullptr);
  }

  // Short waits and time-outs; the shape of the chain is the product's.
  static ClientSettings quick(std::chrono::milliseconds total = 5s) {
    // Five attempts with waits that start from 20 ms keep the retry cases quick. Tests about
    // time-outs pass a smaller total than the 5 s default.
    ClientSettings s;
    s.retry.delay = 20ms;
    s.transport.connect_timeout = 2s;
    s.transport.total_timeout = total;
    return s;
  }

  // The CA locations are read from the environment at each call and replace whatever the settings
  // held, so a test that changes SSL_CERT_FILE must do it before it calls this. An empty base
  // means the service's HTTPS origin. The client is given the address of versions_, a fixture
  // member that stays in place until the test's body has ended.
  std::unique_ptr<BackendClient> client(ClientSettings s = quick(), std::string base = {}) {
    s.transport.ca = tls::ca_locations_from_env();
    return std::make_unique<BackendClient>(base.empty() ? service_->https_origin() : base, oz_test::test_io(),
                                           &versions_, std::move(s));
  }

  // Counted from the spans and not from the service's log, so attempts that never reach the
  // service, such as refused connections, count too. The number covers all that the present sink
  // has captured: a test that counts case by case must put in a new one.
  std::size_t attempts() const { return spans_->spans().size(); }

  version_number::VersionHeaders versions_ = version_number::make_version_headers(
      *version_number::Version::parse("0.4.0b2"), *version_number::Version::parse("1.2.3"), {3, 11, 0});
  std::shared_ptr<http_service::CaptureSpanSink> spans_ = std::make_shared<http_service::CaptureSpanSink>();
};

// Three requests leave one client: two GETs before set_token and a POST after it. The log is then
// read by position, so the order of the calls matters.
TEST_F(RestPeerTest, RequestsCarryTheExactTargetAndTheFixedHeaders) {
  auto c = client();
  auto user = run(c->get("/api/v1/user/me").execute_json(read_json));
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ((*user)["email"], "ada@example.test");
  ASSERT_TRUE(run(c->get("/api/v1/workspace")
                      .query("page", 1)
                      .query("limit", 1000)
                      .query_str("name", "a b&c+d#e")
                      .execute()));
  // The token is given whole, scheme word included, and is expected unchanged in the authorization
  // header of the next request.
  c->set_token("Bearer tok-1");
  auto posted = run(c->post("/api/v1/transport-probe").json("{\"name\":\"x\"}").execute());
  ASSERT_FALSE(posted);  // the fake has no such route
  EXPECT_EQ(posted.error().status_error().status, 404);

  auto log = service_->log();
  // Fatal, because the lines below index the log. It also shows that the 404 was not retried: a
  // second POST would make four entries.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["target"], "/api/v1/user/me");
  // Values are percent-encoded and keep the order of the query calls: the space becomes %20 and
  // not a plus, & becomes %26, + becomes %2B and # becomes %23. Left bare, the & would start a new
  // parameter and the # would cut the target short.
  EXPECT_EQ(log[1]["target"], "/api/v1/workspace?page=1&limit=1000&name=a%20b%26c%2Bd%23e");
  for (const auto& entry : log) {
    EXPECT_EQ(entry["scheme"], "https");
    EXPECT_EQ(header_values(entry, "user-agent"), std::vector<std::string>{"ostrel-zurud/0.4.0b2"});
    EXPECT_EQ(header_values(entry, "x-client-version"), std::vector<std::string>{"0.4.0b2"});
    EXPECT_EQ(header_values(entry, "x-ostrel-version"), std::vector<std::string>{"1.2.3"});
  }
  // Comparing whole vectors also fails when a header is sent twice, which a look at the first
  // value alone would miss.
  EXPECT_EQ(header_values(log[0], "authorization"), std::vector<std::string>{"PLACEHOLDER"});
  EXPECT_EQ(header_values(log[1], "authorization"), std::vector<std::string>{"PLACEHOLDER"});
  EXPECT_TRUE(header_values(log[0], "content-type").empty());
  EXPECT_TRUE(header_values(log[1], "content-type").empty());
  EXPECT_EQ(log[2]["method"], "POST");
  EXPECT_EQ(header_values(log[2], "authorization"), std::vector<std::string>{"Bearer tok-1"});
  EXPECT_EQ(header_values(log[2], "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(log[2]["body"], "{\"name\":\"x\"}");
}

// The results are dropped on purpose: what counts is what the service received, whatever it
// answered.
TEST_F(RestPeerTest, MethodsWithAndWithoutBodies) {
  auto c = client();
  run(c->post("/api/v1/thing").execute());
  run(c->put("/api/v1/thing").json("{}").execute());
  run(c->del("/api/v1/thing").execute());
  run(c->patch("/api/v1/user").json("{\"a\":null}").execute());
  auto log = service_->log();
  ASSERT_EQ(log.size(), 4u);
  const char* methods[] = {"POST", "PUT", "DELETE", "PATCH"};
  const char* bodies[] = {"", "{}", "", "{\"a\":null}"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i]["method"], methods[i]);
    EXPECT_EQ(log[i]["body"], bodies[i]);
    // A content type goes with a body and only then: PUT and PATCH carry exactly one, while POST
    // and DELETE without json() carry none.
    EXPECT_EQ(header_values(log[i], "content-type").size(), std::string(bodies[i]).empty() ? 0u : 1u) << methods[i];
    // libcurl can add "Expect: 100-continue" to a request with a body on its own account, which
    // makes it wait for an interim answer first; none may appear on the wire.
    EXPECT_TRUE(header_values(log[i], "expect").empty());
  }
}

// The steps answer successive requests in turn, and a sticky one goes on answering. Two 429s and a
// 200 thus take three attempts, an endless 429 stops at the fifth, and a 503 is final at once.
TEST_F(RestPeerTest, RetriesFollowTheStatusSequence) {
  struct Case {
    std::string name;
    json steps;
    std::size_t attempts;
    std::uint16_t status;
  } cases[] = {
      {"429 429 200", json::array({{{"status", 429}}, {{"status", 429}}, {{"status", 200}, {"json", {{"n", 1}}}}}), 3,
       200},
      {"five 429", json::array({{{"status", 429}, {"body", "slow down"}, {"sticky", true}}}), 5, 429},
      {"503 once", json::array({{{"status", 503}, {"body", "down"}}}), 1, 503},
  };
  for (const auto& c : cases) {
    // Log and spans both add up across cases. Without a fresh start the second case would count 3
    // + 5 = 8 attempts instead of 5.
    service_->reset();
    spans_ = std::make_shared<http_service::CaptureSpanSink>();
    http_service::set_span_sink(spans_);
    service_->script("GET /api/v1/user/me", c.steps);
    // The temporary client lives to the end of the full expression, so it is still there while run
    // drives the call.
    auto out = run(client()->get("/api/v1/user/me").execute_json(read_json));
    EXPECT_EQ(service_->log().size(), c.attempts) << c.name;
    EXPECT_EQ(attempts(), c.attempts) << c.name;
    if (c.status == 200) {
      EXPECT_TRUE(out) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      // Fatal, since the next line reads the status error, which is there for this kind.
      ASSERT_EQ(out.error().kind(), BackendError::Kind::Status) << c.name;
      EXPECT_EQ(out.error().status_error().status, c.status) << c.name;
    }
  }
}

TEST_F(RestPeerTest, AClosedPortGivesFiveAttemptsAndTheConnectionError) {
  // A port that was just free: bound, then released.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
  // then tells which. The socket never listens.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto out = run(client(quick(), base)->get("/api/v1/user/me").execute());
  ASSERT_FALSE(out);
  ASSERT_EQ(out.error().kind(), BackendError::Kind::Middleware);
  // No service sees these attempts, so the spans are the only count of them.
  EXPECT_EQ(attempts(), 5u);
  const std::string text = out.error().text();
  // rfind with position 0 can match only at the start, so this checks a prefix: the message opens
  // with the URL, and libcurl's own words come later.
  EXPECT_EQ(text.rfind("error sending request for url (" + base + "/api/v1/user/me)", 0), 0u) << text;
  EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
}

// A POST that timed out may already have taken effect, so sending it again could do the work
// twice; a GET can be repeated without that risk.
TEST_F(RestPeerTest, ATimedOutPostIsSentOnceAndATimedOutGetAgain) {
  // Each delay of 1.0 outlasts the client's 250 ms. The POST's step is sticky, so a wrongly
  // repeated POST would time out as well and show as a second entry. The GET times out twice and
  // is answered the third time, which makes three entries.
  service_->script("POST /api/v1/compute", json::array({{{"delay", 1.0}, {"sticky", true}}}));
  service_->script("GET /api/v1/user/me", json::array({{{"delay", 1.0}}, {{"delay", 1.0}}, {{"status", 200}, {"json", 1}}}));
  auto c = client(quick(250ms));
  auto post = run(c->post("/api/v1/compute").json("{}").execute());
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().kind(), BackendError::Kind::Middleware);
  EXPECT_NE(post.error().text().find("timed out"), std::string::npos) << post.error().text();
  auto get = run(c->get("/api/v1/user/me").execute_json(read_json));
  EXPECT_TRUE(get);
  auto log = service_->log();
  std::size_t posts = 0, gets = 0;
  // Both branches are variables of one type, so the conditional gives the variable itself and the
  // increment lands in the right counter.
  for (const auto& e : log) (e["method"] == "POST" ? posts : gets)++;
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(gets, 3u);
}

TEST_F(RestPeerTest, ACancelledRequestIsAbandonedAndItsConnectionCloses) {
  service_->script("GET /api/v1/user/me", json::array({{{"delay", 20.0}}}));
  // The settings' own sleeper still does the waiting; the wrapper notes each pause between
  // attempts, so an empty list at the end means that no retry was begun.
  auto waits = std::make_shared<oz_test::WaitLog>();
  auto settings = quick();
  settings.retry.sleeper = oz_test::recorded(waits, settings.retry.sleeper);
  auto c = client(std::move(settings));
  // A cancellation signal is not thread-safe: emit must not run while the coroutine uses its slot.
  // The coroutine is spawned on this strand and the emit is posted to it, which keeps the two
  // apart.
  auto strand = asio::make_strand(oz_test::test_io());
  asio::cancellation_signal cancel;
  std::promise<BackendResult<contract_utils::Unit>> done;
  asio::co_spawn(strand, c->get("/api/v1/user/me").execute(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, BackendResult<contract_utils::Unit> r) {
                   done.set_value(std::move(r));
                 }));
  // The cancel must meet a request in flight, so the test first waits until the service has logged
  // it. The deadline turns a request that never arrives into a failed assertion instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service_->log().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service_->log().size(), 1u);
  // Noted before the cancel, so that the test can ask below about this very connection.
  const int conn = service_->log()[0]["conn"].get<int>();
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::all); });
  auto fut = done.get_future();
  // The answer is held back for 20.0, so a result within 5 s cannot be that answer. A time-out
  // could end the attempt too, but a timed-out GET is retried, which the recorded waits would
  // show.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fut.get());

  EXPECT_TRUE(service_->connection_closes(conn, 5s));
  // The call has ended without waiting for a retry: no second attempt was sent, none can follow.
  EXPECT_TRUE(waits->waits().empty());
  EXPECT_EQ(service_->log().size(), 1u);
}

// Each case is one redirect, and the second log entry shows what followed it. Authorization is
// kept only when scheme, host and port are all unchanged: a relative location keeps it, while
// going from https to http on the same host drops it.
TEST_F(RestPeerTest, TheCredentialStaysWithItsOrigin) {
  struct Case {
    std::string name;
    std::string method;
    int status;
    // The name in braces stands for one of the service's origins; {https} is the one the client
    // starts from.
    std::string location;
    std::string final_method;
    bool keeps_authorization;
    std::string final_scheme;
  } cases[] = {
      {"another host", "GET", 302, "{https_api}/api/v1/user/me", "GET", false, "https"},
      {"same origin", "GET", 301, "{https}/api/v1/user/me", "GET", true, "https"},
      {"relative, same origin", "GET", 302, "/api/v1/user/me", "GET", true, "https"},
      {"https to http on the same host", "GET", 302, "{http}/api/v1/user/me", "GET", false, "http"},
      {"307 keeps the method and body", "POST", 307, "{https}/api/v1/user/me", "POST", true, "https"},
      {"303 turns into GET", "POST", 303, "{https_api}/api/v1/user/me", "GET", false, "https"},
  };
  for (const auto& c : cases) {
    service_->reset();
    // Only the start is scripted, so the request that follows the redirect gets the service's
    // usual answer for its path.
    service_->script(c.method + " /api/v1/start", json::array({{{"status", c.status}, {"location", c.location}}}));
    auto cl = client();
    cl->set_token("Bearer secret-token");
    auto b = c.method == "POST" ? cl->post("/api/v1/start").json("{\"k\":1}") : cl->get("/api/v1/start");
    auto out = run(std::move(b).execute());
    auto log = service_->log();
    // One entry for the start and one for the target: the redirect is followed once and nothing is
    // retried.
    ASSERT_EQ(log.size(), 2u) << c.name;
    EXPECT_EQ(header_values(log[0], "authorization"), std::vector<std::string>{"Bearer secret-token"}) << c.name;
    EXPECT_EQ(log[1]["method"], c.final_method) << c.name;
    EXPECT_EQ(log[1]["scheme"], c.final_scheme) << c.name;
    EXPECT_EQ(header_values(log[1], "authorization").size(), c.keeps_authorization ? 1u : 0u) << c.name;
    // 307 repeats the POST with its body. 303 goes on as a GET, and the body must go together with
    // the content type that described it.
    if (c.final_method == "POST") {
      EXPECT_EQ(log[1]["body"], "{\"k\":1}") << c.name;
    } else {
      EXPECT_EQ(log[1]["body"], "") << c.name;
      EXPECT_TRUE(header_values(log[1], "content-type").empty()) << c.name;
    }
    // The case that ends as a POST is judged by its request alone; its outcome is left open.
    if (c.final_method == "GET") {
      EXPECT_TRUE(out) << c.name << ": " << (out ? "" : out.error().text());
    }
  }
}

TEST_F(RestPeerTest, WithoutTheTestCaTheHandshakeFailsClearly) {
  // This has to come before client(), which reads the variable when it is called.
  unsetenv("SSL_CERT_FILE");
  auto out = run(client()->get("/api/v1/user/me").execute());
  ASSERT_FALSE(out);
  ASSERT_EQ(out.error().kind(), BackendError::Kind::Middleware);
  const std::string text = out.error().text();
  EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;
  EXPECT_EQ(attempts(), 5u);  // a failed handshake is a connection failure
  // The handshake fails before any HTTP is sent, so the request log stays empty although the
  // service was reached.
  EXPECT_TRUE(service_->log().empty());
  // Each comparison adds 0 or 1. A recorded TLS error proves that the client got as far as the
  // service's handshake, and did not fail for want of a listener.
  auto tls_errors = 0;
  const json conns = service_->connections();
  for (const auto& e : conns["events"]) tls_errors += e["event"] == "tls_error";
  EXPECT_GE(tls_errors, 1);
}

// The kind tells how far the answer came. A failure before the head is complete is Middleware;
// once the head is there, a body that is cut, stalls or does not parse is HttpTransport; a fully
// read error answer is Status.
TEST_F(RestPeerTest, BrokenAnswersBecomeTheirErrors) {
  // 40 values of 8000 bytes make 320,000, over the head's limit of 262,144, while each line stays
  // well below libcurl's 102,400 for one line. So the limit on the whole head is what fails here,
  // and not the one on a line.
  json many_headers = json::object();
  for (int i = 0; i < 40; ++i) many_headers["x-h" + std::to_string(i)] = std::string(8000, 'b');
  struct Case {
    std::string name;
    json step;
    BackendError::Kind kind;
    std::string expect;  // a part of the error's text, or the status body
    // No case sets another number: none of these failures is retried, not even the stalled body of
    // a GET, although a GET that times out before its head is.
    std::size_t attempts = 1;
  } cases[] = {
      {"truncated 200 body", {{"status", 200}, {"body", "{\"a\": 12345678}"}, {"truncate", true}},
       BackendError::Kind::HttpTransport, "request or response body error"},
      {"truncated 500 body", {{"status", 500}, {"body", "0123456789"}, {"truncate", true}},
       BackendError::Kind::HttpTransport, "request or response body error"},
      {"trailing garbage", {{"status", 200}, {"body", "{\"a\":1} x"}}, BackendError::Kind::HttpTransport,
       "error decoding response body"},
      {"empty 200", {{"status", 200}, {"body", ""}}, BackendError::Kind::HttpTransport, "error decoding response body"},
      {"non-UTF-8 error body", {{"status", 500}, {"body_b64", "b2sg/yBvaw=="}}, BackendError::Kind::Status,
       "ok \xEF\xBF\xBD ok"},
      {"connection closed before any answer", {{"close", true}}, BackendError::Kind::Middleware,
       "error sending request"},
      // Over libcurl's limit on a line (100 KiB), which libcurl before 8.6
      // reports as out of memory, and nothing here can tell from it.
      {"giant header line", {{"status", 200}, {"headers", {{"x-big", std::string(300'000, 'a')}}}},
       BackendError::Kind::Middleware,
       curl_version_info(CURLVERSION_NOW)->version_num < 0x080600
           ? "Out of memory, or a response header line longer than libcurl's limit of 100 KiB"
           : "a response header line is too large"},
      {"endless head", {{"status", 200}, {"headers", many_headers}}, BackendError::Kind::Middleware,
       "the response head exceeds 262144 bytes"},
      {"body stalls past the time-out", {{"status", 200}, {"body", "{\"a\":1}"}, {"body_delay", 2.0}},
       BackendError::Kind::HttpTransport, "request or response body error"},
  };
  for (const auto& c : cases) {
    service_->reset();
    service_->script("GET /api/v1/user/me", json::array({c.step}));
    // 500 ms is short enough for the body held back for 2.0 to run into the time-out.
    auto out = run(client(quick(500ms))->get("/api/v1/user/me").execute_json(read_json));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), c.kind) << c.name << ": " << out.error().text();
    // A status error keeps the answer's body apart from its message. In the non-UTF-8 case the
    // invalid byte is expected as U+FFFD, which is EF BF BD in UTF-8.
    const std::string text = c.kind == BackendError::Kind::Status ? out.error().status_error().body : out.error().text();
    EXPECT_NE(text.find(c.expect), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(service_->log().size(), c.attempts) << c.name;
  }
}

// A connection that ends inside the answer's head: libcurl takes what came
// for the whole answer (and says "No error"), or, once a length was
// announced, counts the body as missing; the error says what happened.
TEST_F(RestPeerTest, AnAnswerWhoseHeadIsCutSaysSo) {
  const std::string url = service_->https_origin() + "/api/v1/user/me";
  // The URL comes twice: once in the outer message, then at the head of the cause on its own line.
  const std::string expect = "error sending request for url (" + url + ")\n" + url +
                             "\nthe connection closed before the answer's head was complete";
  struct Case {
    const char* name;
    json step;
  } cases[] = {
      {"inside a header line", {{"status", 200}, {"json", {{"a", 1}}}, {"cut_head", true}}},
      {"after a length", {{"status", 200}, {"headers", {{"content-length", "2"}}}, {"body", "{}"}, {"cut_head", true}}},
      {"of an error answer", {{"status", 503}, {"body", "down"}, {"cut_head", true}}},
  };
  for (const auto& c : cases) {
    // The assertions below name no case themselves; the trace adds the name to each failure until
    // the iteration ends.
    SCOPED_TRACE(c.name);
    service_->reset();
    service_->script("GET /api/v1/user/me", json::array({c.step}));
    auto out = run(client()->get("/api/v1/user/me").execute_json(read_json));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), BackendError::Kind::Middleware);
    // The same exact text holds for all three cases. Even the 503 is not reported as a status,
    // since its head never came to an end.
    EXPECT_EQ(out.error().text(), expect);
    EXPECT_EQ(service_->log().size(), 1u);
  }
}

// Kept alive between sequential requests: once an answer is read to its
// end, however its body arrives. (execute() reads no body, and one that
// has not all come when it returns is given up with its connection.)
TEST_F(RestPeerTest, ARequestReadToItsEndLeavesItsConnectionToTheNext) {
  auto c = client();
  // The body comes a while after the head, so the call must wait for the rest before the
  // connection can be used again.
  service_->script("GET /api/v1/user/me",
                   json::array({{{"status", 200}, {"json", {{"a", 1}}}, {"body_delay", 0.2}}}));
  ASSERT_TRUE(run(c->get("/api/v1/user/me").read_2xx()));
  ASSERT_TRUE(run(c->get("/api/v1/user/me").read_2xx()));
  auto log = service_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["conn"], log[1]["conn"]);
}

// The coroutines are spawned straight on the shared io context, without a strand, so one client
// serves overlapping requests.
TEST_F(RestPeerTest, ConcurrentRequestsOfOneClientAllComeBack) {
  auto c = client();
  constexpr int kRequests = 24;
  service_->script("GET /api/v1/user/me", json::array({{{"delay", 0.05}, {"status", 200}, {"json", 1}, {"sticky", true}}}));
  // Atomic because the completions may run on different threads.
  std::atomic<int> ok{0}, finished{0};
  std::promise<void> all;
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(oz_test::test_io(), c->get("/api/v1/user/me").query("i", i).execute_json(read_json),
                   [&](std::exception_ptr, BackendResult<json> r) {
                     // The success is counted before the finish. In the other order the last
                     // finish could release the test while a success was still uncounted.
                     if (r && *r == 1) ++ok;
                     // Exactly one completion sees the full count, so the promise is set once; a
                     // second set_value would throw.
                     if (++finished == kRequests) all.set_value();
                   });
  }
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ok.load(), kRequests);
  auto log = service_->log();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kRequests));
  // Each request carries its own i. As many distinct targets as log entries means that none was
  // lost, doubled or mixed up with another.
  std::set<std::string> targets;
  for (const auto& e : log) targets.insert(e["target"].get<std::string>());
  EXPECT_EQ(targets.size(), static_cast<std::size_t>(kRequests));
}

// The first read takes the service's usual answer; the next two take the scripted steps in order.
TEST_F(RestPeerTest, TheCurrentUserIsReadIntoItsRecord) {
  auto c = client();
  auto user = run(get_current_user(*c));
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->id.to_string(), "5f0c3e52-8a39-4f0e-b2d1-0c9b8a7d6e01");
  EXPECT_EQ(user->email, std::optional<std::string>("ada@example.test"));
  EXPECT_FALSE(user->avatar_url);
  EXPECT_TRUE(user->personal_emails);

  // The key is left out altogether. An avatar_url without a value passed above, but a missing key
  // must fail the decoding.
  const json without_avatar = {{"id", "5f0c3e52-8a39-4f0e-b2d1-0c9b8a7d6e01"},
                               {"newsletter_updates", true},
                               {"personal_emails", false}};
  // This relies on decoding errors not being retried: a second attempt would use up the 401 meant
  // for the last call.
  service_->script("GET /api/v1/user/me",
                   json::array({{{"status", 200}, {"json", without_avatar}}, {{"status", 401}, {"body", "no"}}}));
  auto missing = run(get_current_user(*c));
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), BackendError::Kind::HttpTransport);
  const auto& e = missing.error().http_error();
  EXPECT_EQ(e.kind, http_service::HttpClientError::Kind::Decode);
  EXPECT_EQ(e.url, std::optional<std::string>(service_->https_origin() + "/api/v1/user/me"));
  EXPECT_NE(e.cause.value_or("").find("missing field `avatar_url`"), std::string::npos) << *e.cause;
  auto denied = run(get_current_user(*c));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status_error().status, 401);
  EXPECT_EQ(denied.error().status_error().body, "no");
}

}  // namespace
}  // namespace ostrel_backend_client::client
