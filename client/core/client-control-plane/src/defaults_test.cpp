// Default workspace and organization, AWS-connection checks and the records
// of this library.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client_core/client_control_plane/defaults.hpp"
#include "client_core/client_control_plane/workspace_aws.hpp"
#include "oz_test/control_plane_doubles.hpp"

namespace client_core::client_control_plane {
namespace {

using namespace testing;
using config::ById;
using config::ByName;

constexpr const char* kWs2 = "11111111-2222-4333-8444-555555555555";
constexpr const char* kOrg2 = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// Gives each test its own configuration directory and a configuration without defaults, so that a
// stored id can only come from the test itself.
class Defaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("oz-cp-defaults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    setenv("OSTREL_ZURUD_CONFIG_DIR", dir_.c_str(), 1);
    // A value inherited from the caller's environment would otherwise answer the default lookup
    // before the user record is asked.
    unsetenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID");
    // The process-wide record outlives one test when the binary runs them all.
    auto cfg = config::config_mut();
    cfg->default_workspace_id.reset();
    cfg->default_organization_id.reset();
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  // Reads the saved file straight from disk, so a test can tell a real save from a change in
  // memory. A file that can't be opened reads as an empty string.
  std::string config_text() const {
    std::ifstream in(dir_ / "config.toml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
  Rig rig;
};

TEST_F(Defaults, NamesMatchByAsciiCaseFolding) {
  EXPECT_TRUE(config::names_match("MY-Workspace", "my-workspace"));
  // The second bytes, 0x89 and 0xA9, differ by 0x20 just as A and a do, but both lie outside A to
  // Z and are compared as they are.
  EXPECT_FALSE(config::names_match("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));  // only ASCII folds
  EXPECT_FALSE(config::names_match("ab", "abc"));
  EXPECT_TRUE(config::names_match("", ""));
}

TEST_F(Defaults, ByIdAsksNothing) {
  // The organization is given by name on purpose: looking it up would need a request, and the
  // empty request list below shows that none was made.
  auto ws = run(config::resolve_workspace(rig.client, ById{id(kWs2)}, ByName{"ignored"}));
  ASSERT_TRUE(ws);
  EXPECT_EQ(*ws, id(kWs2));
  auto stored = run(config::set_default_organization(rig.client, ById{id(kOrg2)}));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(rig.http->requests().empty());
  // Both places are checked, the record in memory and the file, because the setter changes them in
  // two separate steps.
  EXPECT_EQ(config::config()->default_organization_id, id(kOrg2));
  EXPECT_NE(config_text().find(kOrg2), std::string::npos);
}

TEST_F(Defaults, WorkspaceByName) {
  // The last column holds either the expected id or the expected error text, so one comparison
  // covers both outcomes.
  struct Case {
    std::string name;
    std::vector<std::string> served;
    std::string want;
  };
  // The fake serves these records whatever name was asked for, which puts the local filter to the
  // test. In the second row "my-ws-old" comes back for "my-ws" and is dropped, so the name counts
  // as not found. The third row shows the quote inside the name being escaped in the message.
  const std::vector<Case> table = {
      {"MY-ws", {workspace_json("my-ws"), workspace_json("my-ws-2", kWs2)}, kWs},
      {"my-ws", {workspace_json("my-ws-old", kWs2)}, "Workspace \"my-ws\" does not exist"},
      {"a\"b", {}, "Workspace \"a\\\"b\" does not exist"},
      {"dup", {workspace_json("dup"), workspace_json("DUP", kWs2)},
       "Multiple workspaces named \"dup\".\n\nHint: pass an organization to disambiguate."},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each row keeps queued answers and logged requests from leaking into the next
    // one.
    Rig r;
    r.http->push({200, page_json(c.served)});
    auto got = run(config::resolve_workspace(r.client, ByName{c.name}, std::nullopt));
    EXPECT_EQ(got ? got->to_string() : got.error().text(), c.want);
    if (!got) {
      EXPECT_EQ(got.error().kind(), ClientError::Kind::Other);
    }
  }
}

TEST_F(Defaults, OrganizationNarrowsTheWorkspaceLookup) {
  // Answers are used up in the order they are queued, and the organization is resolved before the
  // workspace is listed. Of these two only "Team" matches "team"; "team-2" differs in length.
  rig.http->push({200, page_json({organization_json("Team"), organization_json("team-2", kOrg2)})});
  rig.http->push({200, page_json({workspace_json("dup")})});
  auto got = run(config::set_default_workspace(rig.client, ByName{"dup"}, ByName{"team"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, id(kWs));
  auto reqs = rig.http->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The name goes out as the caller typed it, not in the spelling the server holds.
  EXPECT_EQ(target_of(reqs[0]), "/api/v1/organization?page=1&limit=1000&offset=0&name=team");
  // The id found by the first request becomes the filter of the second.
  EXPECT_EQ(target_of(reqs[1]),
            "/api/v1/workspace?page=1&limit=1000&offset=0&name=dup&organization_id=" + std::string(kOrg));
  EXPECT_EQ(config::config()->default_workspace_id, id(kWs));
}

TEST_F(Defaults, AnUnknownOrganizationStopsBeforeAnyWorkspaceListing) {
  rig.http->push({200, page_json({organization_json("other")})});
  auto got = run(config::resolve_workspace(rig.client, ByName{"ws"}, ByName{"team"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "No organization named \"team\" was found");
  // Only the organization listing went out; the error returned before the workspace name was used.
  EXPECT_EQ(rig.http->requests().size(), 1u);
  Rig r2;
  // Names that differ only in case are ambiguous too, even though the server holds them as two
  // distinct spellings.
  r2.http->push({200, page_json({organization_json("t"), organization_json("T", kOrg2)})});
  EXPECT_EQ(run(config::resolve_organization(r2.client, ByName{"t"})).error().text(), "Multiple organizations named \"t\"");
}

TEST_F(Defaults, ResolveDefaultWorkspace) {
  // The space and the newline around the id must be trimmed before it is parsed, or the lookup
  // would not yield this id. The organization has no effect when no workspace is selected.
  setenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID", (std::string(" ") + kWs2 + "\n").c_str(), 1);
  auto from_env = run(config::resolve_default_workspace_id(rig.client, std::nullopt, ByName{"ignored"}));
  ASSERT_TRUE(from_env);
  EXPECT_EQ(*from_env, id(kWs2));
  EXPECT_TRUE(rig.http->requests().empty());
  unsetenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID");

  // The first answer carries a default workspace and the second doesn't; each of the two calls
  // below takes one.
  rig.http->push({200, user_json(true)});
  rig.http->push({200, user_json(false)});
  EXPECT_EQ(*run(config::resolve_default_workspace_id(rig.client, std::nullopt, std::nullopt)), id(kWs));
  // The star opens the result, so this expects a successful lookup with nothing in it, not a
  // failure.
  EXPECT_EQ(*run(config::resolve_default_workspace_id(rig.client, std::nullopt, std::nullopt)), std::nullopt);
  EXPECT_EQ(target_of(rig.http->requests().at(0)), "/api/v1/user/me");
}

TEST_F(Defaults, AFailedSaveIsReportedAndTheDefaultStaysInMemory) {
  // A directory where config.toml should be makes the rename fail.
  std::filesystem::create_directories(dir_ / "config.toml" / "x");
  // Selecting by id needs no request, which leaves the save as the step that fails.
  auto got = run(config::set_default_workspace(rig.client, ById{id(kWs2)}, std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ClientError::Kind::AuthLoadError);
  // The environment variable is unset in the set-up, so this value comes from the record that was
  // changed before the save.
  EXPECT_EQ(config::default_workspace_id(), id(kWs2));
}

TEST(WorkspaceAws, AbsenceAndStatuses) {
  struct Case {
    Answer answer;
    std::string connection;  // "none", a status name, or "error <kind>"
    std::string connected;
  };
  auto record = [](const char* status) {
    return std::string(R"({"workspace_id":")") + kWs + R"(","status":")" + status + R"(","latest_cfn_template_version":"7"})";
  };
  // A 404 is a successful answer meaning no connection, while other error statuses are passed on.
  // Of the four connection statuses only "Completed" counts as connected.
  const std::vector<Case> table = {
      {{404, "no connection"}, "none", "false"},
      {{200, record("Completed")}, "Completed", "true"},
      {{200, record("Pending")}, "Pending", "false"},
      {{200, record("Failed")}, "Failed", "false"},
      {{200, record("Deleted")}, "Deleted", "false"},
      {{401, ""}, "error 401", "error 401"},
      {{500, "x"}, "error 500", "error 500"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.answer.status);
    Rig rig;
    // Queued twice because the two calls below each send a request of their own.
    rig.http->push(c.answer);
    rig.http->push(c.answer);
    auto conn = run(workspace_aws::get_aws_connection(rig.client, id(kWs)));
    // Three outcomes are folded into one string: a failed call, a call that found no connection,
    // and a connection with its status.
    std::string got = !conn    ? "error " + std::to_string(conn.error().status_error().status)
                      : !*conn ? "none"
                               : std::string(api_models::as_str((*conn)->status));
    EXPECT_EQ(got, c.connection);
    auto is = run(workspace_aws::is_aws_connected(rig.client, id(kWs)));
    EXPECT_EQ(!is ? "error " + std::to_string(is.error().status_error().status) : (*is ? "true" : "false"), c.connected);
  }
  // The transport's own judgement of a 404 counts as absence too; nothing else does.
  EXPECT_TRUE(workspace_aws::is_not_found(
      ClientError::http_transport({error::HttpClientError::Kind::Status, "https://x", 404, {}})));
  // The same 404 wrapped as a middleware error must not be taken for absence.
  EXPECT_FALSE(workspace_aws::is_not_found(
      ClientError::middleware({error::HttpClientError{error::HttpClientError::Kind::Status, "https://x", 404, {}}})));
}

// Reduces a decoding to "ok" or its message, so accepted and rejected texts can share one
// comparison.
template <class F>
std::string read(std::string_view text, F reader) {
  auto r = json_reader::decode(text, reader);
  return r ? "ok" : r.error().message;
}

TEST(Records, ReadingRules) {
  const std::string ws = kWs;
  struct Case {
    std::string text;
    std::string want;
  };
  // The second row fails because "full_setup_url" is another name for "setup_url", so giving both
  // is a duplicate. In the last row neither "setupUrl" nor "SETUP_URL" is recognized: keys are
  // matched exactly, unknown ones are skipped, and the field is then reported as missing.
  const std::vector<Case> setup = {
      {R"({"setup_url":"a","barebones_setup_url":"b","template_url":"c","barebones_template_url":"d"})", "ok"},
      {R"({"setup_url":"a","full_setup_url":"a","barebones_setup_url":"b","template_url":"c","barebones_template_url":"d"})",
       "duplicate field `setup_url`"},
      {R"({"setup_url":"a","barebones_setup_url":"b","template_url":"c"})", "missing field `barebones_template_url`"},
      {R"({"setupUrl":"a","SETUP_URL":"a","barebones_setup_url":"b","template_url":"c","barebones_template_url":"d"})",
       "missing field `setup_url`"},
  };
  for (const auto& c : setup) EXPECT_EQ(read(c.text, read_workspace_setup_url), c.want) << c.text;

  // Records are also accepted as arrays with their fields by position, and then the number of
  // elements must fit.
  EXPECT_EQ(read("[\"" + ws + "\"]", read_workspace_aws_stack),
            "invalid length 1, expected struct WorkspaceAwsStackModel with 2 elements");
  // Only the rejection of the malformed id matters here, so the wording of the message is left
  // open.
  EXPECT_NE(read(R"({"workspace_id":"nope","console_url":"c"})", read_workspace_aws_stack), "ok");

  // Nine elements: the id, the status, six nulls and the version. The next check drops the version
  // and is left with eight.
  const std::string conn9 = "[\"" + ws + "\",\"Pending\",null,null,null,null,null,null,\"7\"]";
  EXPECT_EQ(read(conn9, read_workspace_aws_connection), "ok");
  EXPECT_EQ(read("[\"" + ws + "\",\"Pending\",null,null,null,null,null,null]", read_workspace_aws_connection),
            "invalid length 8, expected struct WorkspaceAwsConnectionModel with 9 elements");
  // Variant names are matched with their case, so "completed" is not "Completed".
  EXPECT_EQ(read(R"({"workspace_id":")" + ws + R"(","status":"completed","latest_cfn_template_version":"7"})",
                 read_workspace_aws_connection),
            "unknown variant `completed`, expected one of `Pending`, `Completed`, `Failed`, `Deleted`");
  // The nullable fields are absent here as well, yet only the version is reported: a missing
  // nullable field is accepted.
  EXPECT_EQ(read(R"({"workspace_id":")" + ws + R"(","status":"Pending"})", read_workspace_aws_connection),
            "missing field `latest_cfn_template_version`");

  // Ends in a comma on purpose; the text added below completes the object.
  const std::string info_base = R"({"cluster_id":")" + ws + R"(","public_address":"a","public_server_key":"k",)";
  EXPECT_EQ(read(info_base + R"("observatory":{"address":"o"}})", read_compute_cluster_public_info),
            "missing field `scheduler`");

  // Left without its closing brace so that a check can add to it or close it.
  const std::string token = R"({"id":")" + ws + R"(","username":")" + ws + R"(","workspace_id":")" + ws +
                            R"(","created_at":"2024-05-01T10:00:00Z")";
  EXPECT_EQ(read(token + "}", read_workspace_api_token), "missing field `api_secret`");
  EXPECT_EQ(read(R"({"id":"1"})", read_workspace_api_token_list), "invalid type: map, expected a sequence");
  EXPECT_EQ(read("[]", read_workspace_api_token_list), "ok");
  EXPECT_EQ(read("[[\"" + ws + "\",\"" + ws + "\",null,\"2024-05-01T10:00:00Z\"]]", read_workspace_api_token_list),
            "invalid length 4, expected struct WorkspaceApiTokenWithNameModel with 5 elements");
  // A token in a list must have a name, whereas the single token above is not faulted for lacking
  // one.
  EXPECT_EQ(read("[{\"id\":\"" + ws + "\",\"workspace_id\":\"" + ws + "\",\"created_at\":\"2024-05-01T10:00:00Z\"}]",
                 read_workspace_api_token_list),
            "missing field `name`");
}

TEST(Records, Bodies) {
  // The quote and the newline must come out as two-character escapes; the expected text is a raw
  // literal, so its backslashes are real characters.
  EXPECT_EQ(create_service_account_body("n", "d\"\n"), R"({"name":"n","description":"d\"\n"})");
  EXPECT_EQ(create_workspace_body({id(kOrg), "x"}), R"({"organization_id":")" + std::string(kOrg) + R"(","name":"x"})");
  // An empty name is written as it is; the body builder doesn't validate.
  EXPECT_EQ(create_organization_body(""), R"({"name":""})");
}

}  // namespace
}  // namespace client_core::client_control_plane
