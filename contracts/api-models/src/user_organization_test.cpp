/*
 * Checks how users, organizations and a page of organizations are read, both the error texts and
 * the decoded values. Two full fixtures serve as the base, and a case alters one or more members
 * before the text goes to message_of or decode. The page test wraps organization fixtures in a
 * hand-written pagination envelope.
 */
#include <gtest/gtest.h>

#include "api_models/organization.hpp"
#include "api_models/user.hpp"
#include "test_support.hpp"

namespace api_models {
namespace {

using namespace testing;

// Holds all eight fields in the order of the reader's table, which array() depends on. The values
// are raw JSON, so strings need q() while booleans do not.
const Obj kUser{{"id", q(kId)},
                {"email", q("a@b.c")},
                {"first_name", q("Ada")},
                {"last_name", q("L")},
                {"avatar_url", q("https://pic")},
                {"default_workspace_id", q(kId2)},
                {"newsletter_updates", "true"},
                {"personal_emails", "false"}};

TEST(UserModel, Messages) {
  // The smallest accepted user: the four optional fields are absent, but `avatar_url` stays as
  // null because its key is required.
  const Obj minimal{{"id", q(kId)}, {"avatar_url", "null"}, {"newsletter_updates", "false"}, {"personal_emails", "true"}};
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {kUser.str(), "ok"},
      {minimal.str(), "ok"},
      {kUser.without("avatar_url").str(), "missing field `avatar_url`"},
      {kUser.without("avatar_url").without("newsletter_updates").str(), "missing field `avatar_url`"},
      {kUser.without("personal_emails").str(), "missing field `personal_emails`"},
      {kUser.with("newsletter_updates", "null").str(), "invalid type: null, expected a boolean"},
      {kUser.with("newsletter_updates", q("true")).str(), "invalid type: string \"true\", expected a boolean"},
      {kUser.with("default_workspace_id", q("nope")).str(), "UUID parsing failed: invalid character: found `n` at 1"},
      {kUser.array(), "ok"},
      {kUser.array(1), "invalid length 7, expected struct UserModel with 8 elements"},
      {"", "EOF while parsing a value"},
      {"[]x", "invalid length 0, expected struct UserModel with 8 elements"},
  };
  // Two missing fields report the earlier one in the table. Dropping the last value from the array
  // leaves 7 of 8. For "[]x" the length error comes first, before the stray `x` is noticed.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_user), c.expected) << c.text;

  auto m = json_reader::decode(minimal.str(), read_user);
  ASSERT_TRUE(m);
  // Absent optionals and a null avatar end up the same way, without a value.
  EXPECT_FALSE(m->email || m->first_name || m->last_name || m->avatar_url || m->default_workspace_id);
  // The two booleans have opposite values in this fixture, so swapping the fields would show.
  EXPECT_FALSE(m->newsletter_updates);
  EXPECT_TRUE(m->personal_emails);

  // The same empty string in two fields gives different results: the avatar loses its value, the
  // email keeps "".
  auto empty = json_reader::decode(kUser.with("avatar_url", q("")).with("email", q("")).str(), read_user);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->avatar_url);
  EXPECT_EQ(empty->email, "");

  // Repeats the empty avatar in array form, then checks fields after it to show that the later
  // positions still line up.
  auto positional = json_reader::decode(kUser.with("avatar_url", q("")).array(), read_user);
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->avatar_url);
  EXPECT_EQ(positional->default_workspace_id->to_string(), kId2);
  EXPECT_TRUE(positional->newsletter_updates);
}

// Twelve fields in positional order. The null dates and the empty description are valid here, and
// `subscription_state` and `tier` are spelled exactly as the variants are.
const Obj kOrg{{"id", q(kId)},
               {"name", q("org")},
               {"description", q("")},
               {"avatar_url", "null"},
               {"creator_id", q(kId2)},
               {"subscription_state", q("Trial")},
               {"trial_started_at", q(kTime)},
               {"trial_expires_at", "null"},
               {"tier", q("PayAsYouGo")},
               {"created_at", q(kTime)},
               {"updated_at", q(kTime)},
               {"deleted_at", "null"}};

TEST(OrganizationModel, Messages) {
  // A list of six variants is worded "one of ...", whereas the two tiers below are joined with
  // "or".
  const std::string states = "one of `PreTrial`, `Trial`, `TrialExpired`, `Subscribing`, `Subscribed`, `Unsubscribed`";
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {kOrg.str(), "ok"},
      {kOrg.without("avatar_url").str(), "missing field `avatar_url`"},
      {kOrg.without("trial_started_at").without("trial_expires_at").without("deleted_at").str(), "ok"},
      {kOrg.without("name").without("tier").str(), "missing field `name`"},
      {kOrg.without("subscription_state").str(), "missing field `subscription_state`"},
      {kOrg.with("tier", R"({"PayAsYouGo":null})").str(), "ok"},
      {kOrg.with("tier", q("payasyougo")).str(), "unknown variant `payasyougo`, expected `FreeTier` or `PayAsYouGo`"},
      {kOrg.with("subscription_state", q("Gone")).str(), "unknown variant `Gone`, expected " + states},
      {kOrg.with("description", "null").str(), "invalid type: null, expected a string"},
      {kOrg.array(), "ok"},
      {kOrg.array(1), "invalid length 11, expected struct OrganizationModel with 12 elements"},
      {"null", "invalid type: null, expected struct OrganizationModel"},
  };
  // The three nullable dates may be missing together, but `avatar_url` may not, even though it
  // accepts null. Variant names are case-sensitive, and a tier also passes as an object with a
  // null value.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_organization), c.expected) << c.text;

  // Null and the empty string must both decode to no avatar.
  for (const auto& avatar : {std::string("null"), q("")}) {
    auto o = json_reader::decode(kOrg.with("avatar_url", avatar).str(), read_organization);
    ASSERT_TRUE(o) << avatar;
    EXPECT_FALSE(o->avatar_url) << avatar;
  }
  // The array form with a real avatar, so that a reader dropping all avatars would fail here.
  auto o = json_reader::decode(kOrg.with("avatar_url", q("https://pic")).array(), read_organization);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->avatar_url, "https://pic");
  EXPECT_EQ(o->tier, OrganizationTierModel::PayAsYouGo);
  EXPECT_EQ(o->subscription_state, OrganizationSubscriptionStateModel::Trial);
  // The time is already in UTC, so formatting it gives back the same text.
  EXPECT_EQ(o->trial_started_at->to_rfc3339(), kTime);
  EXPECT_FALSE(o->trial_expires_at);
}

// A page is read as a whole: one element that fails makes the page fail, rather than being
// skipped.
TEST(OrganizationModel, OneUnknownStateFailsThePage) {
  // Compares the object and array forms field by field through the record's equality, first with
  // the fixtures as they are and then with two nulls replaced by values.
  EXPECT_TRUE(same_in_both_forms(kUser, read_user));
  EXPECT_TRUE(same_in_both_forms(kOrg, read_organization));
  EXPECT_TRUE(same_in_both_forms(kOrg.with("avatar_url", q("https://pic")).with("deleted_at", q(kTime)), read_organization));
  // The first element is valid and the second is not, so the error has to come from reading beyond
  // the first. The envelope's amounts agree with the two elements.
  const std::string page = R"({"pagination":{"page":0,"limit":1000,"amount":2,"total_pages":1,"total_count":2},"result":[)" +
                           kOrg.str() + "," + kOrg.with("subscription_state", q("Paused")).str() + "]}";
  // The element's own message comes through unchanged, with no page or index added.
  EXPECT_EQ(message_of(page, read_organization_page),
            "unknown variant `Paused`, expected one of `PreTrial`, `Trial`, `TrialExpired`, `Subscribing`, "
            "`Subscribed`, `Unsubscribed`");
}

}  // namespace
}  // namespace api_models
