/*
 * Drives the workspace commands through workspace::run, from the parsed command to the printed
 * text or returned error. The Harness holds the organizations, workspaces and connection statuses
 * that the commands read, and handlers set on its API answer the create and delete calls. Several
 * tests count API calls to prove that a command stopped before changing anything or left out a
 * read it did not need.
 */
#include "client_cli/commands.hpp"

#include <gtest/gtest.h>

#include "commands_test_support.hpp"

namespace {

using namespace client_cli;
using namespace client_cli::test_support;

// Checks that the list shows an organization's name where it is known and falls back to its id
// where it is not.
TEST(Workspace, ListNamesOrganizations) {
  Harness h;
  h.orgs({org("analytics", 1)});
  // The stray workspace belongs to organization 9, which is not among the organizations above, so
  // its row shows the full id ending in 9. Workspace ids 10 and 11 appear in hexadecimal, as 0a
  // and 0b.
  h.workspaces({ws("main", 10, 1), ws("stray", 11, 9)});
  ASSERT_TRUE(h.run(workspace::run(h.ctx(), {WorkspaceCommand::List{}})));
  EXPECT_EQ(h.out(),
            " NAME   ID                                    ORGANIZATION                         \n"
            " main   00000000-0000-0000-0000-00000000000a  analytics                            \n"
            " stray  00000000-0000-0000-0000-00000000000b  00000000-0000-0000-0000-000000000009 \n");

  // The lower-case filter still finds Analytics, and the message uses the stored spelling, not the
  // typed one.
  Harness e;
  e.orgs({org("Analytics", 1)});
  e.workspaces({});
  ASSERT_TRUE(e.run(workspace::run(e.ctx(), {WorkspaceCommand::List{"analytics"}})));
  EXPECT_EQ(e.out(), "Organization Analytics has no workspaces yet. Run `oc workspace create -o Analytics -w <name>` "
                     "to create one.\n");
}

// Without a named organization, a sole one is chosen and announced, while several or none end in
// an error that says what to do next.
TEST(Workspace, CreateSettlesTheOrganization) {
  Harness h;
  h.orgs({org("analytics", 1)});
  h.api->on_create_workspace = [](client_core::client_control_plane::CreateWorkspaceBody b) -> Result<am::WorkspaceModel> {
    // Checked inside the handler because the chosen organization is visible only in the request
    // body.
    EXPECT_EQ(b.organization_id, uuid_of(1));
    return ws(b.name);
  };
  // Connecting is off here, so the no-verify flag changes nothing and the output ends with the
  // command for connecting later.
  ASSERT_TRUE(h.run(workspace::run(h.ctx(), {WorkspaceCommand::Create{ref("New"), false, true}})));
  EXPECT_EQ(h.out(), "Using organization analytics.\nCreated workspace New.\n"
                     "Run `oc workspace aws connect -w New` to connect an AWS account to it.\n");

  Harness several;
  several.orgs({org("a", 1), org("b", 2)});
  auto r = several.run(workspace::run(several.ctx(), {WorkspaceCommand::Create{ref("New")}}));
  EXPECT_EQ(r.error().text(), "You have several organizations. Add `-o <name>` to say which one: a, b.");
  // Replaces the two organizations on the same Harness, so the final count of zero creations
  // covers both failed runs.
  several.orgs({});
  r = several.run(workspace::run(several.ctx(), {WorkspaceCommand::Create{ref("New")}}));
  EXPECT_EQ(r.error().text(), "You have no organizations yet. Run `oc organization setup --name <name>` first.");
  EXPECT_EQ(several.api->count("create_workspace"), 0u);
}

// A workspace created a moment ago needs no check for an existing connection, and no-verify leaves
// out the polling, so the connection is read zero times. `oc workspace aws connect` with the same
// flag reads it once.
TEST(Workspace, CreateWithConnectAndNoVerifyNeverReadsTheConnection) {
  Harness h;
  h.orgs({org("analytics", 1)});
  h.api->on_create_workspace = [](client_core::client_control_plane::CreateWorkspaceBody b) -> Result<am::WorkspaceModel> {
    return ws(b.name);
  };
  h.api->on_get_aws_workspace_setup_url = [](Uuid) -> Result<client_core::client_control_plane::WorkspaceSetupUrlModel> {
    return client_core::client_control_plane::WorkspaceSetupUrlModel{"https://setup.example/full", "", "", ""};
  };
  ASSERT_TRUE(h.run(workspace::run(h.ctx(), {WorkspaceCommand::Create{ref("New", "analytics"), true, true}})));
  EXPECT_EQ(h.api->count("get_workspace_aws_connection"), 0u);
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://setup.example/full"});
  // Searches for the part that matters, since the lines about the creation come first in the same
  // output.
  EXPECT_NE(h.out().find("please go to the following URL:\nhttps://setup.example/full\n"), std::string::npos);
}

// Deleting has two hurdles: a Pending connection stops the command before any request, and a 400
// answer comes back with advice about the remaining stack added. Other statuses let the request go
// out.
TEST(Workspace, DeleteChecksTheConnectionAndExplainsA400) {
  struct Case {
    std::optional<AwsConnectionStatusModel> status;
    std::uint16_t answer;  // 0: success
    // Expected delete requests: 0 when the Pending check stops the command, 1 even when the API
    // then refuses.
    std::size_t deletes;
    std::string outcome;
  };
  const Case cases[] = {
      {AwsConnectionStatusModel::Pending, 0, 0,
       "This workspace is still setting up its AWS connection. Wait for it to finish, then run `oc workspace aws "
       "disconnect` before deleting the workspace."},
      {AwsConnectionStatusModel::Completed, 0, 1, "Deleted workspace main.\n"},
      {AwsConnectionStatusModel::Failed, 0, 1, "Deleted workspace main.\n"},
      {std::nullopt, 0, 1, "Deleted workspace main.\n"},
      {AwsConnectionStatusModel::Deleted, 400, 1, "\n\nRun `oc workspace aws disconnect` and delete the returned "
                                                   "ZurudFormation stack in AWS first, then delete the workspace."},
      {AwsConnectionStatusModel::Completed, 500, 1, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.workspaces({ws("main")});
    h.connections({c.status});
    // Captures the case by reference, which holds because the command finishes within the same
    // loop pass.
    h.api->on_delete_workspace = [&](Uuid) -> Result<Unit> {
      if (c.answer) return tl::unexpected(ClientError::status(c.answer, "u", R"({"detail":"stack remains"})"));
      return Unit{};
    };
    // The name is typed in capitals to show that the lookup ignores case.
    auto r = h.run(workspace::run(h.ctx(), {WorkspaceCommand::Delete{ref("MAIN")}}));
    EXPECT_EQ(h.api->count("delete_workspace"), c.deletes);
    // For a 500 only the kind of error is checked; the advice about the stack belongs to the 400
    // answer.
    if (c.answer == 500) {
      EXPECT_EQ(r.error().kind(), ClientError::Kind::StatusError);
    } else if (c.answer == 400) {
      const std::string text = r.error().text();
      // Splits the message at the length of the expected advice: the front must equal the plain
      // 400 error, so its detail is kept, and the rest must be the advice itself.
      EXPECT_EQ(text.substr(0, text.size() - c.outcome.size()),
                ClientError::status(400, "u", R"({"detail":"stack remains"})").text());
      EXPECT_EQ(text.substr(text.size() - c.outcome.size()), c.outcome);
    } else if (c.deletes) {
      EXPECT_EQ(h.out(), c.outcome);
    } else {
      EXPECT_EQ(r.error().text(), c.outcome);
    }
  }
}

// Details reduces the connection to yes or no, with yes for Completed alone. The deprecated
// command must give the same answer as `oc workspace aws verify`, plus a warning.
TEST(Workspace, DetailsAndTheDeprecatedVerify) {
  struct Case {
    std::optional<AwsConnectionStatusModel> status;
    const char* shown;
  };
  for (const auto& c : {Case{AwsConnectionStatusModel::Completed, "yes"}, Case{AwsConnectionStatusModel::Pending, "no"},
                        Case{AwsConnectionStatusModel::Failed, "no"}, Case{std::nullopt, "no"}}) {
    Harness h;
    h.workspaces({ws("Main")});
    h.connections({c.status});
    ASSERT_TRUE(h.run(workspace::run(h.ctx(), {WorkspaceCommand::Details{ref("main")}})));
    EXPECT_NE(h.out().find(std::string(" AWS connected        ") + c.shown), std::string::npos) << h.out();
    // A negative timeout is shown as the plain number, with no special wording.
    EXPECT_NE(h.out().find(" Idle timeout (mins)  -5 "), std::string::npos);
  }
  Harness v;
  v.workspaces({ws("main")});
  v.connections({std::nullopt});
  auto r = v.run(workspace::run(v.ctx(), {WorkspaceCommand::Verify{ref("main")}}));
  // The warning goes to standard error, apart from the command's own result, which is the error
  // checked next.
  EXPECT_EQ(v.output.stderr_text(),
            "warning: `oc workspace verify` is deprecated since 0.11.0, use `oc workspace aws verify` instead\n");
  EXPECT_EQ(r.error().text(),
            "Workspace 'main' has no AWS account connected.\nRun `oc workspace aws connect -w main` to connect one.");
}

// The deprecation warning is a courtesy: when standard error cannot take it,
// the verification still runs and ends as it would have.
TEST(Workspace, TheDeprecatedVerifyRunsWhenItsWarningCannotBeWritten) {
  // One status that ends in success and one that ends in an error, so both endings are compared.
  for (const auto status : {AwsConnectionStatusModel::Completed, AwsConnectionStatusModel::Pending}) {
    // The first Harness supplies the expected result and the second repeats the command with
    // standard error broken. Both are given the same workspace and status, so a difference can
    // come only from the failed warning.
    Harness plain, broken;
    broken.output.break_stderr();
    for (Harness* h : {&plain, &broken}) {
      h->workspaces({ws("main")});
      h->connections({status});
    }
    const auto expected = plain.run(workspace::run(plain.ctx(), {WorkspaceCommand::Verify{ref("main")}}));
    const auto got = broken.run(workspace::run(broken.ctx(), {WorkspaceCommand::Verify{ref("main")}}));
    EXPECT_EQ(got.has_value(), expected.has_value());
    // Error text may be read only when there is an error, so both results are tested first; the
    // line above has already compared success with success.
    if (!got && !expected) EXPECT_EQ(got.error().text(), expected.error().text());
    EXPECT_EQ(broken.out(), plain.out());
    // One read proves that the verification really ran after the warning failed.
    EXPECT_EQ(broken.api->count("get_workspace_aws_connection"), 1u);
    EXPECT_EQ(broken.output.stderr_text(), "");
  }
}

}  // namespace
