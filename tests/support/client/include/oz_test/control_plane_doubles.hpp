/*
 * Gives tests of the control-plane client JSON bodies to answer with, a sign-in that needs no
 * user, and a client already wired to both fakes. The JSON functions draw on the same ids and
 * time, so the records refer to one another, as a workspace does to its organization and creator.
 * Rig hands its fakes to the client by shared pointer, so what a test scripts or counts through
 * the rig is what the client uses.
 */
#pragma once
// Test doubles of the control-plane client's two seams: the HTTP chain (the
// scripted service of tests/support) and the sign-in (hands out a fixed grant
// or error, counting its token steps), plus record fixtures.

#include <atomic>
#include <string>
#include <vector>

#include "client_core/client_control_plane/client.hpp"
#include "http_service/http.hpp"
#include "oz_test/fake_http_service.hpp"
#include "oz_test/run.hpp"

namespace client_core::client_control_plane::testing {

inline constexpr const char* kWs = "8d2b7c1e-4f3a-4b6c-9d8e-1a2b3c4d5e6f";
inline constexpr const char* kOrg = "2a9e6f4c-1b3d-4e5f-8a7b-6c5d4e3f2a1b";
inline constexpr const char* kUser = "5f0c3e52-8a39-4f0e-b2d1-0c9b8a7d6e01";
inline constexpr const char* kCompute = "0b7c2d9e-3f41-4a5b-8c6d-7e8f9a0b1c2d";
inline constexpr const char* kQuery = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
inline constexpr const char* kTime = "2024-05-01T10:00:00Z";

// Dereferences the parse result unchecked, so pass only well-formed UUID text such as the
// constants above.
inline Uuid id(const char* text) { return *Uuid::parse(text); }
// Adds the quotes but escapes nothing; a quote or backslash in the text would break the JSON
// around it.
inline std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The name gets its quotes from q, whereas the ids and times are put between quotes that the raw
// strings already hold. Keep the two apart when adding a field.
inline std::string workspace_json(std::string_view name = "default", const char* wid = kWs) {
  return std::string(R"({"id":")") + wid + R"(","organization_id":")" + kOrg + R"(","name":)" + q(name) +
         R"(,"description":"","deployment":"Aws","creator_id":")" + kUser +
         R"(","status":"Active","idle_timeout_mins":60,"created_at":")" + kTime + R"(","updated_at":")" + kTime +
         R"(","deleted_at":null})";
}

inline std::string organization_json(std::string_view name = "analytics", const char* oid = kOrg) {
  return std::string(R"({"id":")") + oid + R"(","name":)" + q(name) + R"(,"description":"","avatar_url":null,"creator_id":")" +
         kUser + R"(","subscription_state":"Trial","trial_started_at":null,"trial_expires_at":null,"tier":"PayAsYouGo","created_at":")" +
         kTime + R"(","updated_at":")" + kTime + R"(","deleted_at":null})";
}

// Without a default workspace the value must be a bare null, so the quotes come from q and not
// from the surrounding text.
inline std::string user_json(bool with_default = true) {
  return std::string(R"({"id":")") + kUser + R"(","email":"ada@example.test","first_name":"Ada","last_name":"Lovelace","avatar_url":null,"default_workspace_id":)" +
         (with_default ? q(kWs) : std::string("null")) + R"(,"newsletter_updates":false,"personal_emails":true})";
}

inline std::string compute_json() {
  return std::string(R"({"id":")") + kCompute + R"(","user_id":")" + kUser + R"(","workspace_id":")" + kWs +
         R"(","cluster_size":2,"gc_inactive_hours":24,"request_time":")" + kTime +
         R"(","mode":"Direct","deployment_type":"Aws","ostrel_version":"1.2.3","status":"Running","connection_status":"Connected","log_level":"Info"})";
}

inline std::string node_json() { return std::string(R"({"cluster_id":")") + kCompute + R"(","cpus":4})"; }

inline std::string manifest_json() {
  return std::string(R"({"id":")") + kCompute + R"(","workspace_id":")" + kWs +
         R"(","name":"nightly","cluster_size":2,"mode":"Direct","ostrel_version":"1.2.3","python_version":"3.11.4","log_level":"Info","env_vars":{}})";
}

inline std::string query_json(const char* qid = kQuery) {
  return std::string(R"({"id":")") + qid + R"(","workspace_id":")" + kWs + R"(","request_time":")" + kTime +
         R"(","status_code":"Success","status_updated_at":")" + kTime + R"(","created_at":")" + kTime +
         R"(","updated_at":")" + kTime + R"(","latest_status":"Success","latest_status_time":")" + kTime +
         R"(","active_share_count":0})";
}

// The number of pages is set apart from the items, so a test can announce more pages than it has
// sent. One item with total_pages 3 yields amount 1 and total_count 1, and the page number stays 1
// whatever is passed.
inline std::string page_json(const std::vector<std::string>& items, long long total_pages = 1) {
  std::string out = R"({"pagination":{"page":1,"limit":1000,"amount":)" + std::to_string(items.size()) +
                    R"(,"total_pages":)" + std::to_string(total_pages) + R"(,"total_count":)" +
                    std::to_string(items.size()) + R"(},"result":[)";
  // The comma goes before each item but the first, so an empty list gives a valid "[]".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

using oz_test::Answer;
using oz_test::FakeHttpService;
using oz_test::run;

class FakeSignIn final : public SignIn {
 public:
  // Succeeds by default; a test assigns an error here to make the token step fail.
  TokenResult grant = TokenGrant{CredentialKind::StoredTokens, "token-A"};
  // Atomic, so a test may read the counters while the client runs on another thread.
  std::atomic<int> steps{0};
  std::atomic<int> clears{0};
  http_service::SpanContext last_parent;

  asio::awaitable<TokenResult> ensure_token(ControlPlaneClient& client, http_service::SpanContext parent) override {
    // Counted before the grant is looked at, so failed steps count too.
    ++steps;
    last_parent = parent;
    // The backend receives the complete header value, "Bearer token-A" by default. With an error
    // in grant it is left as it was.
    if (grant) client.backend().set_token("Bearer " + grant->access_token);
    co_return grant;
  }
  asio::awaitable<Result<Unit>> login(ControlPlaneClient&) override { co_return Unit{}; }
  asio::awaitable<Result<Unit>> authenticate(ControlPlaneClient&, std::optional<std::string>,
                                             std::optional<std::string>, bool) override {
    co_return Unit{};
  }
  asio::awaitable<void> clear_tokens(ControlPlaneClient&) override {
    // Only counts the call; the token already given to the backend is not taken back.
    ++clears;
    co_return;
  }
};

inline TokenError token_error(std::string text) { return TokenError{text, "\"" + text + "\"", std::nullopt}; }

// Also fills the process-wide cell (once), which the gRPC client reads.
inline const version_number::VersionHeaders& test_versions() {
  // A function-local static is set up once, on the first call, even with several threads. That
  // keeps the returned reference valid for the rest of the run and the fill below from being
  // repeated.
  static const auto v = [] {
    auto made = version_number::make_version_headers(
        *version_number::Version::parse("0.4.0"), *version_number::Version::parse("1.2.3"), {3, 11, 4});
    version_number::fill_version_headers(made);
    return made;
  }();
  return v;
}

// Both fakes are created by their member initialisers, so they exist before the constructor body
// copies them into the options.
struct Rig {
  // Unscripted requests get an empty object.
  std::shared_ptr<FakeHttpService> http = std::make_shared<FakeHttpService>(Answer{200, "{}"});
  std::shared_ptr<FakeSignIn> sign_in = std::make_shared<FakeSignIn>();
  std::shared_ptr<ControlPlaneClient> client;

  Rig() {
    ClientOptions o;
    o.api_addr = "https://api.test:443";
    // A pointer, not a copy, which is fine here because the headers live in a static.
    o.versions = &test_versions();
    o.http = http;
    o.sign_in = sign_in;
    client = std::move(*ControlPlaneClient::create(std::move(o)));
  }
};

// The target of a request: its URL without the base.
inline std::string target_of(const http_service::Request& r) { return r.url.substr(std::string("https://api.test:443").size()); }

inline std::string header(const http_service::Request& r, std::string_view name) {
  const std::string* v = http_service::find_header(r.headers, name);
  // Tells a missing header apart from one that is present but empty.
  return v ? *v : std::string("<none>");
}

}  // namespace client_core::client_control_plane::testing
