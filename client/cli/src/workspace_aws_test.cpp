/*
 * Runs the AWS wait, connect, verify and disconnect operations against a scripted Harness and
 * compares their exact output, error text and number of API calls. Workspaces, connection statuses
 * and API answers are set on the Harness before the run. The call counts matter as much as the
 * text, because they show which requests an operation skipped or repeated.
 */
#include "client_cli/commands.hpp"

#include <gtest/gtest.h>

#include "commands_test_support.hpp"

namespace {

using namespace client_cli;
using namespace client_cli::test_support;

// Covers the rule that Failed and Deleted end the wait only as a change, using an interval and
// timeout that allow 101 polls.
TEST(WorkspaceAws, WaitOutcomes) {
  using S = AwsConnectionStatusModel;
  const std::string hint = " Check the status of the deployment in your AWS ZurudFormation dashboard";
  struct Case {
    const char* name;
    // One entry for each poll; once they run out, the last one repeats. That is how a single
    // Failed can answer 101 polls.
    std::vector<std::optional<S>> seq;
    std::size_t polls;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"completed at once", {S::Completed}, 1, ""},
      {"failed throughout times out", {S::Failed}, 101, "Verifying the AWS connection has timed out." + hint},
      {"none, pending, failed", {std::nullopt, S::Pending, S::Failed}, 3, "Connecting AWS failed." + hint},
      {"pending, none, deleted", {S::Pending, std::nullopt, S::Deleted}, 3,
       "The AWS connection was removed while we were connecting it."},
      {"never an outcome", {std::nullopt}, 101, "Verifying the AWS connection has timed out." + hint},
      {"pending then completed", {S::Pending, S::Pending, S::Completed}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Harness for each case starts the call count and the output from nothing.
    Harness h;
    h.connections(c.seq);
    auto r = h.run(workspace_aws::wait_for_connection(h.ctx(), uuid_of(10), 1ms, 100ms));
    EXPECT_EQ(h.api->count("get_workspace_aws_connection"), c.polls);
    const std::string waiting = "Waiting for AWS to finish setting up. This can take a few minutes...\n";
    // The notice comes before the second poll and is not repeated, so 3 polls and 101 polls print
    // the same single line.
    EXPECT_EQ(h.out(), c.polls > 1 ? waiting : "");
    if (c.error.empty()) EXPECT_TRUE(r.has_value());
    else EXPECT_EQ(r.error().text(), c.error);
  }
  // Repeats a change to Failed, now with a console address, to check that the link is added after
  // the general hint.
  Harness linked;
  linked.connections({S::Pending, S::Failed}, "https://console.aws.example/stack");
  auto r = linked.run(workspace_aws::wait_for_connection(linked.ctx(), uuid_of(10), 1ms, 100ms));
  EXPECT_EQ(r.error().text(), "Connecting AWS failed." + hint + " or by following this link: https://console.aws.example/stack");
}

TEST(WorkspaceAws, ConnectVerifyDisconnect) {
  using S = AwsConnectionStatusModel;
  Harness h;
  h.workspaces({ws("main")});
  h.connections({S::Completed});
  ASSERT_TRUE(h.run(workspace_aws::connect_command(h.ctx(), ref("main"), false)));
  EXPECT_EQ(h.out(), "Workspace 'main' is already connected to AWS.\nRun `oc workspace aws disconnect -w main` first if "
                     "you want to reconnect it.\n");
  // The existing connection must stop the command before it asks for a setup address or opens a
  // browser.
  EXPECT_EQ(h.api->count("get_aws_workspace_setup_url"), 0u);
  EXPECT_TRUE(h.opened.empty());

  struct Verify {
    std::optional<S> status;
    std::string text;
    bool ok;
  };
  const std::string hint = " Check the status of the deployment in your AWS ZurudFormation dashboard";
  // Each status gets its own Harness. Only Completed succeeds and writes to the output; the others
  // carry their text in the error, which is why the comparison below picks its source by v.ok.
  for (const auto& v : {Verify{S::Completed, "Workspace 'main' is connected to AWS.\n", true},
                        Verify{S::Pending, "Workspace 'main' is still connecting to AWS. Check the ZurudFormation setup "
                                           "in your browser, then run this again." + hint, false},
                        Verify{S::Failed, "The AWS connection for workspace 'main' failed." + hint, false},
                        Verify{S::Deleted, "The AWS connection for workspace 'main' was removed.\nRun `oc workspace aws "
                                           "connect -w main` to connect an account again.", false}}) {
    Harness x;
    x.workspaces({ws("main")});
    x.connections({v.status});
    auto r = x.run(workspace_aws::verify(x.ctx(), ref("main")));
    EXPECT_EQ(r.has_value(), v.ok);
    EXPECT_EQ(v.ok ? x.out() : r.error().text(), v.text);
  }

  Harness d;
  d.workspaces({ws("main")});
  // Pending shows that disconnect does not wait for setup to finish.
  d.connections({S::Pending});
  d.api->on_delete_workspace_aws_connection = [](Uuid) -> Result<am::DeleteWorkspaceModel> {
    return am::DeleteWorkspaceModel{"ostrel-stack", "https://console.aws.example/stack"};
  };
  ASSERT_TRUE(d.run(workspace_aws::disconnect(d.ctx(), ref("main"))));
  EXPECT_EQ(d.out(), "To finish removing the AWS connection, delete the ostrel-stack ZurudFormation stack in AWS.\n"
                     "https://console.aws.example/stack\n");
  // With no connection the command still succeeds, and the count at the end proves that no delete
  // request was sent.
  Harness n;
  n.workspaces({ws("main")});
  n.connections({std::nullopt});
  ASSERT_TRUE(n.run(workspace_aws::disconnect(n.ctx(), ref("main"))));
  EXPECT_EQ(n.out(), "Workspace 'main' has no AWS account connected, so there is nothing to disconnect.\n");
  EXPECT_EQ(n.api->count("delete_workspace_aws_connection"), 0u);
}

// Failed does not count as connected, so the command goes on to setup. The browser then reports an
// error, and the command must succeed all the same.
TEST(WorkspaceAws, ConnectWithoutVerifyPrintsAndOpensOnly) {
  Harness h;
  h.workspaces({ws("main")});
  h.connections({AwsConnectionStatusModel::Failed});
  h.api->on_get_aws_workspace_setup_url = [](Uuid) -> Result<client_core::client_control_plane::WorkspaceSetupUrlModel> {
    return client_core::client_control_plane::WorkspaceSetupUrlModel{"https://setup.example/\x1b[2J", "", "", ""};
  };
  h.term.open_browser = [](std::string) -> asio::awaitable<tl::expected<void, std::string>> {
    co_return tl::unexpected(std::string("no browser"));
  };
  ASSERT_TRUE(h.run(workspace_aws::connect_command(h.ctx(), ref("main"), true)));
  // The one read is the check for an existing connection. Polling would have added more.
  EXPECT_EQ(h.api->count("get_workspace_aws_connection"), 1u);
  EXPECT_EQ(h.out(),
            "Please complete the AWS connection setup process in your browser.\nIt may take up to 5 minutes to "
            "complete after clicking 'Create stack'.\nIf your browser did not open automatically, please go to the "
            "following URL:\nhttps://setup.example/\\u{1b}[2J\n");
}

}  // namespace
