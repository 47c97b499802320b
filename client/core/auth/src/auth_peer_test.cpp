// Sign-in against the local service: the sign-in provider fake reached as
// https://auth.localhost:<port>/..., the REST fake as the control plane and
// the browser stand-in as $BROWSER.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client_core/auth/provider.hpp"
#include "client_core/auth/refresh.hpp"
#include "client_core/log.hpp"
#include "client_core/runtime.hpp"
#include "oz_test/peer_test.hpp"
#include "oz_test/run.hpp"
#include "test_support.hpp"

namespace client_core::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using oz_test::run;

// Virtual time for the polling waits (the requests themselves are real).
class RecordingClock final : public login::Clock {
 public:
  time_point now() override {
    std::lock_guard l(mu);
    return t;
  }
  asio::awaitable<bool> sleep_until(time_point at) override {
    std::lock_guard l(mu);
    // Time only moves forward: a deadline already past leaves the clock where it is.
    if (at > t) t = at;
    // Notes the deadline as seconds since the start, not the length of the wait; polls due at 5 s
    // and 10 s are recorded as 5 and 10.
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - start).count());
    co_return true;
  }
  std::mutex mu;
  time_point start = time_point{} + std::chrono::hours(1);
  time_point t = start;
  std::vector<long> waits;
};

// A fresh service for every test: the sign-in fake keeps its configuration,
// devices and issued tokens, which a reset does not clear.
class AuthPeer : public oz_test::PeerTest {
 protected:
  void SetUp() override {
    start_service("rest,auth");
    PeerTest::SetUp();
    // A skip in the base SetUp does not leave this function by itself; without the return the
    // lines below would use a service that may not be there.
    if (IsSkipped()) return;
    // The environment credentials rank above config.toml, so one inherited from the shell would
    // win over the tokens a test stores.
    for (const char* v : {kAccessTokenEnv, kClientIdEnv, kClientSecretEnv}) ::unsetenv(v);
    ::setenv("OSTREL_ZURUD_DOMAIN", service_->ready["fakes"]["auth"]["domain"].get<std::string>().c_str(), 1);
    ::setenv("OSTREL_ZURUD_API_ADDR", service_->https_origin().c_str(), 1);
    dir = oz_auth_test::fresh_config_dir();
    sink = std::make_shared<log::CaptureSink>();
    log::set_output(sink);
    http_service::set_span_sink(spans);
    ostrel_backend_client::client::ClientSettings s;
    s.retry.delay = 20ms;
    s.transport.total_timeout = 10s;
    backend.emplace(service_->https_origin(), client_core::runtime::runtime().io(), nullptr, std::move(s));
  }
  void TearDown() override {
    // The log and span sinks are process-wide, so both are taken out here before the next test
    // installs its own.
    log::set_output(nullptr);
    http_service::set_span_sink(nullptr);
    PeerTest::TearDown();
    stop_service();
  }

  json auth_log() { return service_->call("GET", "/admin/log?fake=auth")["entries"]; }
  // Picks the token endpoint's entries by path, so device authorization requests are not counted.
  json token_requests() {
    json out = json::array();
    for (const auto& e : auth_log())
      if (e["path"] == "/realms/Ostrel/protocol/openid-connect/token") out.push_back(e);
    return out;
  }
  // Queues answers for one kind of request, used up one per request in the order given. The key is
  // method and path for the REST fake, and "token:" plus the grant type for the sign-in fake.
  void script(const std::string& fake, const std::string& key, const json& steps) {
    service_->call("POST", "/admin/script", {{"fake", fake}, {"key", key}, {"steps", steps}});
  }
  // Has the service issue a token that expires exp_in seconds from now; a negative number gives
  // one that has already expired.
  std::string mint(int exp_in) {
    return service_->call("POST", "/admin/auth/mint", {{"exp_in", exp_in}})["token"].get<std::string>();
  }

  // Fails the test when a secret shows up in a log event, a span or a text.
  void expect_nowhere(const std::string& secret, const std::vector<std::string>& texts = {}) {
    // An empty string is found in every text, so a secret that was never filled in is reported as
    // such and not as a leak. The assertion ends only this helper; the test goes on.
    ASSERT_FALSE(secret.empty());
    for (const auto& e : sink->events()) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find(secret), std::string::npos) << f.name;
    }
    for (const auto& s : spans->spans())
      for (const auto& f : s.fields)
        if (f.value) {
          EXPECT_EQ(f.value->find(secret), std::string::npos) << f.name;
        }
    for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  }

  std::filesystem::path dir;
  std::shared_ptr<log::CaptureSink> sink;
  std::shared_ptr<http_service::CaptureSpanSink> spans = std::make_shared<http_service::CaptureSpanSink>();
  std::optional<BackendClient> backend;
};

TEST_F(AuthPeer, DeviceLoginEndToEndWithTheBrowserStandIn) {
  // No clock is put into the hooks below, so this one-second interval is waited in real time.
  service_->call("POST", "/admin/auth/config", {{"interval", 1}, {"expires_in", 60}});
  const auto record = dir.parent_path() / (dir.filename().string() + "-browser");
  const auto launcher = dir.parent_path() / (dir.filename().string() + "-browser.sh");
  // The stand-in's files beside the configuration folder go with the test.
  struct Removed {
    // The destructor also runs when an ASSERT leaves the test early, and the error_code overloads
    // keep a file that was never created from throwing.
    std::filesystem::path record, launcher;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove(record, ec);
      std::filesystem::remove(launcher, ec);
    }
  } removed{record, launcher};
  {
    // The stream is a temporary, closed at the end of this statement; the script must be complete
    // and no longer open for writing when it is started. Quoting "$1" hands the URL on as one
    // argument.
    std::ofstream(launcher) << "#!/bin/sh\nexec '" << std::getenv("OZ_PEER_PYTHON") << "' '" << oz_test::peer_dir()
                            << "/browser_standin.py' \"$1\"\n";
  }
  // The launcher is started directly as a program, so it needs the execute bit.
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  ::setenv("BROWSER", launcher.c_str(), 1);
  ::setenv("OZ_BROWSER_RECORD", record.c_str(), 1);

  std::string out;
  ProviderHooks hooks;
  hooks.login.write_out = [&](std::string_view s) { out += s; };
  TokenProvider provider(*backend, std::move(hooks));
  const auto started = std::chrono::steady_clock::now();
  auto ok = run(provider.interactive_login());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ok) << ok.error().text();

  const auto log = auth_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/realms/Ostrel/protocol/openid-connect/auth/device");
  // The form is a sorted map, so audience comes before client_id whatever the order of insertion.
  EXPECT_EQ(log[0]["body"], "audience=account&client_id=OstrelZurud");
  const auto state = service_->call("GET", "/admin/auth/state");
  ASSERT_EQ(state["devices"].size(), 1u);
  // The state keys its devices by device code; with one device the first key is the code just
  // issued.
  const std::string device_code = state["devices"].begin().key();
  const std::string user_code = state["devices"].begin().value()["user_code"];
  const std::string url = service_->ready["fakes"]["auth"]["origin"].get<std::string>() +
                          "/realms/Ostrel/device?user_code=" + user_code;
  EXPECT_EQ(out,
            "Please complete the login process in your browser.\nIf your browser did not open automatically, please go "
            "to the following URL:\n" + url + "\nYour login code is: " + user_code + "\n");
  EXPECT_EQ(oz_auth_test::read_file(record), url + "\n");
  const auto tokens = token_requests();
  ASSERT_EQ(tokens.size(), 1u);  // approved before the first poll
  EXPECT_EQ(tokens[0]["body"], "client_id=OstrelZurud&device_code=" + device_code +
                                   "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_GE(took, 1s);  // the first poll waits one interval

  auto held = run(provider.held());
  ASSERT_TRUE(held);
  ASSERT_EQ(held->kind(), AuthKind::StoredTokens);
  const auto saved = oz_auth_test::read_file(dir / "config.toml");
  EXPECT_NE(saved.find(held->access_token()), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "config.toml").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The user code is meant to be shown, but the device code and the refresh token must not reach
  // the output, the log or the spans.
  expect_nowhere(device_code, {out});
  expect_nowhere(std::get<StoredTokens>(held->value()).refresh_token, {out});
  ::unsetenv("BROWSER");
}

TEST_F(AuthPeer, DevicePollingFollowsTheIntervalAndSlowDownWidensIt) {
  service_->call("POST", "/admin/auth/config", {{"interval", 5}, {"expires_in", 600}});
  // One answer per poll: still pending, slow down, a server error, then the tokens.
  script("auth", "token:urn:ietf:params:oauth:grant-type:device_code",
         json::array({{{"error", "authorization_pending"}}, {{"error", "slow_down"}}, {{"status", 503}, {"body", "busy"}},
                      {{"issue", true}}}));
  // Kept in a shared pointer so that the recorded waits can be read after the login has used the
  // clock.
  auto clock = std::make_shared<RecordingClock>();
  std::vector<std::string> opened;
  ProviderHooks hooks;
  hooks.login.write_out = [](std::string_view) {};
  hooks.login.open_browser = [&](std::string u) -> asio::awaitable<tl::expected<void, std::string>> {
    opened.push_back(u);
    // The launcher fails on purpose: the login must carry on, since the person can still open the
    // printed URL.
    co_return tl::unexpected(std::string("no display"));
  };
  hooks.login.clock = clock;
  TokenProvider provider(*backend, std::move(hooks));
  auto ok = run(provider.interactive_login());
  ASSERT_TRUE(ok) << ok.error().text();
  // The first poll is due at 5 and the pending answer keeps the 5 s step, giving 10. slow_down
  // there widens the step to 10 s, giving 20; the 503 leaves it at 10 s, giving 30, where the
  // tokens arrive.
  EXPECT_EQ(clock->waits, (std::vector<long>{5, 10, 20, 30}));
  // Four waits and four requests: the 503 was not repeated by the HTTP chain, or the repeat would
  // have used up the last answer at 20.
  EXPECT_EQ(token_requests().size(), 4u);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(run(provider.held())->kind(), AuthKind::StoredTokens);
}

TEST_F(AuthPeer, DeviceCodeWithoutLifetimeTimesOutWithoutATokenRequest) {
  // A lifetime of 0 puts the deadline at the moment the codes arrive, before the first poll could
  // be due.
  service_->call("POST", "/admin/auth/config", {{"expires_in", 0}});
  ProviderHooks hooks;
  hooks.login.write_out = [](std::string_view) {};
  hooks.login.open_browser = [](std::string) -> asio::awaitable<tl::expected<void, std::string>> {
    co_return tl::expected<void, std::string>{};
  };
  TokenProvider provider(*backend, std::move(hooks));
  auto failed = run(provider.interactive_login());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::AuthLoadError);
  EXPECT_EQ(failed.error().boxed().text, "Logging in has timed out, Please try again");
  EXPECT_EQ(token_requests().size(), 0u);
  // A login that timed out leaves nothing behind, neither in memory nor in config.toml.
  EXPECT_FALSE(run(provider.held()));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.toml"));
}

TEST_F(AuthPeer, CredentialOrderAndOneRefreshUnderConcurrentOperations) {
  // A valid environment token: the provider is not touched.
  ::setenv(kAccessTokenEnv, mint(3600).c_str(), 1);
  {
    TokenProvider provider(*backend);
    ASSERT_TRUE(run(provider.ensure_token()));
    // A token good for an hour is used as it is, without a request to the identity provider.
    EXPECT_EQ(auth_log().size(), 0u);
  }
  ::unsetenv(kAccessTokenEnv);

  // Stored tokens close to expiry with a refresh token the provider issued.
  // The password grant hands out a pair as well; it seeds a live refresh token.
  auto seed = runtime::block_on(utils::request_service_account_token(backend->http(), "seed", "x"));
  // Two layers are checked: that block_on delivered a result, and that the result holds a token.
  ASSERT_TRUE(seed && *seed);
  // The grant's caller gets only the access token, so the refresh token issued with it is read
  // from the service's state.
  const std::string live_refresh = service_->call("GET", "/admin/auth/state")["refresh_tokens"][0];
  // Five seconds of life is inside the 10 s margin, so the token step must renew although the
  // token has not expired yet.
  oz_auth_test::write_stored_tokens(dir, mint(5), live_refresh);
  // Empties the request log, so the seeding grant is not counted below; the issued refresh token
  // survives the reset.
  service_->reset();

  TokenProvider provider(*backend);
  // Sized beforehand so that each thread writes only its own element and the vector never
  // reallocates under them.
  std::vector<std::optional<TokenResult<AuthMethod>>> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { results[i] = run(provider.ensure_token()); });
  // Both results are complete only after the joins; reading them earlier would race with the
  // threads.
  for (auto& t : threads) t.join();
  const auto refreshes = token_requests();
  // The provider's mutex is held across the renewal, so the second step waits and then finds the
  // renewed credential already held. A second request would mean both steps had renewed.
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["body"],
            "client_id=OstrelZurud&grant_type=refresh_token&refresh_token=" + form_urlencode(live_refresh));
  for (auto& r : results) {
    ASSERT_TRUE(*r) << r->error().message;
    EXPECT_EQ((*r)->kind(), AuthKind::StoredTokens);
    // Both callers' copies must match the one bearer value the transport now carries.
    EXPECT_EQ(backend->token(), "Bearer " + (*r)->access_token());
  }
  const auto& renewed = std::get<StoredTokens>((*results[0])->value());
  // Compares the access and the refresh token, so both steps returned the same pair.
  EXPECT_EQ(renewed, std::get<StoredTokens>((*results[1])->value()));
  const auto saved = oz_auth_test::read_file(dir / "config.toml");
  // The renewed pair must be on disk too: the refresh token it replaces may no longer be accepted
  // by the next process.
  EXPECT_NE(saved.find(renewed.access_token), std::string::npos);
  EXPECT_NE(saved.find(renewed.refresh_token), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expect_nowhere(live_refresh);
  expect_nowhere(renewed.refresh_token);

  // Both stored tokens expired: the message, and no request.
  service_->reset();
  // The minted refresh token carries a readable expiry, so the failure is found locally and no
  // request is sent.
  oz_auth_test::write_stored_tokens(dir, mint(-5), mint(-5));
  // A new provider is needed: the earlier one still holds the renewed credential and would not
  // read the file.
  TokenProvider fresh(*backend);
  auto expired = run(fresh.ensure_token());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "The refresh token has expired.");
  EXPECT_EQ(auth_log().size(), 0u);
}

TEST_F(AuthPeer, ServiceAccountSignsInAndA401NamesIt) {
  // Every special character here has a meaning in a form. Encoded, "@" becomes %40, the space "+",
  // "+" %2B, "&" %26 and "=" %3D; left raw, the tail would arrive as a second grant_type field.
  const std::string secret = "p@ss w+rd&grant_type=evil";
  service_->call("POST", "/admin/auth/config",
                {{"accounts", {{"svc-1@serviceaccount.ostrel.cloud", secret}}}});
  TokenProvider provider(*backend);
  // The interactive login is allowed, yet a given client id must settle the choice for the service
  // account.
  auto ok = run(provider.authenticate("svc-1", secret, true));
  ASSERT_TRUE(ok) << ok.error().text();
  const auto grants = token_requests();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["body"],
            "client_id=OstrelZurud&grant_type=password&password=p%40ss+w%2Brd%26grant_type%3Devil&username=svc-1%"
            "40serviceaccount.ostrel.cloud");
  for (const auto& h : grants[0]["headers"]) EXPECT_NE(h[0].get<std::string>(), "Authorization");
  const auto held = run(provider.held());
  ASSERT_TRUE(held);
  const auto rest = service_->log();
  // The single REST request is the one for the current user, which proves the new credential.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["path"], "/api/v1/user/me");
  // The request must carry the token of the credential now held, not an earlier bearer value.
  EXPECT_EQ(oz_test::header_values(rest[0], "authorization"),
            std::vector<std::string>{"Bearer " + held->access_token()});

  // A wrong secret: AuthLoadError; the held account stays.
  auto refused = run(provider.authenticate("svc-1", "wrong-secret", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::AuthLoadError);
  EXPECT_EQ(run(provider.held())->access_token(), held->access_token());

  // The control plane refuses the user request: 401 naming the account, and
  // no interactive login although it is allowed.
  script("rest", "GET /api/v1/user/me", json::array({{{"status", 401}, {"json", {{"message", "no"}, {"errors", json::object()}}}}}));
  auto rejected = run(provider.authenticate("svc-1", secret, true));
  ASSERT_FALSE(rejected);
  ASSERT_EQ(rejected.error().kind(), ClientError::Kind::StatusError);
  EXPECT_EQ(rejected.error().status_error().status, 401);
  // The server's own message, "no", is replaced by a sentence naming the kind of credential.
  EXPECT_EQ(rejected.error().status_error().body, "Authentication method Service Account failed.");
  for (const auto& e : auth_log()) EXPECT_NE(e["path"], "/realms/Ostrel/protocol/openid-connect/auth/device");

  // Covers both forms of each error, the message and the debugging text. error() may be read only
  // on a failed result, hence the condition on ok.
  expect_nowhere(secret, {ok ? "" : ok.error().text(), refused.error().text(), refused.error().debug(),
                          rejected.error().text(), rejected.error().debug()});
  expect_nowhere("wrong-secret", {refused.error().text(), refused.error().debug()});
  // The rejected request carried this token in its header, so the error built from its answer is
  // checked for it as well.
  expect_nowhere(held->access_token(), {rejected.error().text(), rejected.error().debug()});
}

}  // namespace
}  // namespace client_core::auth
