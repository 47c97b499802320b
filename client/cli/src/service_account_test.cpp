/*
 * Runs the creation of a service account against a harness whose API answers from a lambda, so
 * that output and errors can be compared in full. Each case builds a fresh harness, gives it the
 * workspace "main", installs the canned account and only then runs the command. One test checks
 * the printed block with and without a description; the other breaks standard output after a set
 * number of writes.
 */
#include "client_cli/commands.hpp"

#include <gtest/gtest.h>

#include "commands_test_support.hpp"

namespace {

using namespace client_cli;
using namespace client_cli::test_support;

// The service creates the account it is asked for, secret "s3cret".
void answer_with_the_account(Harness& h) {
  // Workspace ID and description are echoed back, so the printed block shows what the command
  // really sent. The other values are fixed.
  h.api->on_create_service_account = [](Uuid w, std::string, std::optional<std::string> d)
      -> Result<client_core::client_control_plane::WorkspaceAPITokenModel> {
    client_core::client_control_plane::WorkspaceAPITokenModel t;
    t.id = uuid_of(0x30);
    t.username = uuid_of(0x31);
    t.api_secret = "s3cret";
    t.workspace_id = w;
    t.description = d;
    t.created_at = json_reader::DateTime::from_civil(2024, 5, 1, 10);
    return t;
  };
}

TEST(ServiceAccount, LabelledBlock) {
  for (const bool with_description : {false, true}) {
    Harness h;
    h.workspaces({ws("main")});
    answer_with_the_account(h);
    std::optional<std::string> description;
    if (with_description) description = "nightly";
    ASSERT_TRUE(h.run(service_account::run(h.ctx(), {ServiceAccountCommand::Create{ref("main"), "ci", description}})));
    EXPECT_EQ(h.out(), std::string("Service account created.\n"
                                   "ID:            00000000-0000-0000-0000-000000000030\n"
                                   "API client ID: 00000000-0000-0000-0000-000000000031\n"
                                   "API secret:    s3cret\n"
                                   "Workspace ID:  00000000-0000-0000-0000-00000000000a\n"
                                   "Created at:    2024-05-01 10:00:00 UTC\n") +
                           (with_description ? "Description:   nightly\n" : "") +
                           "\nStore the API secret securely \xE2\x80\x94 it will not be shown again.\n");
  }
}

// Whichever line of the block fails to go out, the account exists by then
// and its secret will not be shown again: the error names the account so
// that it can be deleted or replaced, and never carries the secret.
TEST(ServiceAccount, OutputThatFailsAfterTheCreationNamesTheAccount) {
  struct Case {
    const char* what;
    // Without a description the command makes eight writes: heading, five labelled lines, blank
    // line, reminder. So 3 stops at the secret, after the heading and both IDs, and 7 loses the
    // reminder alone.
    std::size_t writes_that_succeed;
  };
  const Case cases[] = {
      {"nothing printed", 0},
      {"broken before the secret's line", 3},
      {"broken on the reminder, after the secret", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.workspaces({ws("main")});
    answer_with_the_account(h);
    h.output.break_stdout(c.writes_that_succeed);
    const auto r = h.run(service_account::run(h.ctx(), {ServiceAccountCommand::Create{ref("main"), "ci", {}}}));
    ASSERT_FALSE(r);
    // The creation went through once and the failed write did not cause a second attempt.
    EXPECT_EQ(h.api->count("create_service_account"), 1u);
    const std::string text = r.error().text();
    EXPECT_EQ(text,
              "The service account ci (ID 00000000-0000-0000-0000-000000000030) was created, but writing its "
              "details failed: Broken pipe (os error 32).\n"
              "Its API secret will not be shown again: delete the account and create a new one if you do not have "
              "the secret.");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    // The runner hands its error back and prints nothing of it itself.
    EXPECT_EQ(h.output.stderr_text(), "");
  }
}

}  // namespace
