/*
 * Checks the readers for workspaces, workspace pages, deletions, workspaces with URLs and the
 * connection status. Cases are built by changing a valid fixture and comparing the resulting
 * message or values. The fixture with URLs extends the plain one, so a change to the base reaches
 * both groups of tests. Several cases show where the merged reader differs from the plain one on
 * the same input.
 */
#include "api_models/workspace.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace api_models {
namespace {

using namespace testing;

// Lists all eleven fields in table order for array(). `updated_at` has an offset on purpose, to
// exercise the conversion to UTC.
const Obj kWorkspace{{"id", q(kId)},
                     {"organization_id", q(kId2)},
                     {"name", q("ws")},
                     {"description", q("")},
                     {"deployment", q("Aws")},
                     {"creator_id", q(kId)},
                     {"status", q("Active")},
                     {"idle_timeout_mins", "30"},
                     {"created_at", q(kTime)},
                     {"updated_at", q("2024-05-02T10:00:00+02:00")},
                     {"deleted_at", "null"}};

// Shared by the plain and the merged tests, which must word an unknown status alike.
const std::string kStatusVariants = "one of `Uninitialized`, `Pending`, `Active`, `Failed`, `Deleted`";

// Covers accepted variations, then wrong values, duplicates and the array form. Key order does not
// matter and an unknown key such as `setup_url` is ignored.
TEST(WorkspaceModel, Messages) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {kWorkspace.str(), "ok"},
      {kWorkspace.reversed().plus("setup_url", q("https://x")).str(), "ok"},
      {kWorkspace.without("deleted_at").str(), "ok"},
      {kWorkspace.with("description", "null").str(), "invalid type: null, expected a string"},
      {kWorkspace.without("description").str(), "missing field `description`"},
      {kWorkspace.without("name").without("status").str(), "missing field `name`"},
      {kWorkspace.with("idle_timeout_mins", "0").str(), "ok"},
      {kWorkspace.with("idle_timeout_mins", "-1").str(), "ok"},
      {kWorkspace.with("idle_timeout_mins", "2147483647").str(), "ok"},
      {kWorkspace.with("idle_timeout_mins", "2147483648").str(), "invalid value: integer `2147483648`, expected i32"},
      {kWorkspace.with("idle_timeout_mins", "30.0").str(), "invalid type: floating point `30.0`, expected i32"},
      {kWorkspace.with("idle_timeout_mins", q("30")).str(), "invalid type: string \"30\", expected i32"},
      {kWorkspace.with("status", R"({"Active":null})").str(), "ok"},
      {kWorkspace.with("status", q("active")).str(), "unknown variant `active`, expected " + kStatusVariants},
      {kWorkspace.with("status", q("ACTIVE")).str(), "unknown variant `ACTIVE`, expected " + kStatusVariants},
      {kWorkspace.with("deployment", q("Serverless")).str(), "unknown variant `Serverless`, expected `Aws` or `OnPrem`"},
      // Read straight from the text, an enum's one key must hold null.
      {kWorkspace.with("deployment", R"({"Aws":{}})").str(), "invalid type: map, expected unit"},
      {kWorkspace.with("id", q("67e55044-10b1-426f-9247-bb680e5fe0c")).str(),
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {kWorkspace.with("id", "7").str(), "invalid type: integer `7`, expected a formatted UUID string"},
      {kWorkspace.plus("id", q(kId)).str(), "duplicate field `id`"},
      {kWorkspace.array(), "ok"},
      {kWorkspace.array(1), "invalid length 10, expected struct WorkspaceModel with 11 elements"},
      {"true", "invalid type: boolean `true`, expected struct WorkspaceModel"},
  };
  // The timeout takes zero, negatives and the i32 maximum 2147483647, but not one more, nor 30.0,
  // which counts as floating point. The short UUID ends in 11 characters; "group 4" is the fifth
  // group, counted from zero. plus() appends a second `id` where with() would replace the first.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_workspace), c.expected) << c.text;
}

TEST(WorkspaceModel, Values) {
  // Run with `deleted_at` set and then null, so both states of the optional are compared across
  // the two forms.
  EXPECT_TRUE(same_in_both_forms(kWorkspace.with("deleted_at", q(kTime)), read_workspace));
  EXPECT_TRUE(same_in_both_forms(kWorkspace, read_workspace));
  auto w = json_reader::decode(kWorkspace.with("deleted_at", q(kTime)).str(), read_workspace);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id.to_string(), kId);
  EXPECT_EQ(w->organization_id.to_string(), kId2);
  EXPECT_EQ(w->name, "ws");
  EXPECT_EQ(w->description, "");
  EXPECT_EQ(w->deployment, WorkspaceDeploymentModel::Aws);
  EXPECT_EQ(w->status, WorkspaceStateModel::Active);
  EXPECT_EQ(w->idle_timeout_mins, 30);
  EXPECT_EQ(w->created_at.to_rfc3339(), kTime);
  // 10:00 at +02:00 becomes 08:00 in UTC.
  EXPECT_EQ(w->updated_at.to_rfc3339(), "2024-05-02T08:00:00Z");
  ASSERT_TRUE(w->deleted_at);
  EXPECT_EQ(w->deleted_at->to_rfc3339(), kTime);

  // `updated_at` and `deleted_at` are the last two positions, so their equality with the object
  // form shows that the array has not slipped.
  auto positional = json_reader::decode(kWorkspace.with("deleted_at", q(kTime)).array(), read_workspace);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->updated_at, w->updated_at);
  EXPECT_EQ(positional->deleted_at, w->deleted_at);
  // Goes from enumerator back to text, which ties the name list to the enum's order.
  EXPECT_EQ(as_str(positional->status), "Active");

  // Leaves the key out altogether, where the fixture itself has it as null; both give no value.
  auto none = json_reader::decode(kWorkspace.without("deleted_at").str(), read_workspace);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->deleted_at);
}

// A valid page is decoded first, so that the later failure can be put down to the changed element
// and not to the envelope.
TEST(WorkspaceModel, OneBadElementFailsThePage) {
  const std::string info = R"({"page":0,"limit":1000,"amount":2,"total_pages":1,"total_count":2})";
  const std::string good = R"({"pagination":)" + info + R"(,"result":[)" + kWorkspace.str() + "," + kWorkspace.str() + "]}";
  auto page = json_reader::decode(good, read_workspace_page);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result.size(), 2u);
  // Only the second workspace is wrong, so accepting the first must not be enough for the page to
  // succeed.
  const std::string bad = R"({"pagination":)" + info + R"(,"result":[)" + kWorkspace.str() + "," +
                          kWorkspace.with("deployment", q("Ray")).str() + "]}";
  EXPECT_EQ(message_of(bad, read_workspace_page), "unknown variant `Ray`, expected `Aws` or `OnPrem`");
}

// Covers a record with two required fields, in object and array form, and what may follow the
// value: whitespace is accepted, a second object is not.
TEST(DeleteWorkspaceModel, Messages) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"stack_name":"s","url":"u"})", "ok"},
      {R"({"stack_name":"s"})", "missing field `url`"},
      {R"({"url":"u"})", "missing field `stack_name`"},
      {R"(["s","u"])", "ok"},
      {R"(["s"])", "invalid length 1, expected struct DeleteWorkspaceModel with 2 elements"},
      {"", "EOF while parsing a value"},
      {R"({"stack_name":"s","url":"u"} {})", "trailing characters"},
      {R"({"stack_name":"s","url":"u"})" "\n\t ", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_delete_workspace), c.expected) << c.text;
  // Distinct values show that the first position is the stack name and the second the URL.
  auto d = json_reader::decode(R"(["stack","https://console"])", read_delete_workspace);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stack_name, "stack");
  EXPECT_EQ(d->url, "https://console");
}

// Appends the two URLs to the flat workspace object. It copies kWorkspace during static
// initialization, so it must stay below it in this file.
const Obj kWithUrl = kWorkspace.plus("url", q("https://full")).plus("barebones_url", q("https://bare"));

// Covers the merged reader: the alias, duplicates across both spellings, the order in which
// missing fields are reported, and enum forms that differ from direct reading.
TEST(WorkspaceWithUrlModel, Messages) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {kWithUrl.str(), "ok"},
      {kWithUrl.reversed().plus("workspace", R"({"id":1})").plus("region", q("eu")).str(), "ok"},
      {kWithUrl.without("url").plus("full_url", q("https://full")).str(), "ok"},
      {kWithUrl.plus("full_url", q("https://full")).str(), "duplicate field `url`"},
      {kWithUrl.plus("url", q("https://full")).str(), "duplicate field `url`"},
      {kWithUrl.plus("barebones_url", q("x")).str(), "duplicate field `barebones_url`"},
      {kWithUrl.without("url").without("barebones_url").str(), "missing field `url`"},
      {kWithUrl.without("barebones_url").without("id").str(), "missing field `barebones_url`"},
      {kWithUrl.without("deleted_at").str(), "ok"},
      {kWithUrl.without("id").str(), "missing field `id`"},
      {kWithUrl.plus("id", q(kId)).str(), "duplicate field `id`"},
      {kWithUrl.with("url", "5").str(), "invalid type: integer `5`, expected a string"},
      {kWithUrl.with("status", q("active")).str(), "unknown variant `active`, expected " + kStatusVariants},
      {kWithUrl.with("status", R"({"Active":null})").str(), "ok"},
      {kWithUrl.with("status", R"({"Active":{}})").str(), "ok"},
      {kWithUrl.with("status", R"({})").str(), "invalid value: map, expected map with a single key"},
      {kWithUrl.with("status", "3").str(), "invalid type: integer `3`, expected string or map"},
      {kWithUrl.with("idle_timeout_mins", "2147483648").str(), "invalid value: integer `2147483648`, expected i32"},
      {kWithUrl.with("idle_timeout_mins", "-1").str(), "ok"},
      {kWithUrl.with("id", "null").str(), "invalid type: null, expected a formatted UUID string"},
      {"[]", "invalid type: sequence, expected struct WorkspaceWithUrlModel"},
      {kWithUrl.str() + "x", "trailing characters"},
  };
  // A missing `barebones_url` is reported before a missing `id`, so the record's own fields come
  // before the workspace's. A `workspace` key is ignored as unknown, even with a bad `id` inside.
  // {"Active":{}} passes here, though the plain reader refuses {"Aws":{}} for the deployment. The
  // array form is rejected outright, since "[]" gives a type error and not a length error.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_workspace_with_url), c.expected) << c.text;
}

TEST(WorkspaceWithUrlModel, Values) {
  // Uses the empty-map form to check that it yields the right variant and not merely that it is
  // accepted.
  auto w = json_reader::decode(kWithUrl.with("status", R"({"Failed":{}})").str(), read_workspace_with_url);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->full_url, "https://full");
  EXPECT_EQ(w->barebones_url, "https://bare");
  // The flat `name` key has landed in the nested workspace.
  EXPECT_EQ(w->workspace.name, "ws");
  EXPECT_EQ(w->workspace.status, WorkspaceStateModel::Failed);
  EXPECT_FALSE(w->workspace.deleted_at);
}

// Reads the enum as a whole document, straight from the text. This path is stricter than the
// merged one: a number gives "expected value" and a second key is refused.
TEST(AwsConnectionStatusModel, Forms) {
  const std::string variants = "one of `Pending`, `Completed`, `Failed`, `Deleted`";
  struct Case {
    // A view is enough because these texts are literals; the other tables hold strings built at
    // run time.
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"("Completed")", "ok"},
      {R"({"Completed":null})", "ok"},
      {R"("completed")", "unknown variant `completed`, expected " + variants},
      {"1", "expected value"},
      {R"({"Completed":1})", "invalid type: integer `1`, expected unit"},
      {R"({"Completed":null,"x":1})", "expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_aws_connection_status), c.expected) << c.text;
  // Checks that the object form gives the named variant.
  EXPECT_EQ(*json_reader::decode(R"({"Completed":null})", read_aws_connection_status), AwsConnectionStatusModel::Completed);
  // Deleted is last of four names, so its value must be 3 for as_str to find it.
  EXPECT_EQ(static_cast<int>(AwsConnectionStatusModel::Deleted), 3);
}

}  // namespace
}  // namespace api_models
