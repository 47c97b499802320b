// Default workspace and organization.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client_core/context/defaults.hpp"
#include "oz_test/control_plane_doubles.hpp"

namespace client_core::client_control_plane {
namespace {

using namespace testing;
using config::ById;
using config::ByName;

// Second ids, distinct from kWs and kOrg, which the JSON helpers use when no id is passed.
constexpr const char* kWs2 = "11111111-2222-4333-8444-555555555555";
constexpr const char* kOrg2 = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// Gives each test its own configuration directory and a scripted HTTP client. Replies pushed to
// rig.http are consumed in order, and its recorded requests show what was asked.
class Defaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("oz-cp-defaults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    setenv("OSTREL_ZURUD_CONFIG_DIR", dir_.c_str(), 1);
    // A value inherited from the caller's environment would otherwise take the place of the
    // fallbacks under test.
    unsetenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID");
    // The process-wide record outlives one test when the binary runs them all.
    auto cfg = config::config_mut();
    cfg->default_workspace_id.reset();
    cfg->default_organization_id.reset();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  // A missing file reads as an empty string, so a find on it fails the expectation instead of
  // crashing.
  std::string config_text() const {
    std::ifstream in(dir_ / "config.toml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
  Rig rig;
};

TEST_F(Defaults, ByIdAsksNothing) {
  // Resolving the organization name would need a request; the empty request list below shows that
  // it was skipped.
  auto ws = run(config::resolve_workspace(rig.client, ById{id(kWs2)}, ByName{"ignored"}));
  ASSERT_TRUE(ws);
  EXPECT_EQ(*ws, id(kWs2));
  auto stored = run(config::set_default_organization(rig.client, ById{id(kOrg2)}));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(rig.http->requests().empty());
  EXPECT_EQ(config::config()->default_organization_id, id(kOrg2));
  // Checks the file as well as the in-memory record, since the setter must update both.
  EXPECT_NE(config_text().find(kOrg2), std::string::npos);
}

TEST_F(Defaults, WorkspaceByName) {
  struct Case {
    std::string name;
    std::vector<std::string> served;
    std::string want;
  };
  // The served list plays a server that filters loosely: my-ws also brings back my-ws-2 and
  // my-ws-old. The lookup must pick equal names itself, ignoring ASCII case, so MY-ws finds my-ws
  // alone, while dup and DUP both match and are refused. Quotes inside a name come out escaped in
  // the message.
  const std::vector<Case> table = {
      {"MY-ws", {workspace_json("my-ws"), workspace_json("my-ws-2", kWs2)}, kWs},
      {"my-ws", {workspace_json("my-ws-old", kWs2)}, "Workspace \"my-ws\" does not exist"},
      {"a\"b", {}, "Workspace \"a\\\"b\" does not exist"},
      {"dup", {workspace_json("dup"), workspace_json("DUP", kWs2)},
       "Multiple workspaces named \"dup\".\n\nHint: pass an organization to disambiguate."},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps replies and requests from carrying over.
    Rig r;
    r.http->push({200, page_json(c.served)});
    auto got = run(config::resolve_workspace(r.client, ByName{c.name}, std::nullopt));
    // One column serves both outcomes: the id's text on success, the error text otherwise.
    EXPECT_EQ(got ? got->to_string() : got.error().text(), c.want);
    if (!got) {
      EXPECT_EQ(got.error().kind(), ClientError::Kind::Other);
    }
  }
}

TEST_F(Defaults, OrganizationNarrowsTheWorkspaceLookup) {
  // The order of the replies matters, as the organization is looked up first. The name team equals
  // Team once folded but not team-2, so kOrg goes into the workspace query. The name filter is
  // sent as typed.
  rig.http->push({200, page_json({organization_json("Team"), organization_json("team-2", kOrg2)})});
  rig.http->push({200, page_json({workspace_json("dup")})});
  auto got = run(config::set_default_workspace(rig.client, ByName{"dup"}, ByName{"team"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, id(kWs));
  auto reqs = rig.http->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(target_of(reqs[0]), "/api/v1/organization?page=1&limit=1000&offset=0&name=team");
  EXPECT_EQ(target_of(reqs[1]),
            "/api/v1/workspace?page=1&limit=1000&offset=0&name=dup&organization_id=" + std::string(kOrg));
  EXPECT_EQ(config::config()->default_workspace_id, id(kWs));
}

TEST_F(Defaults, AnUnknownOrganizationStopsBeforeAnyWorkspaceListing) {
  rig.http->push({200, page_json({organization_json("other")})});
  auto got = run(config::resolve_workspace(rig.client, ByName{"ws"}, ByName{"team"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "No organization named \"team\" was found");
  // A single request proves that the workspace listing was never sent.
  EXPECT_EQ(rig.http->requests().size(), 1u);
  Rig r2;
  r2.http->push({200, page_json({organization_json("t"), organization_json("T", kOrg2)})});
  EXPECT_EQ(run(config::resolve_organization(r2.client, ByName{"t"})).error().text(), "Multiple organizations named \"t\"");
}

TEST_F(Defaults, ResolveDefaultWorkspace) {
  // The blank and the newline around the id check that the environment value is trimmed before
  // parsing.
  setenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID", (std::string(" ") + kWs2 + "\n").c_str(), 1);
  auto from_env = run(config::resolve_default_workspace_id(rig.client, std::nullopt, ByName{"ignored"}));
  ASSERT_TRUE(from_env);
  EXPECT_EQ(*from_env, id(kWs2));
  EXPECT_TRUE(rig.http->requests().empty());
  // With the variable gone and the configured default reset in SetUp, the calls below fall through
  // to the user record.
  unsetenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID");

  rig.http->push({200, user_json(true)});
  rig.http->push({200, user_json(false)});
  EXPECT_EQ(*run(config::resolve_default_workspace_id(rig.client, std::nullopt, std::nullopt)), id(kWs));
  // The user without a default gives a successful result holding an empty optional, which is what
  // the comparison checks.
  EXPECT_EQ(*run(config::resolve_default_workspace_id(rig.client, std::nullopt, std::nullopt)), std::nullopt);
  EXPECT_EQ(target_of(rig.http->requests().at(0)), "/api/v1/user/me");
}

TEST_F(Defaults, AFailedSaveIsReportedAndTheDefaultStaysInMemory) {
  // A directory where config.toml should be makes the rename fail.
  std::filesystem::create_directories(dir_ / "config.toml" / "x");
  // Selecting by id sends no request, so the error can only come from the save.
  auto got = run(config::set_default_workspace(rig.client, ById{id(kWs2)}, std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ClientError::Kind::AuthLoadError);
  // The failed save does not roll the in-memory value back.
  EXPECT_EQ(config::default_workspace_id(), id(kWs2));
}

}  // namespace
}  // namespace client_core::client_control_plane
