/*
 * Checks read_query_detail by its exact error texts and by the values it yields. Two fixtures feed
 * both tests: one with just the required keys, one with all the fields in table order so that it
 * can also be written as an array. Cases are made by altering one of these fixtures, which keeps
 * the cause of a failure down to the altered keys.
 */
#include "api_models/observatory/query_detail.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace api_models::observatory {
namespace {

using namespace api_models::testing;

// Holds the ten required keys and nothing else, so removing one must fail and adding an optional
// one tests that field alone. The repeated 3 in in_progress_stages is deliberate input for the set
// check in Values.
const Obj kRequired{{"id", q(kId)},
                    {"user", R"({"name":"ada"})"},
                    {"status", q("InProgress")},
                    {"request_time", q(kTime)},
                    {"query_plan_timing", "{}"},
                    {"in_progress_stages", "[3,1,3]"},
                    {"finished_stages", "[]"},
                    {"total_node_time_ns", "10"},
                    {"engine", q("Gpu")},
                    {"query_type", q("Single")}};

// Every field in declaration order, for the positional form.
const Obj kFull{{"id", q(kId)},
                {"user", R"(["ada"])"},
                {"status", q("Success")},
                {"request_time", q(kTime)},
                {"start_time", q(kTime)},
                {"end_time", "null"},
                {"query_plan_timing", "[null,null,null,null,null," + q(kTime) + "]"},
                {"total_num_stages", "4"},
                {"failed_stage", "null"},
                {"in_progress_stages", "[]"},
                {"finished_stages", "[0,1,2,3]"},
                {"total_bytes_shuffled", "100"},
                {"total_node_time_ns", "10"},
                {"percentage_time_shuffling", "1e2"},
                {"total_num_files", "18446744073709551615"},
                {"original_num_files", "null"},
                {"total_rows_read", "-5"},
                {"total_bytes_read", "null"},
                {"errors", R"(["a","b"])"},
                {"engine", q("Auto")},
                {"query_type", q("Distributed")},
                {"output_location", "null"},
                {"output_files", "1"},
                {"output_rows", "2"}};

// Each case pairs a body with the full message expected, or "ok" when it must decode. The limits
// are tried at their edges: 4294967295 fits a u32 and 4294967296 does not, while
// 9223372036854775808 is one too many for an i64. Signed counters accept -5, but total_num_files,
// a u64, refuses it. Engine names are case-sensitive, and the map form {"Gpu":null} is accepted
// beside the plain string.
TEST(QueryDetailModel, Messages) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {kRequired.str(), "ok"},
      {kFull.str(), "ok"},
      {kFull.array(), "ok"},
      {kFull.array(1), "invalid length 23, expected struct QueryDetailModel with 24 elements"},
      {kRequired.without("total_node_time_ns").str(), "missing field `total_node_time_ns`"},
      {kRequired.without("user").without("engine").str(), "missing field `user`"},
      {kRequired.with("in_progress_stages", "null").str(), "invalid type: null, expected a sequence"},
      {kRequired.with("in_progress_stages", "[-1]").str(), "invalid value: integer `-1`, expected u32"},
      {kRequired.with("in_progress_stages", "[4294967296]").str(), "invalid value: integer `4294967296`, expected u32"},
      {kRequired.with("failed_stage", "0").with("total_num_stages", "4294967295").str(), "ok"},
      {kRequired.with("total_num_stages", "2.0").str(), "invalid type: floating point `2.0`, expected u32"},
      {kRequired.with("total_bytes_read", "-5").str(), "ok"},
      {kRequired.with("total_num_files", "-5").str(), "invalid value: integer `-5`, expected u64"},
      {kRequired.with("total_rows_read", "9223372036854775808").str(),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {kRequired.with("engine", R"({"Gpu":null})").str(), "ok"},
      {kRequired.with("engine", q("gpu")).str(), "unknown variant `gpu`, expected one of `Auto`, `Streaming`, `InMemory`, `Gpu`"},
      {kRequired.with("engine", q("GPU")).str(), "unknown variant `GPU`, expected one of `Auto`, `Streaming`, `InMemory`, `Gpu`"},
      {kRequired.with("query_type", q("single")).str(), "unknown variant `single`, expected `Single` or `Distributed`"},
      {kRequired.with("status", q("Done")).str(),
       "unknown variant `Done`, expected one of `Queued`, `Scheduled`, `InProgress`, `Success`, `Failed`, `Canceled`"},
      {kRequired.with("query_plan_timing", "null").str(), "invalid type: null, expected struct QueryPlanTimingModel"},
      {kRequired.with("query_plan_timing", "[]").str(), "invalid length 0, expected struct QueryPlanTimingModel with 6 elements"},
      {kRequired.with("user", "{}").str(), "missing field `name`"},
      {kRequired.with("user", "[]").str(), "invalid length 0, expected struct UserModel with 1 element"},
      {kRequired.with("user", "null").str(), "invalid type: null, expected struct UserModel"},
      {kRequired.with("percentage_time_shuffling", q("1")).str(), "invalid type: string \"1\", expected f64"},
      {kRequired.with("errors", "null").str(), "ok"},
      {kRequired.with("errors", "[1]").str(), "invalid type: integer `1`, expected a string"},
  };
  // The body is streamed into the failure output because the loop shares one line number among all
  // the cases.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_query_detail), c.expected) << c.text;
}

// Covers what a message cannot show: which member each value lands in, and how absent, null and
// empty input differ after decoding.
TEST(QueryDetailModel, Values) {
  EXPECT_TRUE(same_in_both_forms(kFull, read_query_detail));
  auto d = json_reader::decode(kRequired.str(), read_query_detail);
  // Ends the test here on failure, since the lines below dereference d.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->user.name, "ada");
  // The fixture's [3,1,3] has become two stages.
  EXPECT_EQ(d->in_progress_stages, (std::set<std::uint32_t>{1, 3}));
  EXPECT_TRUE(d->finished_stages.empty());
  EXPECT_EQ(d->engine, QueryDetailEngineModel::Gpu);
  // The operands are optionals, so this tests presence and not value: a field wrongly filled with
  // 0 would still make the expression true and fail the check.
  EXPECT_FALSE(d->start_time || d->end_time || d->total_num_stages || d->failed_stage || d->total_bytes_shuffled ||
               d->percentage_time_shuffling || d->total_num_files || d->original_num_files || d->total_rows_read ||
               d->total_bytes_read || d->errors || d->output_location || d->output_files || d->output_rows);
  EXPECT_FALSE(d->query_plan_timing.plan_start_time || d->query_plan_timing.plan_end_time);

  // A number written without a fraction or with an exponent must also read as a double: 12 gives
  // 12.0 and 1e2 gives 100.0.
  for (auto [text, expected] : {std::pair{"12", 12.0}, {"12.5", 12.5}, {"1e2", 100.0}}) {
    auto p = json_reader::decode(kRequired.with("percentage_time_shuffling", text).str(), read_query_detail);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->percentage_time_shuffling, expected) << text;
  }

  // kFull writes user and query_plan_timing as arrays even inside its object form. Replacing both
  // with objects makes this text keyed at each level, to compare with arr, which is positional at
  // each level.
  auto obj = json_reader::decode(kFull.with("user", R"({"name":"ada"})")
                                     .with("query_plan_timing", R"({"plan_end_time":")" + std::string(kTime) + "\"}")
                                     .str(),
                                 read_query_detail);
  auto arr = json_reader::decode(kFull.array(), read_query_detail);
  ASSERT_TRUE(obj && arr);
  EXPECT_EQ(arr->user.name, obj->user.name);
  EXPECT_EQ(arr->query_plan_timing.plan_end_time, obj->query_plan_timing.plan_end_time);
  EXPECT_EQ(arr->finished_stages, obj->finished_stages);
  // The largest u64 must come through exactly; a detour through a double would round it.
  EXPECT_EQ(arr->total_num_files, 18446744073709551615ull);
  EXPECT_EQ(arr->total_rows_read, -5);
  EXPECT_EQ(arr->errors, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(arr->query_type, QueryTypeModel::Distributed);

  // An empty list is kept as a present, empty vector. That differs from a missing errors key,
  // which leaves the optional itself empty, so callers can tell the two apart.
  auto empty_errors = json_reader::decode(kRequired.with("errors", "[]").str(), read_query_detail);
  ASSERT_TRUE(empty_errors && empty_errors->errors);
  EXPECT_TRUE(empty_errors->errors->empty());
}

}  // namespace
}  // namespace api_models::observatory
