/*
 * Runs the organization commands against a harness that supplies canned organizations, typed input
 * and API handlers, then compares the captured output and the number of API calls. Each scenario
 * builds its own harness, so output from one does not leak into the next. The last test uses the
 * list command to show that a failed write becomes the command's own error.
 */
#include "client_cli/commands.hpp"

#include <gtest/gtest.h>

#include "commands_test_support.hpp"

namespace {

using namespace client_cli;
using namespace client_cli::test_support;

TEST(Organization, ListDetailsDelete) {
  Harness h;
  h.orgs({});
  ASSERT_TRUE(h.run(organization::run(h.ctx(), {OrganizationCommand::List{}})));
  EXPECT_EQ(h.out(), "No organizations yet. Run `oc organization setup --name <name>` to create one.\n");

  Harness l;
  // The first name is two characters that take two columns each, so it fills four columns like
  // "ACME". The expected table therefore shows that padding goes by display width, not by bytes or
  // characters.
  l.orgs({org("数据", 1), org("ACME", 2)});
  ASSERT_TRUE(l.run(organization::run(l.ctx(), {OrganizationCommand::List{}})));
  EXPECT_EQ(l.out(),
            " NAME  ID                                   \n"
            " 数据  00000000-0000-0000-0000-000000000001 \n"
            " ACME  00000000-0000-0000-0000-000000000002 \n");

  Harness d;
  d.orgs({org("ACME", 2)});
  // The lower-case argument finds "ACME", so the lookup must ignore case.
  ASSERT_TRUE(d.run(organization::run(d.ctx(), {OrganizationCommand::Details{"acme"}})));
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
  // The unknown name fails during lookup, so the count below stays at 1 from the earlier
  // successful delete.
  auto missing = x.run(organization::run(x.ctx(), {OrganizationCommand::Delete{"nope"}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(x.api->count("delete_organization"), 1u);
}

TEST(Organization, SetupPromptsAndTrimsTheAnswer) {
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> typed;
    std::string sent;
  };
  // Typed answers lose their surrounding whitespace and may end up empty, yet are still sent. The
  // last case shows that an option value keeps its spaces.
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
      // The reply carries a different name from the request, so the output shows which of the two
      // is printed.
      return org("Stored" + name);
    };
    ASSERT_TRUE(h.run(organization::run(h.ctx(), {OrganizationCommand::Setup{c.option}})));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(h.out(), std::string(c.option ? "" : "Enter organization name: ") + "Created organization Stored" +
                           c.sent + ".\n");
  }
  // No typed answer is set here: the prompt fails, and no create request may follow.
  Harness bad;
  auto r = bad.run(organization::run(bad.ctx(), {OrganizationCommand::Setup{}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "stream did not contain valid UTF-8");
  EXPECT_EQ(bad.api->count("create_organization"), 0u);
}

TEST(Output, AFailedWriteFailsTheCommand) {
  Harness h;
  h.orgs({org("a")});
  // The broken stream makes the table's write return the EPIPE text, which has to come back
  // through the runner as its error.
  h.output.break_stdout();
  auto r = h.run(organization::run(h.ctx(), {OrganizationCommand::List{}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Broken pipe (os error 32)");
}

}  // namespace
