/*
 * Pins the exact bytes of the encoded settings and metadata, and the texts the choice parsers
 * accept or refuse. Values are built directly as C++ structs, encoded, and compared as spaced hex,
 * so a changed field number, enum order or presence rule shows up as a differing byte.
 */
#include "ostrel_zurud/query_settings/encode.hpp"

#include <gtest/gtest.h>

#include "protos_client_compute/messages.hpp"

namespace {

using namespace ostrel_zurud::query_settings;

std::string hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char such as ff would make c >> 4 a negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string settings_hex(const QuerySettingsValue& v) { return hex(to_query_settings(v).encode_to_string()); }

// 0a 08 wraps the eight bytes of settings. Inside, 08 01 is engine auto, 12 00 the empty single
// group, 28 03 the text plan format and 60 03 execute_until. Retries and priority are 0 and do not
// appear.
TEST(QuerySettingsEncoding, DefaultsGiveFourFields) {
  protos_client_compute::SubmitQueryRequest req;
  req.settings = to_query_settings(QuerySettingsValue{});
  EXPECT_EQ(hex(req.encode_to_string()), "0a 08 08 01 12 00 28 03 60 03");
}

TEST(QuerySettingsEncoding, FieldsByPresence) {
  struct Case {
    const char* what;
    QuerySettingsValue v;
    const char* expected;
  };
  // Starts from default settings, so a row states just what it changes.
  auto with = [](auto f) {
    QuerySettingsValue v;
    f(v);
    return v;
  };
  DistributedSettingsValue d;
  // Two of these zeros are optional fields and must be written, as 28 00 and 48 00.
  // equi_join_broadcast_limit is a plain number, so its 0 must not appear.
  d.partitions_per_worker = 0;
  d.expression_lowering = false;
  d.equi_join_broadcast_limit = 0;
  d.shuffle_opts = ShuffleOpts{std::nullopt, ShuffleFormat::Parquet, ShuffleCompression::Zstd};
  // Lengths count the bytes that follow: for ttl 1 s 5 us, 52 07 holds 0a 05, which holds 08 01 (1
  // second) and 10 88 27 (5000 nanoseconds, 8 + 39 * 128). A negative int32 is widened to 64 bits
  // first, hence ten bytes for priority -1.
  const Case cases[] = {
      {"priority -1 as ten bytes", with([](auto& v) { v.priority = -1; }),
       "08 01 12 00 28 03 58 ff ff ff ff ff ff ff ff ff 01 60 03"},
      {"flags 0 written, retries 0 not", with([](auto& v) { v.optimization_flags = 0; }),
       "08 01 12 00 28 03 38 00 60 03"},
      {"engine numbers, plan dot, retries", with([](auto& v) {
         v.engine = Engine::InMemory;
         v.plan_dot = true;
         v.n_retries = 2;
         // Sent as 1, so Ir is the first enumerator, although the parser's error text lists 'ir'
         // second. The wire number follows the enum, not that text.
         v.execute_until = ExecuteUntil::Ir;
       }),
       "08 03 12 00 28 02 30 02 60 01"},
      {"streaming is 2", with([](auto& v) { v.engine = Engine::Streaming; }), "08 02 12 00 28 03 60 03"},
      {"distributed: ppw 0 and lowering false written, equi join 0 not",
       with([&](auto& v) { v.distributed_settings = d; }),
       "08 01 22 0e 0a 04 08 03 10 03 28 00 40 01 48 00 50 01 28 03 60 03"},
      {"maintain order alone", with([](auto& v) { v.flight = FlightSettingsValue{std::nullopt, false}; }),
       "08 01 12 00 28 03 52 02 10 00 60 03"},
      {"ttl 1 s 5 us", with([](auto& v) { v.flight = FlightSettingsValue{Ttl{1, 5000}, std::nullopt}; }),
       "08 01 12 00 28 03 52 07 0a 05 08 01 10 88 27 60 03"},
      {"ttl zero is an empty duration", with([](auto& v) { v.flight = FlightSettingsValue{Ttl{}, std::nullopt}; }),
       "08 01 12 00 28 03 52 02 0a 00 60 03"},
      {"workers: unset bounds left out", with([](auto& v) { v.n_workers = NumWorkers{0, 4}; }),
       "08 01 12 00 28 03 4a 02 10 04 60 03"},
      {"workers: both unset is an empty range", with([](auto& v) { v.n_workers = NumWorkers{}; }),
       "08 01 12 00 28 03 4a 00 60 03"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_hex(c.v), c.expected) << c.what;
}

TEST(QuerySettingsEncoding, ShuffleOptionsOnlyTravelWithTheDistributedGroup) {
  QuerySettingsValue a, b;
  a.n_retries = b.n_retries = 1;
  EXPECT_EQ(settings_hex(a), settings_hex(b));
  DistributedSettingsValue d;
  d.shuffle_opts.compression_level = -1;
  d.pre_aggregation = d.sort_partitioned = true;
  d.equi_join_broadcast_limit = 300;
  d.single_worker_ops = SingleWorkerOps::Forbid;
  d.planner = Planner::Miso;
  a.distributed_settings = d;
  // 22 1c opens 28 bytes of distributed settings, of which 0a 0f holds the shuffle options with
  // level -1 in ten bytes. The limit 300 is ac 02, that is 44 + 2 * 128. The unset
  // partitions_per_worker and expression_lowering leave no bytes.
  EXPECT_EQ(settings_hex(a),
            "08 01 22 1c 0a 0f 08 01 10 01 18 ff ff ff ff ff ff ff ff ff 01 10 01 18 01 20 ac 02 40 03 50 03 28 03 "
            "30 01 60 03");
}

TEST(QueryMetadataEncoding, LabelsExecutionIdAndLineage) {
  EXPECT_EQ(encode_query_metadata({}, std::nullopt, std::nullopt), "");
  // The empty label keeps its place as 0a 00, and the second "a" is not merged with the first.
  EXPECT_EQ(hex(encode_query_metadata({"a", "", "a"}, std::nullopt, std::nullopt)),
            "0a 03 0a 01 61 0a 00 0a 03 0a 01 61");
  EXPECT_EQ(hex(encode_query_metadata({}, std::string(), std::nullopt)), "12 00");

  LineageContextValue l;
  l.job_namespace = "ns";
  // Given in upper case to show that the text sent is lower case.
  l.parent_run_id = *contract_utils::Uuid::parse("A0B1C2D3-E4F5-4617-8899-AABBCCDDEEFF");
  l.parent_job_name = "";
  const auto lc = to_lineage_context(l);
  EXPECT_EQ(lc.parent_run_id, "a0b1c2d3-e4f5-4617-8899-aabbccddeeff");
  const std::string bytes = encode_query_metadata({}, std::nullopt, lc);
  // job_name empty: no field 2; parent job name empty but present: field 5.
  EXPECT_EQ(hex(bytes.substr(0, 8)), "1a 2c 0a 02 6e 73 1a 24");
  EXPECT_EQ(hex(bytes.substr(bytes.size() - 2)), "2a 00");
  // 2 bytes of header and 44 of content: 4 for the namespace, 38 for the run id (2 + 36
  // characters) and 2 for the empty parent job name.
  EXPECT_EQ(bytes.size(), 46u);
}

TEST(QuerySettingsChoices, ExactTextsOnly) {
  EXPECT_EQ(parse_engine("in-memory").value, Engine::InMemory);
  // Matching is exact in case and punctuation, and the error repeats the text as it was given.
  EXPECT_EQ(parse_engine("in_memory").error, "expected one of {'auto', 'in-memory', 'streaming', 'gpu'}, got in_memory");
  EXPECT_EQ(parse_engine("Auto").error, "expected one of {'auto', 'in-memory', 'streaming', 'gpu'}, got Auto");
  EXPECT_EQ(parse_execute_until("x").error, "expected one of {'execute', 'ir', 'physical'}, got x");
  EXPECT_EQ(parse_single_worker_ops("Forbid").error, "expected one of {'auto', 'allow', 'forbid'}, got Forbid");
  EXPECT_EQ(parse_planner("miso").value, Planner::Miso);
  EXPECT_EQ(parse_shuffle_format("IPC").error, "expected one of {'auto', 'ipc', 'parquet'}, got IPC");
  EXPECT_EQ(parse_shuffle_compression("Zstd").error,
            "expected one of {'auto', 'lz4', 'zstd', 'uncompressed'}, got Zstd");
}

}  // namespace
