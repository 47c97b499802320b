// The name rule: the two case foldings, and the two policies run side by
// side over the same listing.

#include "client_core/context/names.hpp"

#include <gtest/gtest.h>

#include "oz_test/fake_api.hpp"

namespace {

using client_core::context::kCommandLineNames;
using client_core::context::kModuleNames;
using client_core::context::lower_case;
using oz_test::FakeApi;
using oz_test::run_sync;
using oz_test::uuid_of;

TEST(Text, LowerCaseIsFullUnicode) {
  EXPECT_EQ(lower_case("ACME"), "acme");
  EXPECT_EQ(lower_case("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(lower_case("ΣΑ"), "σα");
  EXPECT_EQ(lower_case("Σ"), "σ");
  EXPECT_EQ(lower_case("ΟΔΟΣ."), "οδος.");
  EXPECT_EQ(lower_case("İSTANBUL"), "i\xCC\x87stanbul");
  EXPECT_NE(lower_case("İSTANBUL"), lower_case("istanbul"));
  EXPECT_EQ(lower_case("ÉCOLE"), "école");
  EXPECT_EQ(lower_case("a\xff"), "a\xff");
}

// The final sigma's context is judged by the properties Cased and
// Case_Ignorable themselves; the expected texts are Python's str.lower().
TEST(Text, FinalSigmaFollowsCasedAndCaseIgnorable) {
  const std::pair<const char*, const char*> cases[] = {
      // Cased, though no upper, lower or title case letter: the sigma after one ends a word.
      {"ⒶΣ", "ⓐς"}, {"ªΣ", "ªς"}, {"ºΣ", "ºς"}, {"ⅠΣ", "ⅰς"}, {"🄰Σ", "🄰ς"}, {"ΑΣⒶ", "ασⓐ"},
      // Case-ignorable, though no mark, format character or modifier: looked through on both sides.
      {"Α‘Σ", "α‘ς"}, {"Α·Σ", "α·ς"}, {"Α՟Σ", "α՟ς"}, {"Α״Σ", "α״ς"}, {"Α․Σ", "α․ς"}, {"Α‧Σ", "α‧ς"},
      {"Α︓Σ", "α︓ς"}, {"Α﹒Σ", "α﹒ς"}, {"Α﹕Σ", "α﹕ς"}, {"Α＇Σ", "α＇ς"}, {"Α．Σ", "α．ς"}, {"Α：Σ", "α：ς"},
      {"ΑΣ‘Β", "ασ‘β"}, {"ΑΣ：Ⓐ", "ασ：ⓐ"}, {"‘Σ", "‘σ"},
      // Neither: the word ends before it, or no word stands before the sigma.
      {"ΑΣ“Β", "ας“β"}, {"Α“Σ", "α“σ"}, {"ΑΣ7", "ας7"}, {"7Σ", "7σ"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lower_case(in), want) << in;
}

TEST(NamePolicies, TheModulesNamesMatchByAsciiCaseFolding) {
  EXPECT_TRUE(kModuleNames.matches("MY-Workspace", "my-workspace"));
  EXPECT_FALSE(kModuleNames.matches("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));  // only ASCII folds
  EXPECT_FALSE(kModuleNames.matches("ab", "abc"));
  EXPECT_TRUE(kModuleNames.matches("", ""));
}

api_models::WorkspaceModel workspace(std::string name, std::uint8_t id) {
  api_models::WorkspaceModel w;
  w.name = std::move(name);
  w.id = uuid_of(id);
  return w;
}

// Only the folding, the filter and the texts differ between the front ends;
// the records kept and the order of the steps are the same.
TEST(NamePolicies, SameListingEachFrontEndsOwnFoldingFilterAndTexts) {
  struct Case {
    const char* typed;
    std::vector<std::string> listed;
    std::string command_line;  // the id found, else the error text
    std::string module;
  };
  const std::string one = uuid_of(1).to_string();
  const Case cases[] = {
      {"Main", {"MAIN", "main-2"}, one, one},
      {"\xC3\x89t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}, one, "Workspace \"\xC3\x89t\xC3\xA9\" does not exist"},
      {"ma", {"main"}, "No workspace with the name ma was found", "Workspace \"ma\" does not exist"},
      {"dup", {"dup", "DUP"}, "Multiple workspaces with the name dup were found. Specify an organization",
       "Multiple workspaces named \"dup\".\n\nHint: pass an organization to disambiguate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    for (const auto* policy : {&kCommandLineNames, &kModuleNames}) {
      auto api = std::make_shared<FakeApi>();
      std::optional<std::string> filter;
      api->on_list_workspaces = [&](std::optional<std::string> f, std::optional<oz_test::Uuid> org)
          -> client_core::Result<std::vector<api_models::WorkspaceModel>> {
        filter = std::move(f);
        EXPECT_EQ(org, uuid_of(9));
        std::vector<api_models::WorkspaceModel> out;
        std::uint8_t n = 0;
        for (const auto& name : c.listed) out.push_back(workspace(name, ++n));
        return out;
      };
      auto r = run_sync(client_core::context::find_workspace(api, c.typed, uuid_of(9), *policy));
      const bool cli = policy == &kCommandLineNames;
      EXPECT_EQ(r ? r->id.to_string() : r.error().text(), cli ? c.command_line : c.module);
      EXPECT_EQ(filter, cli ? lower_case(c.typed) : std::string(c.typed));
      EXPECT_EQ(api->count("list_workspaces"), 1u);
    }
  }
}

}  // namespace
