/*
 * Checks the readers of query records that are flattened: the keys of a query part, a state timing
 * part and the record's own fields all sit side by side in one JSON object. The tests start from
 * one full listing and alter it, then compare either the exact error text or the decoded members.
 * Much of the weight is on which fault is reported when there are several, since that order is
 * fixed by the parts and not by the position of keys in the text. A page of such records and the
 * variant that carries a result are covered at the end.
 */
#include "api_models/query.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace api_models {
namespace {

using namespace testing;

// Shared ending of the unknown variant messages for status_code and latest_status, which accept
// the same names.
const std::string kStatuses = "one of `Queued`, `Scheduled`, `InProgress`, `Success`, `Failed`, `Canceled`";

// The keys of both parts and the record's own keys, grouped.
const Obj kListed{{"id", q(kId)},
                  {"workspace_id", q(kId2)},
                  {"cluster_id", "null"},
                  {"user_id", q(kId)},
                  {"request_time", q(kTime)},
                  {"output_location", q("s3://out")},
                  {"query_type", q("Distributed")},
                  {"engine", q("Streaming")},
                  {"execute_until", q("Execute")},
                  {"status_code", q("Success")},
                  {"status_updated_at", q(kTime)},
                  {"started_at", q(kTime)},
                  {"ended_at", "null"},
                  {"created_at", q(kTime)},
                  {"updated_at", q(kTime)},
                  {"deleted_at", "null"},
                  {"final_known_state", q("Success")},
                  {"final_status_time", q(kTime)},
                  {"last_known_state", q("InProgress")},
                  {"last_known_status_time", q("2024-05-01T09:00:00Z")},
                  {"last_progress_time", "null"},
                  {"latest_status", q("Success")},
                  {"latest_status_time", q(kTime)},
                  {"active_share_count", "2"},
                  {"label_ids", "[" + q(kId2) + "]"}};

// The cases fix the order in which faults surface. The record's own fields come first: with
// active_share_count and id both missing, the former is named. Next comes the query part, then
// state timing: with latest_status and id missing, id is named. Repeating a known key is an error,
// while unknown keys are skipped yet must still be well-formed JSON, so "[1," fails. The two
// last_known fields may be left out but may not be null. An array is refused, as flattened parts
// are matched by key.
TEST(QueryWithStateTimingModel, Messages) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {kListed.str(), "ok"},
      {kListed.reversed().str(), "ok"},
      {kListed.without("active_share_count").str(), "missing field `active_share_count`"},
      {kListed.without("active_share_count").without("id").str(), "missing field `active_share_count`"},
      {kListed.without("last_known_state").without("last_known_status_time").str(), "ok"},
      {kListed.with("last_known_state", "null").str(), "invalid type: null, expected string or map"},
      {kListed.with("last_known_status_time", "null").str(),
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {kListed.without("latest_status").str(), "missing field `latest_status`"},
      {kListed.without("latest_status").without("id").str(), "missing field `id`"},
      {kListed.without("status_code").without("latest_status_time").str(), "missing field `status_code`"},
      {kListed.with("status_code", R"({"Failed":{}})").str(), "ok"},
      {kListed.with("status_code", R"({"Failed":null})").str(), "ok"},
      {kListed.plus("id", q(kId)).str(), "duplicate field `id`"},
      {kListed.plus("active_share_count", "1").str(), "duplicate field `active_share_count`"},
      {kListed.plus("label_ids", "[]").str(), "duplicate field `label_ids`"},
      {kListed.plus("mystery", R"({"a":[1,2]})").plus("other", "[true]").plus("n", "1.5").str(), "ok"},
      {kListed.plus("mystery", "[1,").str(), "expected value"},
      {kListed.with("label_ids", "[]").str(), "ok"},
      {kListed.with("label_ids", "[\"abc\"]").str(), "UUID parsing failed: invalid length: found 3"},
      {kListed.with("status_code", q("queued")).str(), "unknown variant `queued`, expected " + kStatuses},
      {kListed.with("latest_status", q("SUCCESS")).str(), "unknown variant `SUCCESS`, expected " + kStatuses},
      {kListed.with("query_type", q("single")).str(), "unknown variant `single`, expected `Single` or `Distributed`"},
      {kListed.with("execute_until", q("Run")).str(),
       "unknown variant `Run`, expected one of `OptimizeIr`, `Plan`, `Execute`"},
      // Faults of the query part come before those of the state timing part.
      {kListed.with("latest_status", "5").with("request_time", "5").str(),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {kListed.with("active_share_count", "1.0").with("id", "5").str(),
       "invalid type: floating point `1.0`, expected i64"},
      {kListed.array(), "invalid type: sequence, expected struct QueryWithStateTimingModel"},
  };
  // Cases expecting "ok" assert only that the body decodes; the members are examined in the Values
  // test.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text, read_query_with_state_timing), c.expected) << c.text;
}

// Reads the full listing first, then the smallest accepted body, to show where each key goes and
// what fills the gaps.
TEST(QueryWithStateTimingModel, Values) {
  auto grouped = json_reader::decode(kListed.str(), read_query_with_state_timing);
  ASSERT_TRUE(grouped);
  const auto& qm = grouped->query;
  EXPECT_EQ(qm.id.to_string(), kId);
  // The listing carries cluster_id as null, which must read as absent and not as an error.
  EXPECT_FALSE(qm.cluster_id);
  EXPECT_EQ(qm.user_id->to_string(), kId);
  EXPECT_EQ(qm.output_location, "s3://out");
  EXPECT_EQ(qm.query_type, QueryTypeModel::Distributed);
  EXPECT_EQ(qm.engine, QueryEngineModel::Streaming);
  EXPECT_EQ(qm.execute_until, QueryExecuteUntilModel::Execute);
  EXPECT_EQ(qm.status_code, QueryStatusCodeModel::Success);
  EXPECT_FALSE(qm.ended_at);
  const auto& st = grouped->state_timing;
  EXPECT_EQ(st.final_known_state, QueryStatusCodeModel::Success);
  EXPECT_EQ(st.last_known_state, QueryStatusCodeModel::InProgress);
  EXPECT_EQ(st.last_known_status_time.to_rfc3339(), "2024-05-01T09:00:00Z");
  EXPECT_EQ(grouped->active_share_count, 2);
  // Needed before the size check, because label_ids is optional and is dereferenced there.
  ASSERT_TRUE(grouped->label_ids);
  EXPECT_EQ(grouped->label_ids->size(), 1u);

  // Interleaved keys read the same.
  const Obj interleaved{{"latest_status", q("Success")}, {"id", q(kId)}, {"active_share_count", "2"},
                        {"status_code", q("Success")}, {"latest_status_time", q(kTime)}, {"workspace_id", q(kId2)},
                        {"request_time", q(kTime)}, {"status_updated_at", q(kTime)}, {"created_at", q(kTime)},
                        {"updated_at", q(kTime)}};
  // These ten keys are enough for a record, and they alternate between the parts and the record's
  // own field. Decoding must therefore sort keys by name and cannot rely on each part being
  // contiguous.
  auto minimal = json_reader::decode(interleaved.str(), read_query_with_state_timing);
  ASSERT_TRUE(minimal);
  // This member is not optional: a missing last_known_state becomes Canceled, and the missing time
  // below becomes the Unix epoch. A reader of the model cannot tell that default from a Canceled
  // that was really sent by looking at this member alone.
  EXPECT_EQ(minimal->state_timing.last_known_state, QueryStatusCodeModel::Canceled);
  EXPECT_EQ(minimal->state_timing.last_known_status_time.to_rfc3339(), "1970-01-01T00:00:00Z");
  // Unlike the last_known fields, a missing label_ids stays visibly absent and is not turned into
  // an empty list.
  EXPECT_FALSE(minimal->label_ids);
  EXPECT_FALSE(minimal->query.cluster_id || minimal->query.user_id || minimal->query.output_location ||
               minimal->query.query_type || minimal->query.engine || minimal->query.execute_until ||
               minimal->query.started_at || minimal->query.ended_at || minimal->query.deleted_at);
  EXPECT_FALSE(minimal->state_timing.final_known_state || minimal->state_timing.final_status_time ||
               minimal->state_timing.last_progress_time);
}

// Skipping an unknown value still counts its nesting, so unwanted keys cannot drive the reader
// arbitrarily deep.
TEST(QueryWithStateTimingModel, DeepNestingUnderAnUnknownKeyIsRefused) {
  // Well-formed JSON with 200 arrays inside one another, so depth is the only reason to refuse it.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(message_of(kListed.plus("deep", deep).str(), read_query_with_state_timing), "recursion limit exceeded");
  // With 100 levels the same key is accepted, which places the limit between the two depths; the
  // test does not pin the exact number.
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(message_of(kListed.plus("deep", shallow).str(), read_query_with_state_timing), "ok");
}

TEST(QueryWithStateTimingModel, PageOfQueries) {
  // The record is embedded as text in the result array, so it passes through the page reader as a
  // list element and not as the top-level value.
  const std::string page = R"({"pagination":{"page":0,"limit":1000,"amount":1,"total_pages":1,"total_count":1},"result":[)" +
                           kListed.str() + "]}";
  auto p = json_reader::decode(page, read_query_page);
  ASSERT_TRUE(p);
  // Stops before result[0] is read from an empty list.
  ASSERT_EQ(p->result.size(), 1u);
  EXPECT_EQ(p->result[0].query.workspace_id.to_string(), kId2);
}

// Here a nested result object sits beside the two flattened parts, and active_share_count is no
// longer required: the first body drops it and still decodes.
TEST(QueryWithStateTimingAndResultModel, ResultBesideBothParts) {
  const std::string result = R"({"total_stages":3,"finished_stages":2,"failed_stages":0,"file_type_sink":"NDJSON","errors":[]})";
  auto r = json_reader::decode(kListed.without("active_share_count").plus("result", result).str(),
                               read_query_with_state_timing_and_result);
  // Prints the decode error on failure, which a bare check of r would hide.
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->result);
  EXPECT_EQ(r->result->total_stages, 3);
  EXPECT_EQ(r->result->file_type_sink, FileTypeModel::NDJSON);
  EXPECT_EQ(r->query.id.to_string(), kId);
  EXPECT_EQ(r->state_timing.latest_status, QueryStatusCodeModel::Success);

  // A null result is accepted. The body also still has active_share_count, which does no harm to
  // this reader.
  EXPECT_EQ(message_of(kListed.plus("result", "null").str(), read_query_with_state_timing_and_result), "ok");
  EXPECT_EQ(message_of("[]", read_query_with_state_timing_and_result),
            "invalid type: sequence, expected struct QueryWithStateTimingAndResultModel");
  // A result that is present must be complete. The nested fault surfaces with its plain text,
  // without saying that it arose under result.
  EXPECT_EQ(message_of(kListed.plus("result", R"({"total_stages":1})").str(), read_query_with_state_timing_and_result),
            "missing field `finished_stages`");
}

}  // namespace
}  // namespace api_models
