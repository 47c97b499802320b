/*
 * Runs TokenProvider against a scripted HTTP service and a fresh config directory, and checks
 * which credential a step picks, what it sends, and what it leaves held, installed or saved. Tests
 * queue answers with push, run a step to its end, then read the recorded requests, the fixture's
 * backend client and config.toml. Environment variables belong to the whole process, so SetUp
 * clears the credential ones before each test. The table tests call SetUp again or keep one
 * provider across cases, and which of the two they do decides what state a case starts from.
 */
#include "client_core/auth/provider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "client_core/auth/refresh.hpp"
#include "client_core/log.hpp"
#include "client_core/settings.hpp"
#include "oz_test/fake_http_service.hpp"
#include "oz_test/run.hpp"
#include "test_support.hpp"

namespace client_core::auth {
namespace {

using oz_test::Answer;
using oz_test::FakeHttpService;
using oz_auth_test::device_answer;
using oz_auth_test::FakeClock;
using oz_auth_test::jwt;
using oz_test::run;

// The host follows from the example.test domain that SetUp puts into the environment, so the two
// must change together.
constexpr const char* kTokenUrl = "https://auth.example.test/realms/Ostrel/protocol/openid-connect/token";

// Body for the request that probe sends; with status 200 it makes the credential count as
// accepted.
constexpr const char* kUserJson =
    R"({"id":"5f0c3e52-8a39-4f0e-b2d1-0c9b8a7d6e01","email":null,"first_name":null,"last_name":null,"avatar_url":null,"default_workspace_id":null,"newsletter_updates":false,"personal_emails":false})";

// The tokens are pasted in without JSON escaping, so they must not contain quotes or backslashes.
std::string tokens_json(const std::string& access, const std::string& refresh) {
  return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","expires_in":300})";
}

// Gives each test its own directory, fake service, backend client and log sink. The provider is
// built only at first use, so a test can write files, set variables or prepare hooks beforehand.
class TokenStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // A variable left by an earlier test would be chosen ahead of the stored tokens that many
    // tests rely on.
    for (const char* v : {kAccessTokenEnv, kClientIdEnv, kClientSecretEnv}) ::unsetenv(v);
    ::setenv("OSTREL_ZURUD_DOMAIN", "example.test", 1);
    dir = oz_auth_test::fresh_config_dir();
    http = std::make_shared<FakeHttpService>(Answer{404, "{}"});
    // The provider gets a copy of this client, and the bearer it installs shows through this one
    // because copies share the token.
    backend.emplace("https://api.example.test", http);
    sink = std::make_shared<log::CaptureSink>();
    log::set_output(sink);
  }
  // Detaches this test's sink, so that later log output does not land in it.
  void TearDown() override { log::set_output(nullptr); }

  // Hooks count only in the call that builds the provider; later calls return the same one and
  // ignore them. A test that needs other hooks, or a new http service, has to reset provider_
  // first.
  TokenProvider& provider(ProviderHooks hooks = {}) {
    if (!provider_) provider_.emplace(*backend, std::move(hooks));
    return *provider_;
  }
  TokenResult<AuthMethod> step() { return run(provider().ensure_token()); }
  std::optional<AuthMethod> held() { return run(provider().held()); }

  std::filesystem::path dir;
  std::shared_ptr<FakeHttpService> http;
  std::optional<BackendClient> backend;
  std::shared_ptr<log::CaptureSink> sink;
  std::optional<TokenProvider> provider_;
};

// Good stored tokens lie in the file as well, so the kind that comes back proves the order. The
// second half shows that a credential put in held_ by authenticate comes before an environment
// variable that is still set.
TEST_F(TokenStep, EnvironmentTokenIsUsedUnheldUntilAServiceAccountSignsIn) {
  const std::string env_token = jwt(3600, "env");
  ::setenv(kAccessTokenEnv, env_token.c_str(), 1);
  oz_auth_test::write_stored_tokens(dir, jwt(3600, "stored"), jwt(7200, "refresh"));
  auto got = step();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->kind(), AuthKind::EnvironmentVariable);
  EXPECT_EQ(backend->token(), "Bearer " + env_token);
  EXPECT_FALSE(held());
  // A token that is handed out as it stands needs no request, neither a refresh nor a check with
  // the server.
  EXPECT_TRUE(http->requests().empty());

  const std::string sa_token = jwt(3600, "sa");
  // Two answers in the order authenticate asks for them: the service account's token, then the
  // user request of probe.
  http->push({200, R"({"access_token":")" + sa_token + "\"}"});
  http->push({200, kUserJson});
  auto ok = run(provider().authenticate("svc", "secret", false));
  ASSERT_TRUE(ok) << ok.error().text();
  auto after = step();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind(), AuthKind::ServiceAccount);
  EXPECT_EQ(backend->token(), "Bearer " + sa_token);
}

TEST_F(TokenStep, CommandLineTokenComesFirstAndFailsWithoutFallThrough) {
  const std::string cli = jwt(3600, "cli");
  ::setenv(kAccessTokenEnv, jwt(3600, "env").c_str(), 1);
  // The environment token set above is valid too, so a fall-through in the cases below would show
  // up as a success.
  provider().set_token_override(cli);
  auto got = step();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind(), AuthKind::AccessTokenWithoutRefresh);
  EXPECT_EQ(got->access_token(), cli);

  // Five seconds is inside the margin that expires_soon applies, so the token is refused although
  // it has not expired yet.
  provider().set_token_override(jwt(5, "cli-soon"));
  auto soon = step();
  ASSERT_FALSE(soon);
  EXPECT_EQ(soon.error().message, "Access token without refresh is expired.");
  EXPECT_EQ(backend->token(), "Bearer " + cli);  // an error leaves the bearer value

  provider().set_token_override("garbage");
  EXPECT_EQ(step().error().message, "The access token is invalid: No payload in token.");

  // Without the override the step reaches the environment token, where only real expiry counts, so
  // 5 s left is enough.
  provider().set_token_override(std::nullopt);
  ::setenv(kAccessTokenEnv, jwt(5, "env-soon").c_str(), 1);  // no margin for the environment token
  EXPECT_TRUE(step());
}

// Each bad value has to end the step with an error of its own. An empty value counts as set and is
// reported as unreadable, not skipped as if the variable were missing.
TEST_F(TokenStep, EnvironmentTokenErrors) {
  struct Case {
    std::string value;
    std::string message;
  };
  // The doubled full stops are expected: the inner error already ends in one and check_env_token
  // adds another. The value "a.b=" does have a payload part, so it fails later than the empty one,
  // as an invalid payload.
  const Case cases[] = {
      {"", "The OSTREL_ZURUD_ACCESS_TOKEN environment variable authentication token is invalid with: No payload in "
           "token.."},
      {jwt(-5), "The OSTREL_ZURUD_ACCESS_TOKEN environment variable authentication token has expired."},
      {"a.b=", "The OSTREL_ZURUD_ACCESS_TOKEN environment variable authentication token is invalid with: Invalid "
               "token payload.."},
  };
  // Good stored tokens, so that falling through to the file would make the step succeed and fail
  // the test.
  oz_auth_test::write_stored_tokens(dir, jwt(3600), jwt(7200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv(kAccessTokenEnv, c.value.c_str(), 1);
    auto got = step();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
  }
}

// A client id without its secret is passed over silently, unlike in authenticate, where half a
// pair is an error. The step then depends on the file: first there is none, then it holds good
// tokens.
TEST_F(TokenStep, HalfAServiceAccountIsIgnored) {
  ::setenv(kClientIdEnv, "svc", 1);
  EXPECT_EQ(step().error().message, "Authentication token was not found.");
  const std::string stored = jwt(3600, "stored");
  oz_auth_test::write_stored_tokens(dir, stored, jwt(7200));
  auto got = step();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind(), AuthKind::StoredTokens);
  EXPECT_EQ(got->access_token(), stored);
  EXPECT_TRUE(http->requests().empty());
  // Held now: an edited file is not read again.
  oz_auth_test::write_stored_tokens(dir, jwt(3600, "edited"), jwt(7200));
  EXPECT_EQ(step()->access_token(), stored);
  // Emptying held_ is what makes the next step read the file again and see the edited token.
  run(provider().clear_tokens());
  EXPECT_EQ(step()->access_token(), jwt(3600, "edited"));
}

// The first step takes the lock and starts the refresh; the second waits for the lock, then finds
// tokens in held_ with 3600 s left and needs no request. Without the lock both would send the same
// refresh token.
TEST_F(TokenStep, StoredTokensCloseToExpiryAreRefreshedOnceUnderConcurrentSteps) {
  const std::string refresh = jwt(7200, "re fresh+");  // escaping shows in the form
  oz_auth_test::write_stored_tokens(dir, jwt(5, "old"), refresh);
  const std::string new_access = jwt(3600, "new"), new_refresh = jwt(7200, "new-refresh");
  // Only one answer is queued, as one request has to serve both steps.
  http->push({200, tokens_json(new_access, new_refresh)});

  asio::io_context io;
  std::vector<TokenResult<AuthMethod>> results;
  // The lambdas refer to locals of this test, which stay alive because io.run() returns only after
  // both coroutines are done.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { results.push_back(co_await provider().ensure_token()); },
                   asio::detached);
  io.run();

  ASSERT_EQ(http->requests().size(), 1u);
  const auto req = http->requests()[0];
  EXPECT_EQ(req.url, kTokenUrl);
  EXPECT_EQ(req.method, http_service::Method::Post);
  EXPECT_EQ(*req.body, "client_id=OstrelZurud&grant_type=refresh_token&refresh_token=" + form_urlencode(refresh));
  EXPECT_EQ(*http_service::find_header(req.headers, "content-type"), "application/x-www-form-urlencoded");
  // The refresh token in the body is the credential here, so no bearer header may go along with
  // it.
  EXPECT_EQ(http_service::find_header(req.headers, "authorization"), nullptr);
  ASSERT_EQ(results.size(), 2u);
  for (auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->access_token(), new_access);
  }
  // Both tokens must reach the file: a later process that read the old refresh token might find it
  // no longer accepted.
  const auto text = oz_auth_test::read_file(dir / "config.toml");
  EXPECT_NE(text.find(new_access), std::string::npos);
  EXPECT_NE(text.find(new_refresh), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "config.toml").c_str(), &st), 0);
  // The file holds credentials, so its mode is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TokenStep, RenewalFailures) {
  // An empty answer means that no request may be sent, and an empty message_start means that the
  // step must succeed. Other cases check the beginning of the message and one part further in, not
  // the whole text.
  struct Case {
    const char* name;
    std::string access, refresh;
    std::optional<Answer> answer;
    std::string message_start;
    std::string message_part;
  };
  // The margin is 10 s, so 11 s left needs no refresh, and the unreadable refresh token beside it
  // goes unnoticed. The margin holds for the refresh token too: with 5 s left it counts as expired
  // and nothing is sent. A 400 answer is parsed like a good one, so a refused grant shows up as a
  // missing field.
  const Case cases[] = {
      {"valid for 11 s more: kept, refresh token not looked at", jwt(11), "not a token", std::nullopt, "", ""},
      {"both expired", jwt(-1), jwt(5), std::nullopt, "The refresh token has expired.", ""},
      {"access token not a JWT", "nope", jwt(7200), std::nullopt, "The access token is invalid: No payload in token.",
       ""},
      {"refused grant", jwt(1), jwt(7200),
       Answer{400, R"({"error":"invalid_grant","error_description":"Token is not active"})"},
       "Error parsing refresh token JSON with: HttpClientError { kind: Decode", "missing field `access_token`"},
      {"half an answer", jwt(1), jwt(7200), Answer{200, R"({"access_token":"x"})"},
       "Error parsing refresh token JSON with: ", "missing field `refresh_token`"},
      {"no connection", jwt(1), jwt(7200), Answer{0, "", true},
       "Error refreshing token with: Http(HttpClientError { kind: Request", "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an unused directory and a request list that starts empty, or the counts
    // below would add up over the cases.
    SetUp();
    oz_auth_test::write_stored_tokens(dir, c.access, c.refresh);
    const auto before = oz_auth_test::read_file(dir / "config.toml");
    if (c.answer) http->push(*c.answer);
    // The provider of the last case still has the former http service and perhaps a held
    // credential, so it must be built anew.
    provider_.reset();
    auto got = step();
    EXPECT_EQ(http->requests().size(), c.answer ? 1u : 0u);
    if (c.message_start.empty()) {
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.rfind(c.message_start, 0), 0u) << got.error().message;
    EXPECT_NE(got.error().message.find(c.message_part), std::string::npos) << got.error().message;
    EXPECT_EQ(oz_auth_test::read_file(dir / "config.toml"), before);  // nothing saved
    // Tokens read from the file are held only after their renewal succeeds, so a failed first step
    // leaves nothing behind.
    EXPECT_FALSE(held());
  }
}

// The ids handed to ensure_token must turn up on the refresh request, which shows that the client
// with the parent span is the one used for renewal.
TEST_F(TokenStep, ARefreshIsRecordedUnderTheSpanTheStepIsGiven) {
  oz_auth_test::write_stored_tokens(dir, jwt(2), jwt(7200));
  http->push({200, tokens_json(jwt(3600, "new"), jwt(7200, "new-refresh"))});
  http_service::SpanContext parent;
  // One non-zero byte in each id, with different values, is enough to tell them from an empty
  // context and from each other.
  parent.trace_id[0] = 7;
  parent.span_id[0] = 9;
  ASSERT_TRUE(run(provider().ensure_token(parent)));
  ASSERT_EQ(http->requests().size(), 1u);
  EXPECT_EQ(http->requests()[0].parent_span.span_id, parent.span_id);
  EXPECT_EQ(http->requests()[0].parent_span.trace_id, parent.trace_id);
}

// A long-lived process holds stored tokens while another (oc in a terminal)
// renews them, and the provider, which rotates refresh tokens, refuses the
// held one. Only that refusal reads config.toml again, once: other tokens
// there are taken (and renewed once, where they expire soon too); the same
// tokens, none, or any other failure end the step as before, the held
// tokens and the file as they were.
TEST_F(TokenStep, ARefusedRefreshTakesOtherTokensFromTheFileOnce) {
  // Both parts matter, the status 400 and the invalid_grant in the body. Cases further down change
  // one or the other and expect the file to be left unread.
  const Answer refused{400, R"({"error":"invalid_grant","error_description":"Token is not active"})"};
  // With 5 s left the held access token is inside the margin, so the step under test has to try a
  // refresh. The lasting tokens have 3600 s and can be taken without another request.
  const StoredTokens held_tokens{jwt(5, "held"), jwt(7200, "held-refresh")};
  const StoredTokens lasting{jwt(3600, "file"), jwt(7200, "file-refresh")};
  const StoredTokens expiring{jwt(5, "file-soon"), jwt(7200, "file-soon-refresh")};
  const StoredTokens renewed{jwt(3600, "renewed"), jwt(7200, "renewed-refresh")};
  const std::string decode = "Error parsing refresh token JSON with: HttpClientError { kind: Decode";
  struct Case {
    const char* name;
    Answer first;                       // to the held refresh token
    std::optional<StoredTokens> file;   // what config.toml holds by then; none: no tokens
    std::optional<Answer> second;       // to the file's refresh token
    // Counts the requests of the step under test and leaves out the one that sets up the held
    // tokens.
    std::size_t requests;
    std::optional<StoredTokens> taken;  // the step's credential; none: it fails
    std::string message_start = {}, message_part = {};
  };
  // A case with tokens in taken must succeed; the rest fail and leave both held_ and the file
  // alone. The 503 case carries invalid_grant in its body but not the status 400, so the good
  // tokens in the file are not taken.
  const Case cases[] = {
      {"other tokens, good for long", refused, lasting, std::nullopt, 1, lasting},
      {"other tokens that expire soon too", refused, expiring, Answer{200, tokens_json(renewed.access_token,
                                                                                       renewed.refresh_token)},
       2, renewed},
      {"other tokens, refused too: no third request", refused, expiring, refused, 2, std::nullopt, decode,
       "missing field `access_token`"},
      {"the same tokens", refused, held_tokens, std::nullopt, 1, std::nullopt, decode, "missing field `access_token`"},
      {"no tokens", refused, std::nullopt, std::nullopt, 1, std::nullopt, decode, "missing field `access_token`"},
      {"a refusal of the client, not of the grant", Answer{401, R"({"error":"invalid_client"})"}, lasting,
       std::nullopt, 1, std::nullopt, decode, "missing field `access_token`"},
      {"a refusal whose body breaks off", Answer{400, "", false, false, {}, std::string("reset by peer")}, lasting,
       std::nullopt, 1, std::nullopt, "Error parsing refresh token JSON with: ", "reset by peer"},
      {"the provider down", Answer{503, R"({"error":"invalid_grant"})"}, lasting, std::nullopt, 1, std::nullopt,
       decode, "missing field `access_token`"},
      {"no connection", Answer{0, "", true}, lasting, std::nullopt, 1, std::nullopt,
       "Error refreshing token with: Http(HttpClientError { kind: Request", "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Must follow SetUp, so that the next use builds a provider on the new backend with nothing
    // held.
    provider_.reset();
    // The held tokens, from a renewal that gives an access token that
    // expires soon, so that the next step renews again.
    oz_auth_test::write_stored_tokens(dir, jwt(5, "start"), jwt(7200, "start-refresh"));
    // Answers the set-up renewal: the start tokens have 5 s left, so the first step refreshes them
    // and holds what comes back, which has only 5 s left as well.
    http->push({200, tokens_json(held_tokens.access_token, held_tokens.refresh_token)});
    ASSERT_TRUE(step());
    ASSERT_EQ(held()->value(), AuthMethod(held_tokens).value());
    if (c.file) {
      oz_auth_test::write_stored_tokens(dir, c.file->access_token, c.file->refresh_token);
    } else {
      // Replaces the whole file with one that still parses but has no tokens, as after a logout
      // elsewhere.
      std::ofstream(dir / "config.toml") << "username = \"me\"\n";
    }
    // Taken after the file was changed, so a later difference can only come from the step itself.
    const auto before = oz_auth_test::read_file(dir / "config.toml");
    http->push(c.first);
    if (c.second) http->push(*c.second);

    auto got = step();
    const auto requests = http->requests();
    // Where the file's tokens expire soon too, the list is the set-up renewal, the refused refresh
    // with the held token and the refresh with the file's token: 1 + 2 = 3.
    ASSERT_EQ(requests.size(), 1 + c.requests);
    EXPECT_EQ(*requests[1].body, "client_id=OstrelZurud&grant_type=refresh_token&refresh_token=" +
                                     form_urlencode(held_tokens.refresh_token));
    // The second try has to send the refresh token from the file; sending the refused one again
    // could not succeed.
    if (c.requests == 2)
      EXPECT_EQ(*requests[2].body, "client_id=OstrelZurud&grant_type=refresh_token&refresh_token=" +
                                       form_urlencode(c.file->refresh_token));
    if (c.taken) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->value(), AuthMethod(*c.taken).value());
      EXPECT_EQ(held()->value(), AuthMethod(*c.taken).value());
      EXPECT_EQ(backend->token(), "Bearer " + c.taken->access_token);
      // Tokens taken as they are were in the file already, while renewed ones must have been saved
      // by the step.
      const auto text = oz_auth_test::read_file(dir / "config.toml");
      EXPECT_NE(text.find(c.taken->access_token), std::string::npos);
      EXPECT_NE(text.find(c.taken->refresh_token), std::string::npos);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.rfind(c.message_start, 0), 0u) << got.error().message;
    EXPECT_NE(got.error().message.find(c.message_part), std::string::npos) << got.error().message;
    // The held tokens outlive the failure, so the next step can try them again.
    EXPECT_EQ(held()->value(), AuthMethod(held_tokens).value());
    EXPECT_EQ(oz_auth_test::read_file(dir / "config.toml"), before);
  }
}

// The server has handed out new tokens and may no longer accept the old refresh token, so a failed
// save must not throw them away. They are returned and held, and the failure appears only as a
// warning in the log.
TEST_F(TokenStep, RefreshWhoseSaveFailsKeepsTheNewTokensAndWarns) {
  oz_auth_test::write_stored_tokens(dir, jwt(2), jwt(7200));
  oz_auth_test::break_config_saves(dir);
  const std::string new_access = jwt(3600, "new");
  http->push({200, tokens_json(new_access, jwt(7200, "new-refresh"))});
  auto got = step();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->access_token(), new_access);
  EXPECT_EQ(held()->access_token(), new_access);
  EXPECT_EQ(step()->access_token(), new_access);  // no second refresh
  EXPECT_EQ(http->requests().size(), 1u);
  EXPECT_TRUE(oz_auth_test::warned_of_failed_save(sink->events()));
}

// The first token has just 5 s left but is handed out all the same, because choose returns a new
// grant without looking at its expiry. The next step finds it in held_, sees that it expires soon
// and asks again.
TEST_F(TokenStep, ServiceAccountFromTheEnvironmentIsHeldAndRenewed) {
  ::setenv(kClientIdEnv, "svc", 1);
  ::setenv(kClientSecretEnv, "a b+c", 1);
  const std::string first = jwt(5, "first"), second = jwt(3600, "second");
  // The refresh token in this answer must have no effect: a service account is renewed with its id
  // and secret.
  http->push({200, R"({"access_token":")" + first + R"(","expires_in":300,"refresh_token":"ignored"})"});
  http->push({200, R"({"access_token":")" + second + "\"}"});
  auto got = step();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->access_token(), first);
  ASSERT_EQ(http->requests().size(), 1u);
  // Form encoding at work: in "a b+c" the space becomes + and the plus sign becomes %2B, giving
  // a+b%2Bc, and the @ in the user name becomes %40.
  EXPECT_EQ(*http->requests()[0].body,
            "client_id=OstrelZurud&grant_type=password&password=a+b%2Bc&username=svc%40serviceaccount.ostrel.cloud");
  EXPECT_EQ(http->requests()[0].url, kTokenUrl);
  // Expires within 10 s: renewed by the same grant; the file is never written.
  auto renewed = step();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->access_token(), second);
  // Compares the id and secret along with the token, since the next renewal needs all of them
  // intact.
  EXPECT_EQ(renewed->value(), AuthMethod(ServiceAccount{"svc", "a b+c", second}).value());
  EXPECT_EQ(http->requests().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.toml"));
}

TEST_F(TokenStep, ServiceAccountTokenErrors) {
  ::setenv(kClientIdEnv, "svc", 1);
  ::setenv(kClientSecretEnv, "s3cr3t-value", 1);
  struct Case {
    Answer answer;
    std::string start;
    std::string part;
  };
  // The status is not looked at before parsing, so a 401 with a JSON body is reported as a missing
  // field and an HTML page as bad JSON. Text after a complete object is refused as well, even with
  // status 200.
  const Case cases[] = {
      {{401, R"({"error":"invalid_grant"})"}, "Error parsing access token JSON: ", "missing field `access_token`"},
      {{502, "<html>bad gateway</html>"}, "Error parsing access token JSON: ", "expected value"},
      {{200, R"({"access_token":"x"} more)"}, "Error parsing access token JSON: ", "trailing characters"},
      {{0, "", true}, "Error getting access token: ", "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    http->push(c.answer);
    auto got = step();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.rfind(c.start, 0), 0u) << got.error().message;
    EXPECT_NE(got.error().message.find(c.part), std::string::npos) << got.error().message;
    // The secret goes out in the request body and must not come back in a message that may be
    // shown or logged.
    EXPECT_EQ(got.error().message.find("s3cr3t-value"), std::string::npos);
    // Nothing may stay held, as all cases share one provider and a held credential would change
    // what the next case does.
    EXPECT_FALSE(held());
  }
}

// Covers both forms in which a 401 arrives, then errors that must pass through with their own
// kind, status and body.
TEST(FromRestError, RewritesA401ToNameTheCredential) {
  using client_core::error::HttpClientError;
  // The server's own body is dropped and replaced by the text that names the credential; status
  // and URL are kept.
  auto s401 = from_rest_error(BackendError::status(401, "https://api.example.test/api/v1/user/me", "{\"m\":1}"),
                              AuthKind::StoredTokens);
  ASSERT_EQ(s401.kind(), ClientError::Kind::StatusError);
  EXPECT_EQ(s401.status_error().status, 401);
  EXPECT_EQ(s401.status_error().url, "https://api.example.test/api/v1/user/me");
  EXPECT_EQ(s401.status_error().body, "Authentication method Access token failed.");
  EXPECT_EQ(from_rest_error(BackendError::status(401, "u", ""), AuthKind::EnvironmentVariable).status_error().body,
            "Authentication method Environment variable (OSTREL_ZURUD_ACCESS_TOKEN) failed.");

  // A 403 means that the credential was recognised, so it keeps the server's body and does not
  // blame the login.
  auto s403 = from_rest_error(BackendError::status(403, "u", "body"), AuthKind::ServiceAccount);
  EXPECT_EQ(s403.status_error().status, 403);
  EXPECT_EQ(s403.status_error().body, "body");

  // This transport error carries no URL, so the address comes from placeholder_url; unlike the
  // status form, the message goes on with the transport error's own text.
  auto h401 = from_rest_error(BackendError::http_transport(HttpClientError{HttpClientError::Kind::Status, std::nullopt, 401, std::nullopt}),
                              AuthKind::ServiceAccount);
  ASSERT_EQ(h401.kind(), ClientError::Kind::StatusError);
  EXPECT_EQ(h401.status_error().url, "https://" + client_core::settings::production_domain() + "/") << "the service's own address";
  EXPECT_EQ(h401.status_error().body,
            "Authentication method Service Account failed: HTTP status client error (401 Unauthorized)");

  auto none = from_rest_error(BackendError::status(401, "u", "body"), std::nullopt);
  EXPECT_EQ(none.status_error().body, "Authentication method Unknown failed.") << "no credential is held";

  // A transport error that is not a status error, here a decoding failure, keeps its kind whatever
  // the credential.
  auto decode = from_rest_error(BackendError::http_transport(HttpClientError{HttpClientError::Kind::Decode, "u", 0, "x"}),
                                AuthKind::ServiceAccount);
  EXPECT_EQ(decode.kind(), ClientError::Kind::HttpTransportError);
  auto mw = from_rest_error(BackendError::middleware({HttpClientError{}}), AuthKind::ServiceAccount);
  EXPECT_EQ(mw.kind(), ClientError::Kind::MiddlewareError);
}

// --- authenticate ---------------------------------------------------------

struct LoginRecorder {
  std::string out;
  std::vector<std::string> opened;
  // The callbacks hold a pointer to this recorder, so it must be alive whenever a login runs with
  // them.
  login::LoginEnvironment env() {
    login::LoginEnvironment e;
    e.write_out = [this](std::string_view s) { out += s; };
    e.open_browser = [this](std::string url) -> asio::awaitable<tl::expected<void, std::string>> {
      opened.push_back(url);
      co_return tl::expected<void, std::string>{};
    };
    // Lets the login run on a fake clock, so the test does not depend on real time.
    e.clock = std::make_shared<FakeClock>();
    return e;
  }
};

// Half a pair is refused in either order, and also when interactive is true: a login must not
// cover up a missing argument. The empty request list shows that the check comes before any
// network use.
TEST_F(TokenStep, AuthenticateChecksThePairBeforeAnything) {
  for (bool interactive : {true, false}) {
    auto a = run(provider().authenticate("id", std::nullopt, interactive));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "Client Id and Secret must either both be set or none at all.");
    auto b = run(provider().authenticate(std::nullopt, "secret", interactive));
    ASSERT_FALSE(b);
  }
  EXPECT_TRUE(http->requests().empty());
}

// The new token is requested before held_ is touched, so a refusal leaves the earlier credential
// in use. Interactive is true here, yet no login starts, because the caller named a service
// account.
TEST_F(TokenStep, AuthenticateWithARefusedServiceAccountKeepsTheHeldCredential) {
  const std::string stored = jwt(3600, "stored");
  oz_auth_test::write_stored_tokens(dir, stored, jwt(7200));
  ASSERT_TRUE(step());
  http->push({401, R"({"error":"unauthorized_client"})"});
  auto a = run(provider().authenticate("svc", "bad-secret", true));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), ClientError::Kind::AuthLoadError);
  EXPECT_EQ(held()->access_token(), stored);
  EXPECT_EQ(a.error().text().find("bad-secret"), std::string::npos);
  // Checks the debug text too, as that form may carry details that the plain text leaves out.
  EXPECT_EQ(a.error().debug().find("bad-secret"), std::string::npos);
}

TEST_F(TokenStep, AuthenticateServiceAccountRejectedByTheControlPlaneIsNotReplacedByTheLogin) {
  const std::string sa_token = jwt(3600, "sa");
  // Answers by address, not by order: the grant succeeds and any other request gets a 401. The
  // lambda refers to sa_token, which must therefore outlive the requests.
  http->set_fallback([&](const http_service::Request& r) {
    if (r.url == kTokenUrl) return Answer{200, R"({"access_token":")" + sa_token + "\"}"};
    return Answer{401, R"({"message":"no","errors":{}})"};
  });
  std::string seen_bearer;
  ProviderHooks hooks;
  // Notes the bearer of the client that probe passes in, then makes the real request so that its
  // header can be checked as well.
  hooks.current_user = [&](const BackendClient& b) {
    seen_bearer = b.token();
    return ostrel_backend_client::client::get_current_user(b);
  };
  auto a = run(provider(std::move(hooks)).authenticate("svc", "secret", true));
  ASSERT_FALSE(a);
  ASSERT_EQ(a.error().kind(), ClientError::Kind::StatusError);
  EXPECT_EQ(a.error().status_error().body, "Authentication method Service Account failed.");
  EXPECT_EQ(seen_bearer, "Bearer " + sa_token);
  const auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 2u);  // the password grant and /user/me; no device request
  EXPECT_EQ(reqs[1].url, "https://api.example.test/api/v1/user/me");
  EXPECT_EQ(*http_service::find_header(reqs[1].headers, "authorization"), "Bearer " + sa_token);
  EXPECT_EQ(held()->kind(), AuthKind::ServiceAccount);  // stays held after a failed probe
}

// With nothing to load, the non-interactive call reports the load error and sends nothing. The
// interactive one goes from the same failure to the device login.
TEST_F(TokenStep, AuthenticateWithoutCredentialsFallsBackToTheLoginOnlyWhenInteractive) {
  auto a = run(provider().authenticate(std::nullopt, std::nullopt, false));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), ClientError::Kind::AuthLoadError);
  EXPECT_EQ(a.error().boxed().text, "Authentication token was not found.");
  EXPECT_TRUE(http->requests().empty());

  LoginRecorder rec;
  ProviderHooks hooks;
  hooks.login = rec.env();
  // The provider built above has no login hooks and would ignore new ones, so it has to go first.
  provider_.reset();
  const std::string access = jwt(3600, "device"), refresh = jwt(7200, "device-refresh");
  // The login asks for a device code first and then for the tokens, so the answers are queued in
  // that order.
  http->push({200, device_answer()});
  http->push({200, tokens_json(access, refresh)});
  auto b = run(provider(std::move(hooks)).authenticate(std::nullopt, std::nullopt, true));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(http->requests().size(), 2u);  // no second probe after the login
  EXPECT_EQ(held()->value(), AuthMethod(StoredTokens{access, refresh}).value());
  EXPECT_EQ(rec.opened, std::vector<std::string>{"https://auth.example.test/device?user_code=ABCD-EFGH"});
}

// Interactive is allowed, but the probe succeeds, so no login is started. The token stays in the
// environment and is read again at the next step.
TEST_F(TokenStep, AuthenticateWithAnAcceptedEnvironmentTokenHoldsNothing) {
  ::setenv(kAccessTokenEnv, jwt(3600).c_str(), 1);
  http->push({200, kUserJson});
  auto a = run(provider().authenticate(std::nullopt, std::nullopt, true));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(held());
}

// Both calls go through ensure_token. The first gets the service account's token and holds it; the
// second is served from held_, which is why one queued answer is enough.
TEST_F(TokenStep, AuthHeaderAndAccessToken) {
  const std::string sa_token = jwt(3600, "sa");
  ::setenv(kClientIdEnv, "svc", 1);
  ::setenv(kClientSecretEnv, "the-secret", 1);
  http->push({200, R"({"access_token":")" + sa_token + "\"}"});
  auto header = run(provider().auth_header());
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, "Bearer " + sa_token);
  EXPECT_EQ(*run(provider().access_token()), sa_token);
  ::unsetenv(kClientIdEnv);
  // With the id unset and nothing held, the step gets as far as the stored tokens, finds none and
  // reports a load error.
  run(provider().clear_tokens());
  auto none = run(provider().access_token());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ClientError::Kind::AuthLoadError);
}

// Ends a step while it waits for the refresh and holds state_mutex_. If the guard were not
// released as the coroutine ends, the later step would wait for ever.
TEST_F(TokenStep, AbandonedStepDuringARefreshFreesTheLockAndKeepsTheCredential) {
  const std::string old_refresh = jwt(7200, "old-refresh");
  oz_auth_test::write_stored_tokens(dir, jwt(2, "old"), old_refresh);
  http->push({0, "", false, true});  // the refresh request hangs
  asio::io_context io;
  asio::cancellation_signal sig;
  bool ended = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await provider().ensure_token(); },
      asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) { ended = true; }));
  // Time for the step to send its request and then sit waiting for an answer that does not come.
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(http->requests().size(), 1u);
  sig.emit(asio::cancellation_type::terminal);
  // Emitting only asks for the end; the loop has to run again for the coroutine to finish and its
  // handler to set ended.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ended);
  EXPECT_EQ(backend->token(), "PLACEHOLDER");  // nothing installed

  const std::string new_access = jwt(3600, "new");
  http->push({200, tokens_json(new_access, jwt(7200, "new-refresh"))});
  auto next = step();  // the lock is free; nothing was held, so the file is read again
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->access_token(), new_access);
  EXPECT_EQ(http->requests().size(), 2u);
}

}  // namespace
}  // namespace client_core::auth
