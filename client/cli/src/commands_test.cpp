/*
 * Runs the client's commands against a fake control plane API and a captured terminal, then
 * compares printed text, error text and request counts exactly. A test fills the fake's handlers
 * first, drives one coroutine to its end with run_sync, and reads the results afterwards. Most
 * tests call a command group's run function with an already built command; the last ones pass
 * whole command lines through the parser, the client factory and the interrupt watch. Captured
 * output and request counts add up over the life of a harness, so a check of the complete output
 * usually gets a harness of its own.
 */
#include "client_cli/commands.hpp"

#include <gtest/gtest.h>

#include "client_cli/run.hpp"
#include "client_cli/text.hpp"
#include "client_core/context/context.hpp"

#include <signal.h>
#include "oz_test/fake_api.hpp"

namespace {

using namespace client_cli;
using namespace std::chrono_literals;
namespace am = api_models;
using am::AwsConnectionStatusModel;
using oz_test::FakeApi;
using oz_test::run_sync;
using oz_test::uuid_of;

// The number becomes the tail of the id, so org("b", 2) has the id ending in 02 that expected
// texts spell out. The last time argument is in nanoseconds: 120'000'000 shows up as .120 in the
// details table.
am::OrganizationModel org(std::string name, std::uint8_t n = 1) {
  am::OrganizationModel o;
  o.id = uuid_of(n);
  o.name = std::move(name);
  o.created_at = json_reader::DateTime::from_civil(2025, 3, 1, 14, 5, 9, 120'000'000);
  return o;
}

// org_n must equal the number given to org() for the two to belong together; ws("stray", 11, 9)
// belongs to an organization that its test leaves out of the list. The default 10 prints as 0a,
// since ids are shown in hexadecimal. The negative idle timeout is there to show that details
// print the value unchanged.
am::WorkspaceModel ws(std::string name, std::uint8_t n = 10, std::uint8_t org_n = 1) {
  am::WorkspaceModel w;
  w.id = uuid_of(n);
  w.organization_id = uuid_of(org_n);
  w.name = std::move(name);
  w.idle_timeout_mins = -5;
  w.created_at = json_reader::DateTime::from_civil(2024, 5, 1, 10);
  return w;
}

// The console URL matters just for the failure message of the wait, which appends it as a link
// when it is present.
WorkspaceAwsConnectionModel connection(AwsConnectionStatusModel s, std::optional<std::string> url = std::nullopt) {
  WorkspaceAwsConnectionModel c;
  c.status = s;
  c.console_url = std::move(url);
  return c;
}

// A workspace without a connection is answered with a 404. The commands have to read that as
// "nothing connected" and not pass it on as a failed request.
Result<WorkspaceAwsConnectionModel> not_found() { return tl::unexpected(ClientError::status(404, "u", "")); }

// The hooks capture this and the terminal points at the output member, so a harness has to stay
// where it was built: a copy's hooks would still write into the original.
struct Harness {
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  CaptureOutput output;
  Terminal term;
  // Collects the URLs handed to the browser hook, so a test can also show that nothing was opened.
  std::vector<std::string> opened;
  std::optional<std::string> typed;  // what the prompt reads
  Harness() {
    term.output = &output;
    // Every wait is 100 ms at most, so commands that poll or time out still finish quickly.
    term.waits = {1ms, 100ms, 1ms, 1ms, 10ms};
    // The closure is a coroutine that reaches this through its captures, so it has to outlive the
    // call. Storing it in the terminal ties it to the harness. The URL is taken by value and
    // therefore lives in the coroutine's own frame.
    term.open_browser = [this](std::string url) -> asio::awaitable<tl::expected<void, std::string>> {
      opened.push_back(url);
      co_return tl::expected<void, std::string>{};
    };
    term.read_line = [this]() -> asio::awaitable<tl::expected<std::string, std::string>> {
      // With nothing typed the read fails instead of giving an empty line. A prompt that a test
      // did not plan for therefore ends in an error and cannot pass as an empty answer.
      if (!typed) co_return tl::unexpected(std::string("stream did not contain valid UTF-8"));
      co_return *typed;
    };
    // These two versions end up in the start request; StartRequestFromOptionsOrDefaults expects
    // 3.11.4 and 1.30.0 there.
    term.python_version = {3, 11, 4};
    term.host_version = *version_number::Version::parse("1.30.0");
  }
  // The context holds a plain pointer to this harness's terminal, so it must not be used once the
  // harness is gone.
  CommandContext ctx() { return CommandContext{api, &term}; }
  // The handler ignores the filter it receives and returns the whole list, so picking the right
  // name is left to the code under test. A second call replaces the list, which some tests use to
  // go on with the same harness.
  void orgs(std::vector<am::OrganizationModel> list) {
    api->on_list_organizations = [list](std::optional<std::string>) -> Result<std::vector<am::OrganizationModel>> {
      return list;
    };
  }
  // The organization filter is honoured here, while the first argument is ignored. With "main"
  // stored in organizations 1 and 2, asking for organization 2 returns one entry and asking for
  // none returns both.
  void workspaces(std::vector<am::WorkspaceModel> list) {
    api->on_list_workspaces = [list](std::optional<std::string>,
                                     std::optional<Uuid> o) -> Result<std::vector<am::WorkspaceModel>> {
      std::vector<am::WorkspaceModel> out;
      for (const auto& w : list)
        if (!o || w.organization_id == *o) out.push_back(w);
      return out;
    };
  }
  // The connection reads answer these in turn, the last from then on.
  void connections(std::vector<std::optional<AwsConnectionStatusModel>> seq, std::optional<std::string> url = {}) {
    // The counter sits behind a shared pointer so that the lambda can advance it without being
    // mutable, and so that copies of the handler go on from the same position.
    auto i = std::make_shared<std::size_t>(0);
    api->on_get_workspace_aws_connection = [seq, i, url](Uuid) -> Result<WorkspaceAwsConnectionModel> {
      // The index stops at the last entry. With Pending, Completed the reads 0, 1 and 2 use the
      // indexes 0, 1 and 1, so Completed repeats. The sequence must hold at least one entry,
      // because size() - 1 wraps around on an empty one.
      const auto s = seq[std::min(*i, seq.size() - 1)];
      ++*i;
      // An empty entry stands for a workspace without a connection and is answered with the 404.
      if (!s) return not_found();
      return connection(*s, url);
    };
  }
  Result<Unit> run(Op<Unit> op) { return run_sync(std::move(op)); }
  // Returns what has been written to standard output since the harness was made; nothing clears it
  // between runs.
  std::string out() const { return output.stdout_text(); }
};

// Takes the name first because most tests give no organization, whereas WorkspaceRef itself stores
// the organization first.
WorkspaceRef ref(std::string name, std::optional<std::string> o = std::nullopt) { return {std::move(o), std::move(name)}; }

// --- resolution ------------------------------------------------------------

TEST(Resolution, FullLowerCaseThenExactEquality) {
  struct Case {
    std::string typed;
    std::vector<std::string> stored;
    std::string found;  // empty: not found
  };
  // Two names match when their full lower-case forms are the same text. "İ" lowers to "i" followed
  // by the combining dot CC 87, so the spelling with the dot finds İSTANBUL and plain "istanbul"
  // does not. A prefix such as "acm" or a leading space also counts as a different name.
  const Case cases[] = {
      {"acme", {"ACME"}, "ACME"},
      {"οδος", {"ΟΔΟΣ"}, "ΟΔΟΣ"},
      {"i\xCC\x87stanbul", {"İSTANBUL"}, "İSTANBUL"},
      {"istanbul", {"İSTANBUL"}, ""},
      {"acm", {"acme"}, ""},
      {" acme", {"acme"}, ""},
      {"école", {"ÉCOLE"}, "ÉCOLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Harness h;
    std::vector<am::OrganizationModel> list;
    for (const auto& n : c.stored) list.push_back(org(n));
    std::optional<std::string> filter;
    // Set by hand instead of through orgs() because the filter has to be recorded. Capturing
    // locals by reference is fine here: run_sync returns before they go out of scope.
    h.api->on_list_organizations = [&](std::optional<std::string> f) -> Result<std::vector<am::OrganizationModel>> {
      filter = f;
      return list;
    };
    auto r = run_sync(organization::resolve_organization(h.api, c.typed));
    // The request carries the lower-cased name, while the error text below repeats the word
    // exactly as it was typed.
    EXPECT_EQ(filter, client_cli::lower_case(c.typed));
    if (c.found.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "No organization with the name " + c.typed +
                                      " was found.\n\nHint: Run `oc organization list` to see the ones you have, or "
                                      "`oc organization setup --name " + c.typed + "` to create this one.");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->name, c.found);
    }
  }
}

TEST(Resolution, AmbiguousNames) {
  Harness h;
  // Two of the three names lower to "acme", so the lookup refuses to choose and lists the ids of
  // just those two, in the order the API returned them.
  h.orgs({org("ACME", 1), org("Acme", 2), org("other", 3)});
  auto r = run_sync(organization::resolve_organization(h.api, "acme"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "You have 2 organizations named acme: 00000000-0000-0000-0000-000000000001, "
            "00000000-0000-0000-0000-000000000002.\n\nHint: Refer to the organization by ID with "
            "`oc.Organization(id=UUID('...'))`, or ask an admin of one of them to rename it in the dashboard under "
            "Organization > Settings.");

  // Both organizations own a workspace that lowers to "main". Without an organization the name is
  // ambiguous. "B" resolves to organization 2, whose filter leaves the workspace with id 11.
  h.orgs({org("a", 1), org("b", 2)});
  h.workspaces({ws("Main", 10, 1), ws("main", 11, 2)});
  auto two = run_sync(workspace::resolve_workspace(h.api, std::nullopt, "MAIN"));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().text(), "Multiple workspaces with the name MAIN were found. Specify an organization");
  auto one = run_sync(workspace::resolve_workspace(h.api, "B", "MAIN"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->id, uuid_of(11));
  // A prefix is no match for workspaces either.
  auto none = run_sync(workspace::resolve_workspace(h.api, std::nullopt, "mai"));
  EXPECT_EQ(none.error().text(), "No workspace with the name mai was found");
}

// --- organizations ---------------------------------------------------------

TEST(Organization, ListDetailsDelete) {
  Harness h;
  h.orgs({});
  ASSERT_TRUE(h.run(organization::run(h.ctx(), {OrganizationCommand::List{}})));
  EXPECT_EQ(h.out(), "No organizations yet. Run `oc organization setup --name <name>` to create one.\n");

  Harness l;
  // The two Chinese characters take two terminal columns each, four together, the same as ACME.
  // The rows line up only if padding goes by display width and not by bytes or characters.
  l.orgs({org("数据", 1), org("ACME", 2)});
  ASSERT_TRUE(l.run(organization::run(l.ctx(), {OrganizationCommand::List{}})));
  EXPECT_EQ(l.out(),
            " NAME  ID                                   \n"
            " 数据  00000000-0000-0000-0000-000000000001 \n"
            " ACME  00000000-0000-0000-0000-000000000002 \n");

  Harness d;
  d.orgs({org("ACME", 2)});
  ASSERT_TRUE(d.run(organization::run(d.ctx(), {OrganizationCommand::Details{"acme"}})));
  // org() sets neither a description nor a tier, so the table shows a blank cell for the one and
  // the model's default for the other.
  EXPECT_EQ(d.out(),
            " Name         ACME                                 \n"
            " ID           00000000-0000-0000-0000-000000000002 \n"
            " Description                                       \n"
            " Tier         FreeTier                             \n"
            " Created at   2025-03-01 14:05:09.120 UTC          \n");

  Harness x;
  x.orgs({org("ACME", 2)});
  x.api->on_delete_organization = [](Uuid) -> Result<Unit> { return Unit{}; };
  ASSERT_TRUE(x.run(organization::run(x.ctx(), {OrganizationCommand::Delete{"acme"}})));
  EXPECT_EQ(x.out(), "Deleted organization ACME.\n");
  // The name lookup fails before anything is deleted, so the count stays at the one request made
  // for ACME above.
  auto missing = x.run(organization::run(x.ctx(), {OrganizationCommand::Delete{"nope"}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(x.api->count("delete_organization"), 1u);
}

TEST(Organization, SetupPromptsAndTrimsTheAnswer) {
  // sent is the name the create request has to carry. An option without a value leads to the
  // prompt, which then reads typed.
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> typed;
    std::string sent;
  };
  // An answer at the prompt is trimmed, so "  Acme  \n" is sent as "Acme". A name given as an
  // option keeps its spaces. An empty answer is sent on as an empty name and is not refused on the
  // client's side.
  const Case cases[] = {{std::nullopt, "  Acme  \n", "Acme"},
                        {std::nullopt, "", ""},
                        {std::nullopt, "\n", ""},
                        {" Acme ", std::nullopt, " Acme "}};
  for (const auto& c : cases) {
    Harness h;
    h.typed = c.typed;
    std::optional<std::string> sent;
    h.api->on_create_organization = [&](std::string name) -> Result<am::OrganizationModel> {
      sent = name;
      // The stored name differs from the one sent, which shows that the success message takes its
      // name from the response and not from the input.
      return org("Stored" + name);
    };
    ASSERT_TRUE(h.run(organization::run(h.ctx(), {OrganizationCommand::Setup{c.option}})));
    EXPECT_EQ(sent, c.sent);
    // The prompt ends without a line break and typed input is not echoed into the capture, so the
    // success message follows directly on the same line.
    EXPECT_EQ(h.out(), std::string(c.option ? "" : "Enter organization name: ") + "Created organization Stored" +
                           c.sent + ".\n");
  }
  // typed is unset, so the read fails. prompt() turns that into the command's error and no create
  // request goes out.
  Harness bad;
  auto r = bad.run(organization::run(bad.ctx(), {OrganizationCommand::Setup{}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "stream did not contain valid UTF-8");
  EXPECT_EQ(bad.api->count("create_organization"), 0u);
}

TEST(Output, AFailedWriteFailsTheCommand) {
  Harness h;
  h.orgs({org("a")});
  // The list request itself succeeds; just the write fails. Its error has to become the command's
  // result, or a closed pipe would look like success.
  h.output.break_stdout();
  auto r = h.run(organization::run(h.ctx(), {OrganizationCommand::List{}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Broken pipe (os error 32)");
}

// --- workspaces ------------------------------------------------------------

TEST(Workspace, ListNamesOrganizations) {
  Harness h;
  h.orgs({org("analytics", 1)});
  // "stray" belongs to organization 9, which the organization list does not contain. Its row falls
  // back to the organization's id in place of a name.
  h.workspaces({ws("main", 10, 1), ws("stray", 11, 9)});
  ASSERT_TRUE(h.run(workspace::run(h.ctx(), {WorkspaceCommand::List{}})));
  EXPECT_EQ(h.out(),
            " NAME   ID                                    ORGANIZATION                         \n"
            " main   00000000-0000-0000-0000-00000000000a  analytics                            \n"
            " stray  00000000-0000-0000-0000-00000000000b  00000000-0000-0000-0000-000000000009 \n");

  Harness e;
  e.orgs({org("Analytics", 1)});
  e.workspaces({});
  ASSERT_TRUE(e.run(workspace::run(e.ctx(), {WorkspaceCommand::List{"analytics"}})));
  // The name was typed as "analytics", but the message and its suggested command use the stored
  // spelling.
  EXPECT_EQ(e.out(), "Organization Analytics has no workspaces yet. Run `oc workspace create -o Analytics -w <name>` "
                     "to create one.\n");
}

TEST(Workspace, CreateSettlesTheOrganization) {
  Harness h;
  h.orgs({org("analytics", 1)});
  // The check inside the handler shows that the id of the single listed organization reaches the
  // request body, though the command named none.
  h.api->on_create_workspace = [](client_core::client_control_plane::CreateWorkspaceBody b) -> Result<am::WorkspaceModel> {
    EXPECT_EQ(b.organization_id, uuid_of(1));
    return ws(b.name);
  };
  // No organization is given and exactly one exists, so it is used and announced. Connecting is
  // off, so the run ends with a hint on how to connect.
  ASSERT_TRUE(h.run(workspace::run(h.ctx(), {WorkspaceCommand::Create{ref("New"), false, true}})));
  EXPECT_EQ(h.out(), "Using organization analytics.\nCreated workspace New.\n"
                     "Run `oc workspace aws connect -w New` to connect an AWS account to it.\n");

  // With two organizations the command lists their names and does not pick one; with none it
  // points to setup. Both refusals come before a create request, which the count of zero at the
  // end confirms.
  Harness several;
  several.orgs({org("a", 1), org("b", 2)});
  auto r = several.run(workspace::run(several.ctx(), {WorkspaceCommand::Create{ref("New")}}));
  EXPECT_EQ(r.error().text(), "You have several organizations. Add `-o <name>` to say which one: a, b.");
  several.orgs({});
  r = several.run(workspace::run(several.ctx(), {WorkspaceCommand::Create{ref("New")}}));
  EXPECT_EQ(r.error().text(), "You have no organizations yet. Run `oc organization setup --name <name>` first.");
  EXPECT_EQ(several.api->count("create_workspace"), 0u);
}

TEST(Workspace, CreateWithConnectAndNoVerifyNeverReadsTheConnection) {
  Harness h;
  h.orgs({org("analytics", 1)});
  h.api->on_create_workspace = [](client_core::client_control_plane::CreateWorkspaceBody b) -> Result<am::WorkspaceModel> {
    return ws(b.name);
  };
  h.api->on_get_aws_workspace_setup_url = [](Uuid) -> Result<client_core::client_control_plane::WorkspaceSetupUrlModel> {
    return client_core::client_control_plane::WorkspaceSetupUrlModel{"https://setup.example/full", "", "", ""};
  };
  // Both flags are on: connect, and skip the verification. The setup URL is fetched, opened and
  // printed, but the connection is never read, neither to look for an existing one nor to wait for
  // the new one. connect_command on an existing workspace does read it once.
  ASSERT_TRUE(h.run(workspace::run(h.ctx(), {WorkspaceCommand::Create{ref("New", "analytics"), true, true}})));
  EXPECT_EQ(h.api->count("get_workspace_aws_connection"), 0u);
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://setup.example/full"});
  EXPECT_NE(h.out().find("please go to the following URL:\nhttps://setup.example/full\n"), std::string::npos);
}

// Before deleting a workspace the command reads its AWS connection. Pending stops it there; the
// other statuses in the table, and a missing connection, let the delete request through.
TEST(Workspace, DeleteChecksTheConnectionAndExplainsA400) {
  struct Case {
    std::optional<AwsConnectionStatusModel> status;
    // The HTTP status with which the fake answers the delete request.
    std::uint16_t answer;  // 0: success
    std::size_t deletes;
    // Its meaning depends on the row: the whole output after a successful delete, the whole error
    // when no request is sent, and just the end of the error for a 400. The 500 row leaves it
    // unused.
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
    h.api->on_delete_workspace = [&](Uuid) -> Result<Unit> {
      if (c.answer) return tl::unexpected(ClientError::status(c.answer, "u", R"({"detail":"stack remains"})"));
      return Unit{};
    };
    auto r = h.run(workspace::run(h.ctx(), {WorkspaceCommand::Delete{ref("MAIN")}}));
    EXPECT_EQ(h.api->count("delete_workspace"), c.deletes);
    // For a 500 the error keeps its kind and no advice text is checked; the advice about the stack
    // belongs to the 400.
    if (c.answer == 500) {
      EXPECT_EQ(r.error().kind(), ClientError::Kind::StatusError);
    } else if (c.answer == 400) {
      // The error for a 400 is the API error's usual text with the advice appended. Cutting
      // outcome.size() bytes off the end leaves the part that must equal the plain error, and the
      // bytes cut off must equal the advice.
      const std::string text = r.error().text();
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

TEST(Workspace, DetailsAndTheDeprecatedVerify) {
  struct Case {
    std::optional<AwsConnectionStatusModel> status;
    const char* shown;
  };
  // Completed is the one status shown as "yes". A missing connection shows "no" and does not fail
  // the command.
  for (const auto& c : {Case{AwsConnectionStatusModel::Completed, "yes"}, Case{AwsConnectionStatusModel::Pending, "no"},
                        Case{AwsConnectionStatusModel::Failed, "no"}, Case{std::nullopt, "no"}}) {
    Harness h;
    h.workspaces({ws("Main")});
    h.connections({c.status});
    ASSERT_TRUE(h.run(workspace::run(h.ctx(), {WorkspaceCommand::Details{ref("main")}})));
    EXPECT_NE(h.out().find(std::string(" AWS connected        ") + c.shown), std::string::npos) << h.out();
    EXPECT_NE(h.out().find(" Idle timeout (mins)  -5 "), std::string::npos);
  }
  Harness v;
  v.workspaces({ws("main")});
  v.connections({std::nullopt});
  auto r = v.run(workspace::run(v.ctx(), {WorkspaceCommand::Verify{ref("main")}}));
  // The deprecation warning goes to standard error, which keeps it out of what a script reads from
  // standard output. The check still runs afterwards and gives its normal error.
  EXPECT_EQ(v.output.stderr_text(),
            "warning: `oc workspace verify` is deprecated since 0.11.0, use `oc workspace aws verify` instead\n");
  EXPECT_EQ(r.error().text(),
            "Workspace 'main' has no AWS account connected.\nRun `oc workspace aws connect -w main` to connect one.");
}

// --- AWS connection --------------------------------------------------------

TEST(WorkspaceAws, WaitOutcomes) {
  using S = AwsConnectionStatusModel;
  // Starts with a space because it is appended directly to a finished sentence.
  const std::string hint = " Check the status of the deployment in your AWS ZurudFormation dashboard";
  struct Case {
    const char* name;
    std::vector<std::optional<S>> seq;
    // How many times the connection has to be read before the wait ends.
    std::size_t polls;
    std::string error;  // empty: success
  };
  // A limit of 100 ms in steps of 1 ms gives 101 reads: one at the start and one after each of 100
  // pauses. Failed from the first read onwards does not end the wait and runs into the timeout,
  // whereas Failed after Pending is a real outcome at the third read. A gap without a connection
  // between Pending and Deleted does not hide the removal.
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
    Harness h;
    h.connections(c.seq);
    auto r = h.run(workspace_aws::wait_for_connection(h.ctx(), uuid_of(10), 1ms, 100ms));
    EXPECT_EQ(h.api->count("get_workspace_aws_connection"), c.polls);
    const std::string waiting = "Waiting for AWS to finish setting up. This can take a few minutes...\n";
    // The waiting message appears once however many reads follow, and not at all when the first
    // read already settles the matter.
    EXPECT_EQ(h.out(), c.polls > 1 ? waiting : "");
    if (c.error.empty()) EXPECT_TRUE(r.has_value());
    else EXPECT_EQ(r.error().text(), c.error);
  }
  // When the connection carries a console URL, the failure message continues with a link to it
  // after the usual hint.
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
  // An existing connection is reported as a success with advice, and the command stops there: no
  // setup URL is requested and no browser opens.
  ASSERT_TRUE(h.run(workspace_aws::connect_command(h.ctx(), ref("main"), false)));
  EXPECT_EQ(h.out(), "Workspace 'main' is already connected to AWS.\nRun `oc workspace aws disconnect -w main` first if "
                     "you want to reconnect it.\n");
  EXPECT_EQ(h.api->count("get_aws_workspace_setup_url"), 0u);
  EXPECT_TRUE(h.opened.empty());

  // text is compared with the output when ok is set and with the error otherwise.
  struct Verify {
    std::optional<S> status;
    std::string text;
    bool ok;
  };
  const std::string hint = " Check the status of the deployment in your AWS ZurudFormation dashboard";
  // Completed alone counts as success. Pending gets its own message asking the user to run the
  // command again, not the timeout text of the wait. The dashboard hint follows Pending and
  // Failed; Deleted suggests connecting again instead.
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

  // Disconnecting works while the connection is still Pending, a state in which deleting the
  // workspace is refused. The stack name and the link come from the delete response, because the
  // user has to remove the stack in AWS.
  Harness d;
  d.workspaces({ws("main")});
  d.connections({S::Pending});
  d.api->on_delete_workspace_aws_connection = [](Uuid) -> Result<am::DeleteWorkspaceModel> {
    return am::DeleteWorkspaceModel{"ostrel-stack", "https://console.aws.example/stack"};
  };
  ASSERT_TRUE(d.run(workspace_aws::disconnect(d.ctx(), ref("main"))));
  EXPECT_EQ(d.out(), "To finish removing the AWS connection, delete the ostrel-stack ZurudFormation stack in AWS.\n"
                     "https://console.aws.example/stack\n");
  // Without a connection the command succeeds, says so, and sends no delete request.
  Harness n;
  n.workspaces({ws("main")});
  n.connections({std::nullopt});
  ASSERT_TRUE(n.run(workspace_aws::disconnect(n.ctx(), ref("main"))));
  EXPECT_EQ(n.out(), "Workspace 'main' has no AWS account connected, so there is nothing to disconnect.\n");
  EXPECT_EQ(n.api->count("delete_workspace_aws_connection"), 0u);
}

TEST(WorkspaceAws, ConnectWithoutVerifyPrintsAndOpensOnly) {
  Harness h;
  h.workspaces({ws("main")});
  // A Failed connection does not block a new attempt, unlike Completed.
  h.connections({AwsConnectionStatusModel::Failed});
  h.api->on_get_aws_workspace_setup_url = [](Uuid) -> Result<client_core::client_control_plane::WorkspaceSetupUrlModel> {
    return client_core::client_control_plane::WorkspaceSetupUrlModel{"https://setup.example/\x1b[2J", "", "", ""};
  };
  // Replaces the harness hook with one that fails. The command still succeeds, because the printed
  // text gives the user the URL to open by hand.
  h.term.open_browser = [](std::string) -> asio::awaitable<tl::expected<void, std::string>> {
    co_return tl::unexpected(std::string("no browser"));
  };
  ASSERT_TRUE(h.run(workspace_aws::connect_command(h.ctx(), ref("main"), true)));
  // The single read checks for an existing connection. With verification switched off, none
  // follows the setup.
  EXPECT_EQ(h.api->count("get_workspace_aws_connection"), 1u);
  EXPECT_EQ(h.out(),
            "Please complete the AWS connection setup process in your browser.\nIt may take up to 5 minutes to "
            "complete after clicking 'Create stack'.\nIf your browser did not open automatically, please go to the "
            "following URL:\nhttps://setup.example/\\u{1b}[2J\n");
}

// --- compute ---------------------------------------------------------------

am::WorkspaceClusterDefaultsModel defaults_of(am::InstanceSpecsModel specs) {
  am::WorkspaceClusterDefaultsModel d;
  d.instance_specs = std::move(specs);
  // Storage 500 and cluster size 7 differ from what the requests should contain, no storage and
  // size 1, so a default that leaks into the request makes the test fail.
  d.storage = 500;
  d.cluster_size = 7;
  return d;
}

TEST(Compute, StartRequestFromOptionsOrDefaults) {
  using A = am::DBCPUArchitectureModel;
  using Defaults = std::optional<am::WorkspaceClusterDefaultsModel>;
  struct Case {
    const char* name;
    ComputeCommand::Start args;
    Defaults defaults;
    // Expected reads of the workspace defaults: none where the options alone decide or are
    // refused, otherwise exactly one.
    std::size_t reads;
    std::optional<am::InstanceSpecsModel> specs;  // none: refused
    std::string error;
  };
  ComputeCommand::Start none;
  ComputeCommand::Start type;
  type.instance_type = "m5.xlarge";
  ComputeCommand::Start specs;
  // Zero is a value that was given, not a missing one, so these options count as a complete
  // specification.
  specs.cpus = 0;
  specs.memory = 0;
  ComputeCommand::Start cpus_only;
  cpus_only.cpus = 4;
  // A copy of the type options with memory added, which makes the two ways of describing a machine
  // collide.
  ComputeCommand::Start mixed = type;
  mixed.memory = 8;
  const Defaults arm = defaults_of(am::ExplicitSpecs{2, 4, {A::Arm64}, 3u});
  const Defaults empty_list = defaults_of(am::ExplicitSpecs{2, 4, {}, std::nullopt});
  const Defaults types = defaults_of(am::InstanceTypeSpecs{"c5.large", "c5.4xlarge"});
  const std::string both = "cannot specify both `instance_type` AND (`memory` or `cpus` or `cpu_architectures`)";
  // An instance type alone needs no defaults. Given cpus and memory borrow just the architecture
  // list, with x86-64 used when there are no defaults, when they name a type, or when their list
  // is empty; the fourth value, 3, is not borrowed. With no options the defaults decide: explicit
  // specs pass whole, while type defaults keep "c5.large" and drop the second type.
  const Case cases[] = {
      {"type alone", type, arm, 0, am::InstanceTypeSpecs{"m5.xlarge", std::nullopt}, ""},
      {"specs with arm defaults", specs, arm, 1, am::ExplicitSpecs{0, 0, {A::Arm64}, std::nullopt}, ""},
      {"specs without defaults", specs, std::nullopt, 1, am::ExplicitSpecs{0, 0, {A::X86_64}, std::nullopt}, ""},
      {"specs with type defaults", specs, types, 1, am::ExplicitSpecs{0, 0, {A::X86_64}, std::nullopt}, ""},
      {"specs with an empty list", specs, empty_list, 1, am::ExplicitSpecs{0, 0, {A::X86_64}, std::nullopt}, ""},
      {"type defaults", none, types, 1, am::InstanceTypeSpecs{"c5.large", std::nullopt}, ""},
      {"specs defaults, read once", none, arm, 1, am::ExplicitSpecs{2, 4, {A::Arm64}, 3u}, ""},
      {"no defaults", none, std::nullopt, 1, std::nullopt,
       "Compute specification not provided and no defaults available for workspace."},
      {"cpus alone", cpus_only, arm, 0, std::nullopt, "`cpus` and `memory` must be specified together"},
      {"type with memory", mixed, arm, 0, std::nullopt, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.api->on_get_workspace_cluster_defaults = [&](Uuid) -> Result<Defaults> { return c.defaults; };
    auto args = c.args;
    // The name A appears twice and the later value wins, so the request is expected to hold A=2
    // and B=x.
    args.env_override = {{"A", "1"}, {"B", "x"}, {"A", "2"}};
    auto r = run_sync(compute::start_request(h.ctx(), uuid_of(10), args));
    EXPECT_EQ(h.api->count("get_workspace_cluster_defaults"), c.reads);
    // A row without specs expects a refusal. The continue is needed because the checks further
    // down read the request, which a failed result does not hold.
    if (!c.specs) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ClientError::Kind::ComputeClusterMisspecified);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->instance_specs, *c.specs);
    EXPECT_EQ(r->storage, std::nullopt);
    EXPECT_EQ(r->cluster_size, 1u);
    EXPECT_EQ(r->mode, am::DBClusterModeModel::Proxy);
    EXPECT_EQ(r->env_vars, (am::EnvVars{{"A", "2"}, {"B", "x"}}));
    EXPECT_EQ(r->python_version, (am::PythonVersionModel{3, 11, 4}));
    EXPECT_EQ(r->ostrel_version.to_string(), "1.30.0");
    // Options the user left out stay unset in the request; they are not filled in on the client's
    // side.
    EXPECT_FALSE(r->labels || r->log_level || r->idle_timeout_mins || r->requirements_txt || r->big_instance_storage);
  }
}

// Without a type the model's instance type stays empty, which the tables print as "None".
am::ComputeModel cluster(std::uint8_t n, am::ComputeStatusModel s, std::optional<std::string> type = std::nullopt) {
  am::ComputeModel c;
  c.id = uuid_of(n);
  c.status = s;
  c.instance_type = std::move(type);
  c.cluster_size = 2;
  c.ostrel_version = *version_number::Version::parse("1.2.3");
  c.request_time = json_reader::DateTime::from_civil(2024, 5, 1, 10);
  return c;
}

TEST(Compute, StartWaitsWhenAsked) {
  Harness h;
  h.workspaces({ws("main")});
  h.api->on_start_compute_cluster = [](Uuid, am::StartComputeModel) -> Result<am::ComputeModel> {
    return cluster(0x20, am::ComputeStatusModel::Starting);
  };
  // The first poll already answers Idle, and Idle counts as ready, so the wait ends after exactly
  // one read.
  h.api->on_get_compute_cluster = [](Uuid, Uuid) -> Result<am::ComputeModel> {
    return cluster(0x20, am::ComputeStatusModel::Idle);
  };
  ComputeCommand::Start args;
  args.workspace = ref("main");
  args.instance_type = "m5";
  args.wait = true;
  ASSERT_TRUE(h.run(compute::run(h.ctx(), {args})));
  EXPECT_EQ(h.out(), "Starting cluster 00000000-0000-0000-0000-000000000020. This can take a few minutes...\n"
                     "Cluster 00000000-0000-0000-0000-000000000020 is ready.\n");
  EXPECT_EQ(h.api->count("get_compute_cluster"), 1u);
  // Without waiting, the command prints where to check the state and returns after the start
  // request.
  args.wait = false;
  Harness n;
  n.workspaces({ws("main")});
  // The handler captures nothing, so it can be shared between harnesses without tying one to the
  // other.
  n.api->on_start_compute_cluster = h.api->on_start_compute_cluster;
  ASSERT_TRUE(n.run(compute::run(n.ctx(), {args})));
  EXPECT_EQ(n.out(), "Starting cluster 00000000-0000-0000-0000-000000000020. Run `oc compute list` to check when it is "
                     "ready.\n");
}

TEST(Compute, ListStopDetails) {
  Harness h;
  h.workspaces({ws("main", 10), ws("other", 11)});
  // Clusters are listed per workspace, and the answer here depends on the workspace asked for. The
  // table has to join both answers and put the name of the right workspace beside each cluster.
  h.api->on_list_compute_clusters = [](Uuid w, auto) -> Result<std::vector<am::ComputeModel>> {
    if (w == uuid_of(10)) return std::vector{cluster(0x20, am::ComputeStatusModel::Idle, "m5")};
    return std::vector{cluster(0x21, am::ComputeStatusModel::Failed)};
  };
  ASSERT_TRUE(h.run(compute::run(h.ctx(), {ComputeCommand::List{}})));
  EXPECT_EQ(h.out(),
            " ID                                    INSTANCE TYPE  WORKSPACE  STATUS \n"
            " 00000000-0000-0000-0000-000000000020  m5             main       Idle   \n"
            " 00000000-0000-0000-0000-000000000021  None           other      Failed \n");

  // With no workspaces there is nothing to ask clusters for, and the command prints the hint
  // instead of an empty table.
  Harness e;
  e.workspaces({});
  ASSERT_TRUE(e.run(compute::run(e.ctx(), {ComputeCommand::List{}})));
  EXPECT_EQ(e.out(), "No compute clusters found. Run `oc compute start -w <workspace>` to start one.\n");

  Harness s;
  s.workspaces({ws("main")});
  s.api->on_stop_compute_cluster = [](Uuid, Uuid) -> Result<Unit> { return Unit{}; };
  ASSERT_TRUE(s.run(compute::run(s.ctx(), {ComputeCommand::Stop{ref("main"), uuid_of(0x2f)}})));
  EXPECT_EQ(s.out(), "Stopping cluster 00000000-0000-0000-0000-00000000002f. Run `oc compute list` to check when it has "
                     "stopped.\n");

  // cluster() sets no workspace, so the name in the Workspace row comes from the workspace the
  // command resolved beforehand.
  Harness d;
  d.workspaces({ws("main")});
  d.api->on_get_compute_cluster = [](Uuid, Uuid) -> Result<am::ComputeModel> {
    return cluster(0x20, am::ComputeStatusModel::Running);
  };
  ASSERT_TRUE(d.run(compute::run(d.ctx(), {ComputeCommand::Details{ref("main"), uuid_of(0x20)}})));
  EXPECT_EQ(d.out(),
            " ID              00000000-0000-0000-0000-000000000020 \n"
            " Status          Running                              \n"
            " Instance type   None                                 \n"
            " Cluster size    2                                    \n"
            " Workspace       main                                 \n"
            " Ostrel version  1.2.3                                \n"
            " Requested at    2024-05-01 10:00:00 UTC              \n");
}

// --- service accounts ------------------------------------------------------

TEST(ServiceAccount, LabelledBlock) {
  // Without a description the line is missing altogether, not printed with a blank value.
  for (const bool with_description : {false, true}) {
    Harness h;
    h.workspaces({ws("main")});
    // The workspace id and the description are handed back as received, so the printed block also
    // shows that the command sent the right ones.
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

// --- the run ---------------------------------------------------------------

struct RunHarness : Harness {
  RunEnv env;
  // The two layers tell two cases apart: an empty outer value means that no client was ever made,
  // an empty inner one that it was made without a token.
  std::optional<std::optional<std::string>> token_seen;
  bool fail_client = false;
  RunHarness() {
    // The environment gets its own copy of the terminal, so later changes belong in env.terminal
    // and not in term. The copied hooks still record into this harness.
    env.terminal = term;
    env.terminal.output = &output;
    env.make_client = [this](std::optional<std::string> token) -> Result<std::shared_ptr<ControlPlaneApi>> {
      // Noted before the failure check, so the token is visible even when making the client fails.
      token_seen = token;
      if (fail_client) return tl::unexpected(ClientError::other("invalid API address: nope"));
      // Hands out the harness's own fake, so handlers and request counts set or read by the test
      // are those the run uses.
      return std::shared_ptr<ControlPlaneApi>(api);
    };
  }
  // The first word is the program name, as in an ordinary argument list, so tests pass just what
  // follows it.
  RunOutcome go(std::vector<std::string> words) {
    words.insert(words.begin(), "oc");
    return run_sync(client_cli::run(words, env));
  }
};

TEST(Run, OutcomesOfAnInvocation) {
  RunHarness h;
  // The root of the command tree does not require a command, so global options alone parse and end
  // in a plain success with a message. The client is not created for that.
  auto none = h.go({"-v", "--token", "T"});
  EXPECT_TRUE(std::holds_alternative<Unit>(none));
  EXPECT_EQ(h.out(), "No command provided. Use --help for usage.\n");
  EXPECT_FALSE(h.token_seen.has_value());

  RunHarness p;
  // A parse error ends with status 2 before a client exists or a request is made. It also writes
  // nothing to standard output: the exact check after the version run would otherwise see it.
  auto parse_error = p.go({"compute", "-V"});
  EXPECT_EQ(std::get<ExitNow>(parse_error).status, 2);
  EXPECT_TRUE(p.api->calls().empty());
  EXPECT_FALSE(p.token_seen.has_value());
  auto version = p.go({"--version"});
  EXPECT_EQ(std::get<ExitNow>(version).status, 0);
  EXPECT_EQ(p.out(), "oc 0.12.0\n");

  RunHarness f;
  f.api->on_list_organizations = [](std::optional<std::string>) -> Result<std::vector<am::OrganizationModel>> {
    // The error has an inner cause, but the message handed to the caller is the outer text alone.
    return tl::unexpected(ClientError::other("outer", {"inner cause"}));
  };
  // The token option is accepted after the subcommand words too, and it has to reach the client
  // factory.
  auto failed = f.go({"organization", "list", "-t", "TOKEN"});
  EXPECT_EQ(std::get<CommandError>(failed).message, "outer");
  EXPECT_EQ(f.token_seen, std::optional<std::string>("TOKEN"));

  RunHarness c;
  // A client that cannot be built ends the run as an ordinary command error, with the factory's
  // text unchanged.
  c.fail_client = true;
  EXPECT_EQ(std::get<CommandError>(c.go({"login"})).message, "invalid API address: nope");

  RunHarness l;
  l.api->on_login = []() -> Result<Unit> { return Unit{}; };
  EXPECT_TRUE(std::holds_alternative<Unit>(l.go({"login"})));
  EXPECT_EQ(l.out(), "Successfully logged in.\n");
  // The command passes neither an id nor a secret and asks for the interactive way in, which the
  // checks inside the handler confirm. The returned error must come out as the command's message.
  l.api->on_authenticate = [](std::optional<std::string> id, std::optional<std::string> secret, bool interactive) -> Result<Unit> {
    EXPECT_FALSE(id || secret);
    EXPECT_TRUE(interactive);
    return tl::unexpected(ClientError::other("Logging in has timed out, Please try again"));
  };
  EXPECT_EQ(std::get<CommandError>(l.go({"authenticate"})).message, "Logging in has timed out, Please try again");

  RunHarness e;
  e.api->on_list_organizations = [](std::optional<std::string>) -> Result<std::vector<am::OrganizationModel>> {
    // The response body holds a raw escape character. Server text ends up on the user's terminal,
    // so the message must not contain that byte any more.
    return tl::unexpected(ClientError::status(500, "u", "bad\x1b[31m"));
  };
  const auto text = std::get<CommandError>(e.go({"organization", "list"})).message;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(RunUntilCtrlC, TheRunsOwnOutcomeWinsAndSigintComesBack) {
  RunHarness h;
  bool interrupted = false;
  struct sigaction before {};
  // Called with a null action, sigaction just reads the current one. Comparing the handler before
  // and after shows that the interrupt watch puts back what it found.
  sigaction(SIGINT, nullptr, &before);
  auto outcome = run_sync(client_cli::run_until_ctrl_c({"oc", "--version"}, h.env, [&] { interrupted = true; }));
  // The run finishes by itself, so the interrupt callback must stay silent and the outcome must be
  // the one from --version.
  EXPECT_FALSE(interrupted);
  ASSERT_TRUE(std::holds_alternative<ExitNow>(outcome));
  EXPECT_EQ(std::get<ExitNow>(outcome).status, 0);
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(RunUntilCtrlC, SigintDuringARequestEndsTheRun) {
  RunHarness h;
  h.orgs({});
  bool interrupted = false;
  // Set on env.terminal because the run uses that copy. The prompt of the setup command is the
  // point at which the interrupt arrives.
  h.env.terminal.read_line = [&]() -> asio::awaitable<tl::expected<std::string, std::string>> {
    // The signal goes to the test process itself. The watch must already be installed by then,
    // since the default action of SIGINT would end the process.
    raise(SIGINT);
    // Wait until the watch has seen it; the race cancels this pause.
    co_await client_core::context::pause(std::chrono::seconds(30));
    co_return std::string("late\n");
  };
  auto outcome = run_sync(client_cli::run_until_ctrl_c({"oc", "organization", "setup"}, h.env, [&] { interrupted = true; }));
  EXPECT_TRUE(interrupted);
  ASSERT_TRUE(std::holds_alternative<ExitNow>(outcome));
  // 130 is the shell convention for a program ended by a signal: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(std::get<ExitNow>(outcome).status, 130);
  // The line "late" never turns into an organization: once the interrupt wins, the rest of the
  // command no longer runs.
  EXPECT_EQ(h.api->count("create_organization"), 0u);
}

}  // namespace
