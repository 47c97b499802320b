/*
 * Checks how typed organization and workspace names are turned into records, against a test API
 * whose answers each test sets. Each lookup is run to its end with run_sync, and its result is
 * compared as a record or as the exact error text. One test covers which spellings match, the
 * other what happens when several records share a name.
 */
#include "client_cli/commands.hpp"

#include <gtest/gtest.h>

#include "client_cli/text.hpp"
#include "commands_test_support.hpp"

namespace {

using namespace client_cli;
using namespace client_cli::test_support;

TEST(Resolution, FullLowerCaseThenExactEquality) {
  struct Case {
    std::string typed;
    std::vector<std::string> stored;
    std::string found;  // empty: not found
  };
  // Names match when their full lower-case forms are equal. İ lower-cases to i plus a combining
  // dot (bytes CC 87), so istanbul without the dot is not found; a Σ that ends a word becomes ς. A
  // prefix or a leading space is enough to miss.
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
    h.api->on_list_organizations = [&](std::optional<std::string> f) -> Result<std::vector<am::OrganizationModel>> {
      filter = f;
      // The whole list comes back whatever the filter was, so a miss such as acm against acme
      // shows that the resolver compares the names itself.
      return list;
    };
    auto r = run_sync(organization::resolve_organization(h.api, c.typed));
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
  h.orgs({org("ACME", 1), org("Acme", 2), org("other", 3)});
  auto r = run_sync(organization::resolve_organization(h.api, "acme"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "You have 2 organizations named acme: 00000000-0000-0000-0000-000000000001, "
            "00000000-0000-0000-0000-000000000002.\n\nHint: Refer to the organization by ID with "
            "`oc.Organization(id=UUID('...'))`, or ask an admin of one of them to rename it in the dashboard under "
            "Organization > Settings.");

  h.orgs({org("a", 1), org("b", 2)});
  h.workspaces({ws("Main", 10, 1), ws("main", 11, 2)});
  auto two = run_sync(workspace::resolve_workspace(h.api, std::nullopt, "MAIN"));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().text(), "Multiple workspaces with the name MAIN were found. Specify an organization");
  // The typed B matches organization b, ID 2, which leaves only workspace 11 of the two that match
  // MAIN.
  auto one = run_sync(workspace::resolve_workspace(h.api, "B", "MAIN"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->id, uuid_of(11));
  auto none = run_sync(workspace::resolve_workspace(h.api, std::nullopt, "mai"));
  EXPECT_EQ(none.error().text(), "No workspace with the name mai was found");
}

}  // namespace
