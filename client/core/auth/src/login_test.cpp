/*
 * Runs the device login against a scripted HTTP service and a virtual clock, then tests the real
 * browser launcher with small shell scripts. In the fixture, login() queues the device answer for
 * the first request, and the fallback answers the token requests that follow, noting when each
 * went out. Comparing those times with a list shows the polling schedule without real waiting.
 * Tests that need several logins call SetUp again in between to start afresh, and must set their
 * answers after that call.
 */
#include "client_core/auth/login.hpp"

#include <gtest/gtest.h>

#include "client_core/auth/browser.hpp"
#include "client_core/log.hpp"
#include "oz_test/fake_http_service.hpp"
#include "oz_test/run.hpp"
#include "test_support.hpp"

namespace client_core::login {
namespace {

using oz_test::Answer;
using oz_test::FakeHttpService;
using oz_auth_test::device_answer;
using oz_auth_test::FakeClock;
using oz_auth_test::jwt;
using oz_auth_test::kDeviceUrl;
using oz_test::run;
using std::chrono::seconds;

// Holds everything a login touches: the fake service, the clock, the captured output, the opened
// URLs and the log. The callbacks capture this, so they are valid for the fixture's lifetime
// alone.
class DeviceLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OSTREL_ZURUD_DOMAIN", "example.test", 1);
    dir = oz_auth_test::fresh_config_dir();
    http = std::make_shared<FakeHttpService>(Answer{404, "{}"});
    clock = std::make_shared<FakeClock>();
    // Poll times are kept as whole seconds since this moment, so the expected lists do not depend
    // on where the fake clock begins.
    start = clock->t;
    poll_times.clear();
    answers.clear();
    out.clear();
    opened.clear();
    sink = std::make_shared<log::CaptureSink>();
    log::set_output(sink);
    // Each token request is stamped with the virtual time it went out at.
    http->set_fallback([this](const http_service::Request&) {
      poll_times.push_back(std::chrono::duration_cast<seconds>(clock->t - start).count());
      // Once the scripted answers run out, the server stays pending for good. A login with too few
      // answers therefore ends at its deadline instead of failing on a missing answer.
      if (answers.empty()) return Answer{400, R"({"error":"authorization_pending"})"};
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    });
  }
  // SetUp directs the log to this test's sink; without this, that would outlast the test.
  void TearDown() override { log::set_output(nullptr); }

  LoginEnvironment env() {
    LoginEnvironment e;
    e.write_out = [this](std::string_view s) { out += s; };
    e.open_browser = [this](std::string url) -> asio::awaitable<tl::expected<void, std::string>> {
      opened.push_back(url);
      if (browser_fails) co_return tl::unexpected(std::string("no browser here"));
      co_return tl::expected<void, std::string>{};
    };
    e.clock = clock;
    return e;
  }
  // Queues the device answer and runs the login to its end. The body comes first in the queue, so
  // token answers belong in answers, not here.
  Result<auth::Tokens> login(std::string device_body, std::uint16_t device_status = 200) {
    http->push({device_status, std::move(device_body)});
    return run(device_login(http, env()));
  }

  std::filesystem::path dir;
  std::shared_ptr<FakeHttpService> http;
  std::shared_ptr<FakeClock> clock;
  FakeClock::time_point start;
  std::shared_ptr<log::CaptureSink> sink;
  std::vector<Answer> answers;
  std::vector<long> poll_times;
  std::string out;
  std::vector<std::string> opened;
  // SetUp leaves this alone, so the choice holds across repeated calls within one test.
  bool browser_fails = false;
};

// The tokens are pasted in without escaping, so they must hold no quotes or backslashes. The extra
// expires_in is a key that the Tokens record does not know and must skip.
std::string tokens_body(const std::string& a, const std::string& r) {
  return R"({"access_token":")" + a + R"(","refresh_token":")" + r + R"(","expires_in":300})";
}

// The plain successful course: one pending answer, then tokens. It pins the exact text shown, the
// requests sent and the saved result.
TEST_F(DeviceLogin, ShowsTheCodesOpensTheBrowserPollsAndSaves) {
  const std::string access = jwt(3600, "a"), refresh = jwt(7200, "r");
  answers = {{400, R"({"error":"authorization_pending"})"}, {200, tokens_body(access, refresh)}};
  auto got = login(device_answer("600", "5"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->access_token, access);
  EXPECT_EQ(out,
            "Please complete the login process in your browser.\nIf your browser did not open automatically, please go "
            "to the following URL:\nhttps://auth.example.test/device?user_code=ABCD-EFGH\nYour login code is: "
            "ABCD-EFGH\n");
  EXPECT_EQ(opened, std::vector<std::string>{kDeviceUrl});
  // The first poll waits a full interval instead of going out with the device answer.
  EXPECT_EQ(poll_times, (std::vector<long>{5, 10}));

  const auto reqs = http->requests();
  // One device request and two token requests. The bodies list their fields in key order, and the
  // colons in the grant type are escaped.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].url, "https://auth.example.test/realms/Ostrel/protocol/openid-connect/auth/device");
  EXPECT_EQ(*reqs[0].body, "audience=account&client_id=OstrelZurud");
  EXPECT_EQ(reqs[1].url, "https://auth.example.test/realms/Ostrel/protocol/openid-connect/token");
  EXPECT_EQ(*reqs[1].body,
            "client_id=OstrelZurud&device_code=dev-c0de&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_"
            "code");
  // The client identifies itself by client_id in the form, so no request may carry an
  // authorization header.
  for (const auto& r : reqs) EXPECT_EQ(http_service::find_header(r.headers, "authorization"), nullptr);

  const auto saved = oz_auth_test::read_file(dir / "config.toml");
  EXPECT_NE(saved.find(access), std::string::npos);
  EXPECT_NE(saved.find(refresh), std::string::npos);
}

// Each row is one login: the two durations the server sends, its token answers, the expected poll
// times and the expected error text.
TEST_F(DeviceLogin, PollingFollowsTheProtocol) {
  struct Case {
    const char* name;
    // Kept as strings because they are placed in the JSON as they stand, which lets a row send a
    // negative number or the largest u64.
    std::string expires_in, interval;
    std::vector<Answer> answers;
    std::vector<long> polls;
    const char* error;  // null: success
  };
  const std::string ok = tokens_body(jwt(3600), jwt(7200));
  const Answer pending{400, R"({"error":"authorization_pending"})"};
  const Answer slow{400, R"({"error":"slow_down"})"};
  // In the first row, slow_down at 10 s widens the period from 5 to 10, so the next polls come at
  // 20 and 30. With a lifetime of 12 the tick at 15 lies past the deadline, so the login ends
  // after the polls at 5 and 10. With a lifetime of 7, slow_down at 5 puts the next tick at 15,
  // also too late. A lifetime of 0 ends before the first poll.
  const std::vector<Case> cases = {
      {"slow_down widens this and later polls", "600", "5", {pending, slow, pending, {200, ok}}, {5, 10, 20, 30},
       nullptr},
      {"access_denied ends at once", "600", "5", {pending, {400, R"({"error":"access_denied"})"}}, {5, 10},
       kDenied},
      {"expired_token ends at once", "600", "5", {{400, R"({"error":"expired_token"})"}}, {5}, kTimedOut},
      {"a 503 is one more refusal", "600", "2", {{503, "<html>unavailable</html>"}, {200, ok}}, {2, 4}, nullptr},
      {"interval 0 polls every second", "600", "0", {pending, {200, ok}}, {1, 2}, nullptr},
      {"a negative interval too", "600", "-7", {{200, ok}}, {1}, nullptr},
      {"expires_in 0 sends no token request", "0", "5", {}, {}, kTimedOut},
      {"the deadline ends pending polls", "12", "5", {}, {5, 10}, kTimedOut},
      {"no poll waits past the deadline", "7", "5", {slow}, {5}, kTimedOut},
      {"huge values saturate", "18446744073709551615", "18446744073709551615", {{200, ok}}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls this once per test, so each row needs its own call. The new config
    // directory is what gives the check for an absent config.toml its meaning, and the row's
    // answers must be set afterwards because this clears them.
    SetUp();
    answers = c.answers;
    auto got = login(device_answer(c.expires_in, c.interval));
    // Period and deadline both saturate to the last time point, and a tick equal to the deadline
    // is still sent. The row's empty poll list is a placeholder: the number of polls is checked,
    // not their time.
    if (c.name == std::string("huge values saturate")) {
      // The one poll is due at the end of time; the virtual clock gets there.
      ASSERT_EQ(poll_times.size(), 1u);
      EXPECT_TRUE(got);
      continue;
    }
    EXPECT_EQ(poll_times, c.polls);
    if (!c.error) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ClientError::Kind::AuthLoadError);
    EXPECT_EQ(got.error().boxed().text, c.error);
    // A login that failed must not leave a config file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.toml"));
  }
}

TEST_F(DeviceLogin, ALateAnswerIsFollowedByAnImmediatePoll) {
  // The second request takes 7 s against an interval of 5: the third goes
  // out at once, the fourth on the original grid.
  http->set_fallback([this](const http_service::Request&) {
    poll_times.push_back(std::chrono::duration_cast<seconds>(clock->t - start).count());
    // The time is noted before the clock moves, so this poll is recorded at 10 and answered at 17.
    // The tick due at 15 has passed and goes out at 17; the following one keeps to 20, not 22.
    if (poll_times.size() == 2) clock->t += seconds(7);
    if (poll_times.size() == 4) return Answer{200, tokens_body(jwt(3600), jwt(7200))};
    return Answer{400, R"({"error":"authorization_pending"})"};
  });
  ASSERT_TRUE(login(device_answer("600", "5")));
  EXPECT_EQ(poll_times, (std::vector<long>{5, 10, 17, 20}));
}

// Four ways for a server or connection to fail, told apart by the kind of error: an answer that
// cannot be decoded is an HttpTransportError, a request that cannot be sent is a MiddlewareError.
TEST_F(DeviceLogin, DeviceAnswerFailures) {
  auto bad = login(R"({"error":"invalid_client","error_description":"x"})", 400);
  ASSERT_FALSE(bad);
  ASSERT_EQ(bad.error().kind(), ClientError::Kind::HttpTransportError);
  EXPECT_EQ(bad.error().http_error().kind, error::HttpClientError::Kind::Decode);
  EXPECT_NE(bad.error().http_error().cause->find("missing field `device_code`"), std::string::npos);
  // The device answer is decoded before anything is printed or opened, so a refusal shows no
  // half-filled instructions.
  EXPECT_EQ(out, "");
  EXPECT_TRUE(opened.empty());

  SetUp();
  http->push({0, "", true});
  auto unsent = run(device_login(http, env()));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().kind(), ClientError::Kind::MiddlewareError);

  SetUp();
  // Extra keys are skipped; a token request that cannot be sent ends the login.
  http->set_fallback([](const http_service::Request&) { return Answer{0, "", true}; });
  auto failed = login(R"({"extra":[1,2],"device_code":"d","user_code":"u","verification_uri_complete":"https://x/","expires_in":60,"interval":1})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::MiddlewareError);
  // The device request and a single token request: a failed send is not tried again, unlike a
  // refusal that carries a status.
  EXPECT_EQ(http->requests().size(), 2u);

  SetUp();
  // A 200 with an incomplete record is final too. Polling on would hide the fault behind a
  // timeout.
  answers = {{200, R"({"access_token":"only"})"}};
  auto half = login(device_answer("60", "1"));
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().kind(), ClientError::Kind::HttpTransportError);
  EXPECT_NE(half.error().http_error().cause->find("missing field `refresh_token`"), std::string::npos);
}

// A missing browser costs the person a click, not the login: the hint follows the code in the
// output, the reason goes to the log, and the poll still goes out after one second.
TEST_F(DeviceLogin, BrowserFailureIsReportedAndPollingGoesOn) {
  browser_fails = true;
  answers = {{200, tokens_body(jwt(3600), jwt(7200))}};
  ASSERT_TRUE(login(device_answer("60", "1")));
  EXPECT_NE(out.find("Your login code is: ABCD-EFGH\nNo browser could be opened. You can visit the URL manually or "
                     "consider using another authentication method.\nSee https://"),
            std::string::npos);
  EXPECT_NE(out.find("/ostrel-zurud/explain/service-accounts/ for more information.\n"), std::string::npos);
  bool warned = false;
  // Compares level, target, message and the single field together, so the browser's own error text
  // must reach the log unchanged.
  for (const auto& e : sink->events())
    if (e.level == log::Level::Warn && e.target == "client_core::login" && e.message == "Could not open browser" &&
        e.fields.size() == 1 && e.fields[0].name == "error" && e.fields[0].value == "no browser here")
      warned = true;
  EXPECT_TRUE(warned);
  EXPECT_EQ(poll_times, std::vector<long>{1});
}

TEST_F(DeviceLogin, ControlCharactersOfThePeersTextsAreEscaped) {
  answers = {{200, tokens_body(jwt(3600), jwt(7200))}};
  ASSERT_TRUE(login(device_answer("60", "1", "https://x/\\u001b[2J\\u0007")));
  EXPECT_NE(out.find("\nhttps://x/\\u{1b}[2J\\u{07}\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// Saving is broken after SetUp has made the directory, so the login itself runs as usual. The
// tokens must come back all the same, with the failure found in the log.
TEST_F(DeviceLogin, AFailedSaveStillSignsInAndWarns) {
  oz_auth_test::break_config_saves(dir);
  const std::string access = jwt(3600, "kept");
  answers = {{200, tokens_body(access, jwt(7200))}};
  auto got = login(device_answer("60", "1"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_token, access);
  EXPECT_TRUE(oz_auth_test::warned_of_failed_save(sink->events()));
}

// First checks which URLs are accepted, then launches real programs through BROWSER to see what
// they receive and how their failure is reported.
TEST(Browser, OpensOnlyHttpUrlsWithoutAShell) {
  EXPECT_TRUE(is_openable_url("https://auth.example.test/device?user_code=A"));
  EXPECT_TRUE(is_openable_url("HTTP://x"));
  // The literal with \x9B is split because a hex escape takes in all the hex digits that follow,
  // and "31" would join it. Those two bytes encode a control character, while a lone \xff is not
  // valid UTF-8; both would be shown escaped, so both are refused.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "https://x/ y", "https://x/\n",
                          "--help", "https://x/\xC2\x9B" "31m", "https://x/\xff", ""})
    EXPECT_FALSE(is_openable_url(bad)) << bad;
  // What opens is what the person was shown: a URL the terminal shows escaped
  // (a bidirectional control reorders what is read) is not opened.
  for (const char* shown_otherwise :
       {"https://x/\xD8\x9C", "https://x/\xE2\x80\x8E", "https://x/\xE2\x80\x8F", "https://x/\xE2\x80\xAA",
        "https://evil.test/\xE2\x80\xAE" "moc.knab", "https://x/\xE2\x81\xA6", "https://x/\xE2\x81\xA9"})
    EXPECT_FALSE(is_openable_url(shown_otherwise)) << shown_otherwise;
  // Text that shows as it is still opens, past ASCII too.
  EXPECT_TRUE(is_openable_url("https://caf\xC3\xA9.test/\xE2\x82\xAC"));

  // The URL reaches the program as one argument, shell characters and all.
  char tmpl[] = "/tmp/oz-browser-XXXXXX";
  const std::filesystem::path d = ::mkdtemp(tmpl);
  const auto script = d / "browser.sh";
  const auto record = d / "record";
  {
    // The script writes its argument count and first argument, so a URL split into several
    // arguments would show as a count other than 1. The temporary stream closes at the end of the
    // statement, so the file is complete before it is run.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << record.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::setenv("BROWSER", script.c_str(), 1);
  // A shell would run the touch and create the file "pwned". ${IFS} stands in for the space, since
  // a URL with a real space is refused before the launch.
  const std::string url = "https://x/?a=1&b=$(touch${IFS}" + (d / "pwned").string() + ");c=`id`|x";
  auto opened = run(open_browser(url));
  EXPECT_TRUE(opened) << opened.error();
  // The launcher waits up to about a second for the program to end, so the script has normally
  // finished writing by now.
  EXPECT_EQ(oz_auth_test::read_file(record), "1|" + url);
  EXPECT_FALSE(std::filesystem::exists(d / "pwned"));

  // Refused by the URL check, before BROWSER is read or a program started.
  auto refused = run(open_browser("file:///etc/passwd"));
  ASSERT_FALSE(refused);
  ::setenv("BROWSER", (d / "missing").c_str(), 1);
  EXPECT_FALSE(run(open_browser("https://x/")));
  {
    // Overwriting an existing file keeps its permissions, so the script is still executable.
    std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  }
  ::setenv("BROWSER", script.c_str(), 1);
  // An exit within the launch check is a failure unless its status is 0, and the status must
  // appear in the message.
  auto failing = run(open_browser("https://x/"));
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().find("exited with status 3"), std::string::npos);
  ::unsetenv("BROWSER");
  std::filesystem::remove_all(d);
}

}  // namespace
}  // namespace client_core::login
