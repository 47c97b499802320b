/*
 * Pins down the exact error texts and the decoded values of read_result. The cases derive from one
 * valid fixture by dropping or replacing a member, then go through message_of for the text or
 * through decode for the values.
 */
#include "api_models/result.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace api_models {
namespace {

using namespace testing;

// Lists all six fields in the reader's table order, since array() writes values without keys and
// relies on that order.
const Obj kResult{{"total_stages", "3"},       {"finished_stages", "2"}, {"failed_stages", "1"},
                  {"n_rows_result", "null"},   {"file_type_sink", "null"}, {"errors", R"(["boom"])"}};

TEST(ResultModel, Messages) {
  const std::string types = "one of `Parquet`, `IPC`, `Csv`, `NDJSON`, `JSON`";
  struct Case {
    // Owns its text because str() and array() return temporaries.
    std::string text;
    std::string expected;
  } cases[] = {
      {kResult.str(), "ok"},
      {kResult.without("n_rows_result").str(), "ok"},
      {kResult.with("file_type_sink", q("ndjson")).str(), "unknown variant `ndjson`, expected " + types},
      {kResult.with("file_type_sink", R"({"Csv":1})").str(), "invalid type: integer `1`, expected unit"},
      {kResult.with("file_type_sink", "[]").str(), "expected value"},
      {kResult.with("errors", "null").str(), "invalid type: null, expected a sequence"},
      {kResult.with("errors", "[1]").str(), "invalid type: integer `1`, expected a string"},
      {kResult.without("errors").str(), "missing field `errors`"},
      {kResult.without("errors").without("total_stages").str(), "missing field `total_stages`"},
      {kResult.with("total_stages", "2147483648").str(), "invalid value: integer `2147483648`, expected i32"},
      {kResult.array(), "ok"},
      {kResult.array(1), "invalid length 5, expected struct ResultModel with 6 elements"},
      {"true", "invalid type: boolean `true`, expected struct ResultModel"},
  };
  // With both `errors` and `total_stages` gone, the message names `total_stages`, the earlier one
  // in the table. 2147483648 is one above the i32 maximum, and array(1) leaves 5 of 6 values.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_result), c.expected) << c.text;
}

TEST(ResultModel, Values) {
  EXPECT_TRUE(same_in_both_forms(kResult, read_result));
  EXPECT_TRUE(same_in_both_forms(kResult.with("file_type_sink", q("IPC")).with("n_rows_result", "5"), read_result));
  auto r = json_reader::decode(kResult.with("file_type_sink", q("NDJSON")).with("n_rows_result", "-7").str(), read_result);
  ASSERT_TRUE(r);
  // Fixes the numeric value too, which as_str uses as an index into the names.
  EXPECT_EQ(static_cast<int>(*r->file_type_sink), 3);
  EXPECT_EQ(r->n_rows_result, -7);
  EXPECT_EQ(r->errors, std::vector<std::string>{"boom"});
  // A variant may also come as a one-key object holding null, here inside the positional form.
  auto csv = json_reader::decode(kResult.with("file_type_sink", R"({"Csv":null})").with("errors", "[]").array(), read_result);
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->file_type_sink, FileTypeModel::Csv);
  EXPECT_TRUE(csv->errors.empty());
  auto none = json_reader::decode(kResult.str(), read_result);
  ASSERT_TRUE(none);
  // An explicit null leaves both optionals empty.
  EXPECT_FALSE(none->file_type_sink || none->n_rows_result);
}

}  // namespace
}  // namespace api_models
