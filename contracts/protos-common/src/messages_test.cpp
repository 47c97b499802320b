/*
 * Pins the encoded bytes of the messages and checks how decoding treats presence, repetition and
 * unknown input. Named builders fill messages and encode them, and the golden test compares the
 * results with the hex strings in a JSON file read relative to the working directory. The
 * remaining tests use short hand-written byte strings or round trips through encode and decode.
 * Many of them start from the same base settings, so a change to those moves several expected
 * results at once.
 */
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protos_client_compute/client.hpp"
#include "protos_client_compute/messages.hpp"
#include "protos_client_control/messages.hpp"
#include "protos_common/flight.hpp"
#include "protos_common/messages.hpp"
#include "protos_common/query_id.hpp"
#include "test_support.hpp"

namespace pc = protos_common;
namespace {

// The loop variable is unsigned so that bytes from 0x80 up give indexes 0 to 15; a signed char
// could index before the table.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

using oz_protos_common_test::unhex;

const char* kNil = "00000000-0000-0000-0000-000000000000";

// Encodes to eight bytes: two each for engine, the empty single message, plan_format and
// execute_until. The tests below rely on that size.
pc::QuerySettings base_settings() {
  pc::QuerySettings s;
  s.engine = pc::engine::kAuto;
  s.single.emplace();
  s.plan_format = pc::plan_format_setting::kText;
  s.execute_until = pc::execute_until::kExecute;
  return s;
}

// The messages whose bytes are fixed; the same bytes are checked against
// Google's protobuf by the Python tests (tests/python/test_grpc_protos.py).
std::map<std::string, std::function<std::string()>> builders() {
  std::map<std::string, std::function<std::string()>> b;
  b["query_id_request_nil"] = [] {
    return pc::to_query_id_request(contract_utils::Uuid{}).encode_to_string();
  };
  b["settings_base"] = [] { return base_settings().encode_to_string(); };
  // Both fields are zero but only one is sent: optimization_flags is optional and adds 38 00,
  // while n_retries is plain and adds nothing.
  b["settings_optimization_flags_zero"] = [] {
    auto s = base_settings();
    s.optimization_flags = 0;
    s.n_retries = 0;
    return s.encode_to_string();
  };
  // An explicit false must reach the peer, so the flight message is written as 52 02 10 00.
  b["settings_maintain_order_false"] = [] {
    auto s = base_settings();
    s.flight.emplace().maintain_order = false;
    return s.encode_to_string();
  };
  // The Duration is set but has no non-zero field, so it is sent as an empty message, which
  // differs from no ttl at all.
  b["settings_ttl_zero"] = [] {
    auto s = base_settings();
    s.flight.emplace().ttl.emplace();
    return s.encode_to_string();
  };
  b["settings_distributed_defaults"] = [] {
    auto s = base_settings();
    // single and distributed belong to the same one-of, so the base choice is dropped before the
    // other is set.
    s.single.reset();
    auto& d = s.distributed.emplace();
    d.shuffle = pc::ShuffleOptions{pc::shuffle_format::kAuto, pc::shuffle_compression::kAuto, std::nullopt};
    d.single_worker_ops = pc::single_worker_ops::kAuto;
    d.planner = pc::planner::kAuto;
    return s.encode_to_string();
  };
  // A negative int32 is widened to 64 bits before it is written, so -1 takes ten bytes after its
  // key.
  b["settings_priority_minus_one"] = [] {
    auto s = base_settings();
    s.priority = -1;
    return s.encode_to_string();
  };
  b["metadata_labels"] = [] {
    pc::QueryMetadata m;
    // The repeated and the empty label both count: each label gets its own entry, in order.
    m.labels = {{"a"}, {""}, {"a"}};
    m.execution_id = "";
    return m.encode_to_string();
  };
  // The 57 bytes are 40 for the compute id, 10 for the settings, 5 for the plan and 2 for the
  // empty metadata.
  b["control_submit_57"] = [] {
    protos_client_control::SubmitQueryRequest r;
    r.compute_id = pc::to_compute_id(*contract_utils::Uuid::parse("5F0C6A2E-93B1-4C8E-A1D2-7E4B3C2A1F00"));
    r.settings = pc::Bytes::from_string(base_settings().encode_to_string());
    r.plan = pc::Bytes::copy_of(std::string("\x01\x02\x03", 3));
    r.metadata.emplace();
    return r.encode_to_string();
  };
  b["flight_descriptor_path"] = [] {
    pc::flight::FlightDescriptor d;
    d.type = pc::flight::FlightDescriptor::kPath;
    d.path = {kNil};
    return d.encode_to_string();
  };
  b["plans_request_empty_mask"] = [] {
    protos_client_compute::GetQueryPlansRequest r;
    r.query_id = pc::QueryId{kNil};
    r.field_mask.emplace();
    return r.encode_to_string();
  };
  return b;
}

TEST(GoldenBytes, EveryGoldenMessageEncodesToItsBytes) {
  std::ifstream in("testdata/golden.json");
  ASSERT_TRUE(in) << "run from contracts/protos-common";
  auto golden = nlohmann::json::parse(in);
  auto b = builders();
  // Equal sizes catch a builder that has no golden entry, as long as the golden names are unique.
  ASSERT_EQ(golden.size(), b.size());
  for (const auto& g : golden) {
    const std::string name = g["name"];
    // Checked first because b[name] would insert an empty function for an unknown name, and
    // calling that throws.
    ASSERT_TRUE(b.count(name)) << name;
    const std::string bytes = b[name]();
    EXPECT_EQ(hex(bytes), g["hex"].get<std::string>()) << name;
  }
}

TEST(GoldenBytes, ControlPlaneSubmitIs57BytesAndRoundTrips) {
  const std::string bytes = builders()["control_submit_57"]();
  EXPECT_EQ(bytes.size(), 57u);
  auto d = protos_client_control::SubmitQueryRequest::decode(bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->compute_id->compute_id, "5f0c6a2e-93b1-4c8e-a1d2-7e4b3c2a1f00");
  // The control-plane request carries its settings as encoded bytes, so they need a second decode.
  auto s = pc::QuerySettings::decode(d->settings);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, base_settings());
  EXPECT_EQ(d->encoded_len(), 57u);
}

TEST(Presence, EmptyPartsAreLeftOut) {
  // No metadata: the compute-plane request has no field 3; an empty plan no field 2.
  protos_client_compute::SubmitQueryRequest r;
  r.settings = base_settings();
  r.metadata = pc::Bytes::from_string(pc::QueryMetadata{}.encode_to_string());
  // The prefix is field 1 with length 8. Empty metadata encodes to no bytes, and an empty bytes
  // field is left out.
  EXPECT_EQ(hex(r.encode_to_string()), "0a08" + hex(base_settings().encode_to_string()));
  protos_client_control::SubmitQueryRequest c;
  c.metadata.emplace();
  // Here metadata is a message field, so setting it is enough to send it, with length 0.
  EXPECT_EQ(hex(c.encode_to_string()), "2200");
  EXPECT_EQ(protos_client_compute::GetComputeVersionsRequest{}.encode_to_string(), "");
}

TEST(Presence, LineageContextOptionalStringsAreSentEvenEmpty) {
  pc::LineageContext l;
  l.job_namespace = "ns";
  l.parent_job_name = "";
  // The unset job_name is plain and vanishes, while the empty parent_job_name is written as 2a 00.
  EXPECT_EQ(hex(l.encode_to_string()), "0a026e732a00");
}

TEST(Decode, RoundTripsEveryFieldKind) {
  pc::QuerySettings s = base_settings();
  // If both one-of members were set, decoding would keep just one and the comparison would fail.
  s.single.reset();
  auto& d = s.distributed.emplace();
  d.shuffle = pc::ShuffleOptions{2, 3, -5};
  d.pre_aggregation = true;
  // The value does not fit in 32 bits, so a narrowing step on the way would show.
  d.equi_join_broadcast_limit = 1ull << 40;
  // Zero here and false below must come back as set values, not as absent ones.
  d.partitions_per_worker = 0;
  d.expression_lowering = false;
  s.range = pc::WorkerRange{1, 7};
  s.flight.emplace().ttl = pc::Duration{-3, 500};
  s.priority = -2;
  auto back = pc::QuerySettings::decode(s.encode_to_string());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  pc::flight::PollInfo p;
  // The first endpoint stays at its defaults and encodes to an empty message, yet it must still
  // count as an element.
  p.info.emplace().endpoint.resize(2);
  p.info->endpoint[1].ticket = pc::flight::Ticket{pc::Bytes::copy_of("t")};
  p.info->endpoint[1].location.push_back({"grpc+tls://x:1"});
  p.progress = 0.5;
  p.expiration_time = pc::flight::Timestamp{10, 0};
  auto pb = pc::flight::PollInfo::decode(p.encode_to_string());
  ASSERT_TRUE(pb);
  EXPECT_EQ(*pb, p);
}

TEST(Decode, LastOccurrenceWinsAndMessagesMerge) {
  // Two map entries for stage 3: the second one is kept.
  std::string entry1 = unhex("0a06080312020801");  // {3: {num_workers_used: 1}}
  std::string entry2 = unhex("0a06080312020805");  // {3: {num_workers_used: 5}}
  auto st = protos_client_compute::QueryStageStatistics::decode(entry1 + entry2 + unhex("0a06080112020802"));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->stage_statistics.size(), 2u);
  // Stage 1 arrives last but is expected first, so iteration must follow the key and not the order
  // of arrival.
  EXPECT_EQ(st->stage_statistics.begin()->first, 1u);
  EXPECT_EQ(st->stage_statistics.at(3).num_workers_used, 5u);

  // A sub-message seen twice merges: fields of both occurrences survive.
  auto q = pc::QueryResult::decode(unhex("2a021003") + unhex("2a021805"));
  // The first occurrence holds only file_type = 3 and the second only n_rows_result = 5.
  ASSERT_TRUE(q);
  EXPECT_EQ(q->output->file_type, 3);
  EXPECT_EQ(q->output->n_rows_result, 5u);

  // One-of: the later member replaces the earlier.
  auto s = pc::QuerySettings::decode(unhex("1200") + unhex("2200"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->single);
  EXPECT_TRUE(s->distributed);
}

// The input holds a length-delimited field 1, a 32-bit field 6, a 64-bit field 3, a group on field
// 3 with one varint inside, and a varint field 100. Skipping one of them by the wrong size would
// misplace the next key.
TEST(Decode, UnknownAndUndefinedFieldsAreSkipped) {
  // GetQueryPlansResponse field 1 is undefined; unknown fields of every wire type.
  auto r = protos_client_compute::GetQueryPlansResponse::decode(unhex("0a0378797a") + unhex("3500000000") +
                                                                unhex("1900000000000000001b0801") + "\x1c" +
                                                                unhex("a006") + "\x01");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->plans);
  EXPECT_TRUE(protos_client_compute::CancelQueryResponse::decode(unhex("08011203616263")));
  auto c = protos_client_control::GetQueryResultResponse::decode(unhex("1003"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->result);
}

TEST(Decode, OutOfRangeEnumsKeepTheirNumber) {
  auto r = protos_client_compute::GetQueryStatusResponse::decode(unhex("0807"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 7);
  // Nine ff bytes and a final 01 are the 64-bit form of -1, which has to narrow back to the same
  // int32.
  auto n = protos_client_compute::GetQueryStatusResponse::decode(unhex("08ffffffffffffffffff01"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, -1);
}

TEST(Decode, AQueryStatusTheSchemaDoesNotListReadsAsUnspecified) {
  using S = pc::QueryStatus;
  const struct {
    std::int32_t wire;
    S status;
  } cases[] = {
      {0, S::Unspecified}, {1, S::Scheduled}, {2, S::InProgress}, {3, S::Succeeded},
      {4, S::Failed},      {5, S::Canceled},  {6, S::Active},     {7, S::Unspecified},
      {9, S::Unspecified}, {-1, S::Unspecified},
      {std::numeric_limits<std::int32_t>::min(), S::Unspecified},
      {std::numeric_limits<std::int32_t>::max(), S::Unspecified},
  };
  for (const auto& c : cases) EXPECT_EQ(pc::decode_query_status(c.wire), c.status) << c.wire;
  // The result's accessor hands it over decoded.
  auto r = protos_client_compute::GetQueryResultResponse::decode(unhex("0a00120018ffffffffffffffffff01"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->query_status, -1);
  auto parts = protos_client_compute::parts_of(*r);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->query_status, S::Unspecified);
  // The message stores the raw number, so a later parts_of call sees the new value.
  r->query_status = 6;
  EXPECT_EQ(protos_client_compute::parts_of(*r)->query_status, S::Active);
}

TEST(Decode, FlightDataBodySharesTheReceivedBuffer) {
  pc::flight::FlightData d;
  d.data_header = pc::Bytes::copy_of("hdr");
  d.data_body = pc::Bytes::copy_of(std::string(1000, 'x'));
  auto wire = pc::Bytes::from_string(d.encode_to_string());
  auto back = pc::flight::FlightData::decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_TRUE(back->data_body.shares_storage_with(wire));
  // data_body has the highest field number and is written last, so its 1000 bytes end the buffer.
  // Equal pointers show that it was not copied.
  EXPECT_EQ(back->data_body.data(), wire.data() + wire.size() - 1000);
}

TEST(QueryIds, ParseAcceptsUuidFormsAndRefusesOthers) {
  auto ok = pc::parse_query_id(pc::QueryId{"5F0C6A2E-93B1-4C8E-A1D2-7E4B3C2A1F00"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to_string(), "5f0c6a2e-93b1-4c8e-a1d2-7e4b3c2a1f00");
  // The last string is one digit short of a full identifier.
  for (const char* bad : {"", "not-a-uuid", "5f0c6a2e-93b1-4c8e-a1d2-7e4b3c2a1f0"}) {
    auto e = pc::parse_query_id(pc::QueryId{bad});
    ASSERT_FALSE(e) << bad;
    EXPECT_NE(e.error().text().find("invalid query identifier"), std::string::npos);
  }
}

TEST(PlanFormats, DebugForms) {
  using protos_client_compute::PlanFormat;
  EXPECT_EQ(protos_client_compute::fmt_debug(std::nullopt), "None");
  EXPECT_EQ(protos_client_compute::fmt_debug(PlanFormat::Dot), "Some(Dot)");
  // Wire value 2 is known, while 3 gives no format rather than a default one.
  EXPECT_EQ(protos_client_compute::fmt_debug(protos_client_compute::plan_format_from_wire(2)), "Some(Explain)");
  EXPECT_FALSE(protos_client_compute::plan_format_from_wire(3));
}

}  // namespace
