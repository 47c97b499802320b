#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ostrel_zurud/query_scheduler/client.hpp"
#include "ostrel_zurud/query_scheduler/observatory.hpp"

namespace {

using namespace ostrel_zurud::query_scheduler;

// Records the requests that reach it and answers OK with no message.
class Recorder : public rpc::Service {
 public:
  asio::awaitable<rpc::CallResult> call(rpc::Request request) override {
    seen.push_back(request.metadata);
    std::vector<rpc::Frame> frames;
    frames.push_back(rpc::Frame::end(rpc::Status{}));
    co_return rpc::Response{{}, std::make_unique<rpc::FixedBody>(std::move(frames))};
  }
  std::vector<rpc::Metadata> seen;
};

// A token, or (none) a provider failure with `error` as its text: the
// sign-in's (`sign_in`), or another step's.
AccessTokenProvider provider_of(std::shared_ptr<int> calls, std::optional<std::string> token,
                                std::string error = {}, bool sign_in = false) {
  return std::make_shared<const std::function<asio::awaitable<Result<std::string>>()>>(
      [calls, token, error, sign_in]() -> asio::awaitable<Result<std::string>> {
        ++*calls;
        if (token) co_return *token;
        co_return tl::unexpected(sign_in ? ClientError::auth_load(error, std::nullopt) : ClientError::other(error));
      });
}

// Runs a coroutine to its end on an io_context of its own.
template <class Body>
void run_alone(Body body) {
  asio::io_context io;
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

// Runs one call through `svc` and returns the status its body ended with.
rpc::Status run_call(rpc::Service& svc, rpc::Metadata md) {
  rpc::Status out;
  run_alone([&]() -> asio::awaitable<void> {
    rpc::Request req;
    req.service = "s";
    req.method = "m";
    req.metadata = std::move(md);
    auto r = co_await svc.call(std::move(req));
    if (!r) {
      out = r.error();
      co_return;
    }
    for (;;) {
      auto f = co_await r->body->next();
      if (f.is_end()) {
        out = f.status;
        co_return;
      }
    }
  });
  return out;
}

TEST(RequestHeaders, VersionsOverrideExtrasFillGaps) {
  auto rec = std::make_shared<Recorder>();
  RequestHeaders h({{"x-client-version", "1.2.3", InsertMode::Override}},
                   {{"x-client-version", "9", InsertMode::IfNotPresent},
                    {"x-ostrel-user", "extra", InsertMode::IfNotPresent},
                    {"x-team", "t", InsertMode::IfNotPresent}},
                   rec);
  run_call(h, {{"x-client-version", "0"}, {"x-ostrel-user", "alice"}});
  ASSERT_EQ(rec->seen.size(), 1u);
  const auto& md = rec->seen[0];
  EXPECT_EQ(*rpc::find(md, "x-client-version"), "1.2.3");
  EXPECT_EQ(*rpc::find(md, "x-ostrel-user"), "alice");
  EXPECT_EQ(*rpc::find(md, "x-team"), "t");
  int versions = 0;
  for (const auto& [k, v] : md) versions += k == "x-client-version";
  EXPECT_EQ(versions, 1);
}

TEST(GrpcAuthService, BearerPerRequestUnlessPresent) {
  auto rec = std::make_shared<Recorder>();
  auto calls = std::make_shared<int>(0);
  GrpcAuthService auth(provider_of(calls, std::string("tok")), rec);
  EXPECT_TRUE(run_call(auth, {}).ok());
  EXPECT_TRUE(run_call(auth, {}).ok());
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(*rpc::find(rec->seen[0], "authorization"), "Bearer tok");
  EXPECT_TRUE(run_call(auth, {{"authorization", "Basic x"}}).ok());
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(*rpc::find(rec->seen[2], "authorization"), "Basic x");
}

// A credential that is not there or cannot be sent is the scheduler's
// UNAUTHENTICATED; a token step that could not run (the control-plane
// client it asks cannot be built) is that step's own error, in its words.
TEST(GrpcAuthService, FailuresAreAnsweredLocally) {
  const std::string unauthenticated = "Error calling gRPC endpoint, The request does not have valid authentication "
                                      "credentials, ";
  const std::string no_client = "The control-plane gRPC client cannot be built: could not configure TLS for "
                                "https://localhost:1 (cannot read SSL_CERT_FILE /ca.pem: Too many open files)";
  const std::string not_found = ClientError::auth_load("Authentication token was not found").text();
  struct Case {
    std::optional<std::string> token;
    std::string failure;  // the provider's, without a token
    bool sign_in;         // the sign-in's failure, else another step's
    std::string message;
    std::string text;  // of the error the status becomes
  };
  const Case cases[] = {
      {std::string("a\nb"), "", false, "Access token is not a valid header value",
       unauthenticated + "Access token is not a valid header value"},
      {std::string("caf\xc3\xa9"), "", false, "Access token is not a valid header value",
       unauthenticated + "Access token is not a valid header value"},
      {std::string("a\tb"), "", false, "Access token is not a valid header value",
       unauthenticated + "Access token is not a valid header value"},
      {std::nullopt, "no credentials", false, "no credentials", "no credentials"},
      {std::nullopt, "Authentication token was not found", true, not_found, unauthenticated + not_found},
      {std::nullopt, no_client, false, no_client, no_client},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto rec = std::make_shared<Recorder>();
    auto calls = std::make_shared<int>(0);
    GrpcAuthService auth(provider_of(calls, c.token, c.failure, c.sign_in), rec);
    const auto st = run_call(auth, {});
    EXPECT_EQ(st.code, rpc::code::kUnauthenticated);
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(client_core::to_client_error(st).text(), c.text);
    EXPECT_TRUE(rec->seen.empty()) << "nothing may be sent";
  }
  // An empty token still makes a header, with its trailing blank.
  auto rec = std::make_shared<Recorder>();
  GrpcAuthService auth(provider_of(std::make_shared<int>(0), std::string()), rec);
  EXPECT_TRUE(run_call(auth, {}).ok());
  EXPECT_EQ(*rpc::find(rec->seen[0], "authorization"), "Bearer ");
}

// Records the HTTP requests that reach it and answers 204.
class HttpRecorder : public http_service::HttpService {
 public:
  asio::awaitable<http_service::Outcome> send(http_service::Request request) override {
    seen.push_back(std::move(request));
    co_return http_service::Response{204, {}, {}, nullptr};
  }
  std::vector<http_service::Request> seen;
};

// The outcome of one request through `svc`: "sent", or the message of the
// layer's own failure.
std::string run_send(http_service::HttpService& svc) {
  std::string out;
  run_alone([&]() -> asio::awaitable<void> {
    http_service::Request req;
    req.url = "http://observatory.test/api/v1/query/x";
    auto r = co_await svc.send(std::move(req));
    if (r) {
      out = "sent";
    } else if (const auto* own = std::get_if<http_service::GeneralError>(&r.error().value.value)) {
      out = own->message;
    } else {
      out = r.error().text();
    }
  });
  return out;
}

TEST(ObservatoryAuthMiddleware, AnyTokenAnHttpHeaderCarriesGoesOutAsIs) {
  // The HTTP rule: tab and bytes of 128 and above travel; other controls
  // would end the header line and are refused before anything is sent.
  struct Case {
    std::string token;
    bool sent;
  };
  const Case cases[] = {
      {"tok", true},
      {"a\tb", true},
      {"caf\xc3\xa9", true},
      {"\x80\xfe\xff", true},
      {"", true},
      {"a\nb", false},
      {"a\rb", false},
      {"a\x7f", false},
      {std::string("a\0b", 3), false},
      {"\x1f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto rec = std::make_shared<HttpRecorder>();
    ObservatoryAuthMiddleware auth(provider_of(std::make_shared<int>(0), c.token), rec);
    const std::string got = run_send(auth);
    if (c.sent) {
      EXPECT_EQ(got, "sent");
      ASSERT_EQ(rec->seen.size(), 1u);
      const std::string* value = http_service::find_header(rec->seen[0].headers, "authorization");
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, "Bearer " + c.token);
    } else {
      EXPECT_EQ(got, "Access token is not a valid header value");
      EXPECT_TRUE(rec->seen.empty()) << "nothing may be sent";
    }
  }
}

TEST(Username, FirstSixtyFourCharactersOfVisibleAscii) {
  EXPECT_EQ(*username_header(std::string(65, 'a')), std::string(64, 'a'));
  EXPECT_EQ(*username_header(std::string()), std::string());
  EXPECT_EQ(username_header(std::string("a\nb")).error(), "Invalid username");
  EXPECT_EQ(username_header(std::string("J\xc3\xbcrgen")).error(), "Invalid username");
  // Cut by characters: 63 letters and a two-byte character stay whole.
  std::string s = std::string(63, 'a') + "\xc3\xbc" + "b";
  EXPECT_EQ(username_header(s).error(), "Invalid username");
}

}  // namespace

#include "ostrel_zurud/query_scheduler/observatory.hpp"

namespace {

TEST(ObservatoryOptions, BaseAddressAndTheIpRule) {
  using namespace ostrel_zurud::query_scheduler;
  struct Case {
    const char* uri;
    std::optional<std::string> domain;
    const char* base_or_error;
  };
  const Case cases[] = {
      {"https://10.0.0.5:8443/", "Observatory.TEST", "https://observatory.test:8443"},
      {"http://h:80//", std::nullopt, "http://h"},
      {"https://[::1]:9000/x/", "obs.test", "https://obs.test:9000/x"},
      {"https://obs.example:8443", "obs.test",
       "URI host must be an IP address when `domain_name` is set, got: obs.example:8443"},
  };
  for (const auto& c : cases) {
    ClientOptionsValue o;
    o.uri = *contract_utils::parse_uri(c.uri);
    o.domain_name = c.domain;
    auto r = make_observatory_client(o, nullptr);
    EXPECT_EQ(r ? r->base_url : r.error().text(), c.base_or_error) << c.uri;
  }
}

}  // namespace
