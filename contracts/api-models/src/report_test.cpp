/*
 * Compares report bodies with their exact JSON text, so key order, number format and escaping are
 * all fixed by these tests. They go from the timestamp alone through the failure body and a single
 * metrics object to the full update, and end with a plan value that is not valid UTF-8.
 */
#include "api_models/report.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_models/plan_value.hpp"

namespace api_models {
namespace {

using json_reader::DateTime;

// Fractions are written in groups of three digits, using as few groups as keep the value exact:
// 120000000 ns gives .120, 120001000 gives .120001, and 120000001 needs all nine. Zero drops the
// fraction and its point.
TEST(QueryReports, TimestampFractionDigits) {
  struct Case {
    std::uint32_t nanos;
    std::string expected;
  } cases[] = {
      {0, R"({"timestamp":"2024-05-01T10:00:00Z"})"},
      {120000000, R"({"timestamp":"2024-05-01T10:00:00.120Z"})"},
      {121000000, R"({"timestamp":"2024-05-01T10:00:00.121Z"})"},
      {120001000, R"({"timestamp":"2024-05-01T10:00:00.120001Z"})"},
      {120000001, R"({"timestamp":"2024-05-01T10:00:00.120000001Z"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(query_started_body(DateTime::from_civil(2024, 5, 1, 10, 0, 0, c.nanos)), c.expected) << c.nanos;
}

TEST(QueryReports, FailedBodyEscapesTheError) {
  EXPECT_EQ(query_failed_body(DateTime{}, "bad \"plan\"\n"),
            R"({"timestamp":"1970-01-01T00:00:00Z","error":"bad \"plan\"\n"})");
}

TEST(QueryReports, NodeMetrics) {
  // Only a few members are set, so the zeros in the expected text also check the defaults. The
  // poll count is the largest u64, which would lose digits if it passed through a double.
  NodeMetricsReport m;
  m.phys_node_key = 7;
  m.query_phys_node_kind = PhysNodeKind::Scan;
  m.total_polls = 18446744073709551615ull;
  m.total_time_ns = 5;
  m.done = true;
  std::string out;
  json_reader::BodyWriter w(out);
  write_node_metrics(m, w);
  EXPECT_EQ(out,
            R"({"phys_node_key":7,"query_phys_node_kind":"Scan","total_polls":18446744073709551615,)"
            R"("total_stolen_polls":0,"total_poll_time_ns":0,"max_poll_time_ns":0,"total_state_updates":0,)"
            R"("total_state_update_time_ns":0,"max_state_update_time_ns":0,"morsels_sent":0,"rows_sent":0,)"
            R"("largest_morsel_sent":0,"morsels_received":0,"rows_received":0,"largest_morsel_received":0,)"
            R"("io_total_active_ns":0,"io_total_bytes_requested":0,"io_total_bytes_received":0,)"
            R"("io_total_bytes_sent":0,"total_time_ns":5,"custom":[],"done":true})");

  NodeMetricsReport other;
  other.query_phys_node_kind = PhysNodeKind::Other;
  // A negative value shows that custom metrics are signed, and the quote in the second key shows
  // that keys are escaped too.
  other.custom = {{"spill", CustomMetricUnit::Bytes, -12}, {"k\"", CustomMetricUnit::DurationNs, 3}};
  // Emptied so that the searches below can match only the second object.
  out.clear();
  json_reader::BodyWriter w2(out);
  write_node_metrics(other, w2);
  EXPECT_NE(out.find(R"("query_phys_node_kind":"Other")"), std::string::npos);
  EXPECT_NE(out.find(R"("custom":[{"key":"spill","unit":"Bytes","value":-12},{"key":"k\"","unit":"DurationNs","value":3}],"done":false})"),
            std::string::npos)
      << out;
}

TEST(QueryReports, UpdateBody) {
  NodeMetricsReport sink;
  sink.query_phys_node_kind = PhysNodeKind::Sink;
  // JSON has no infinity or NaN, so both are dumped as null. The keys are given out of order on
  // purpose: nlohmann::json keeps object keys sorted, so alpha precedes zeta in the output.
  nlohmann::json ir = {{"zeta", 1}, {"alpha", {{"y", std::numeric_limits<double>::infinity()}, {"b", NAN}}}};
  const std::string body = query_update_body(DateTime::from_civil(2024, 5, 1, 10, 0, 0, 1000),
                                             PlanReport{write_plan_value(ir), std::nullopt}, std::vector{sink}, false);
  // Compares everything before the metrics key. The plan must appear as a nested object and not as
  // a quoted string, and 1000 ns must show as .000001.
  EXPECT_EQ(body.substr(0, body.find("\"metrics\"")),
            R"({"timestamp":"2024-05-01T10:00:00.000001Z","plan":{"ir_plan":{"alpha":{"b":null,"y":null},"zeta":1},)"
            R"("phys_plan":null},)");
  EXPECT_NE(body.find(R"("metrics":[{"phys_node_key":0,"query_phys_node_kind":"Sink",)"), std::string::npos);
  // The expected ending is 17 characters long, so the two numbers change together.
  EXPECT_EQ(body.substr(body.size() - 17), R"("is_final":false})");

  EXPECT_EQ(query_update_body(DateTime{}, std::nullopt, std::nullopt, true),
            R"({"timestamp":"1970-01-01T00:00:00Z","plan":null,"metrics":null,"is_final":true})");
}

TEST(QueryReports, PlanValueNeverThrows) {
  // The byte FF cannot occur in UTF-8. The expected text is the three-byte encoding of U+FFFD
  // between quotes, so the value is replaced and no exception leaves the function.
  nlohmann::json bad = std::string("\xFF");
  EXPECT_EQ(write_plan_value(bad), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace api_models
