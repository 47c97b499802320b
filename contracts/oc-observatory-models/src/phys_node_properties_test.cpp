/*
 * Pins the JSON that node property records and plan edges produce, along with the lists of kind
 * and field names. The first test walks the kinds by index, compares both lists with literal
 * copies, then serializes a default record of each kind to see that no key is dropped. The second
 * compares complete JSON strings for chosen records, and the last checks how an edge list is
 * written into an existing plan object. The expected values are literals, so a change to a field
 * table needs a matching change here.
 */
#include "oc_observatory_models/phys_node_properties.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oc_observatory_models/visualization.hpp"

namespace oc_observatory_models {
namespace {

namespace pk = phys_kind;
using nlohmann::json;

// Without an indent the text is compact, and nlohmann::json keeps object keys sorted, so expected
// strings list keys alphabetically whatever order the fields were emitted in.
std::string dump(const PhysNodeProperties& p) { return p.serialize().dump(); }

template <std::size_t... I>
PhysNodeProperties default_of(std::size_t kind, std::index_sequence<I...>) {
  // emplace returns a reference whose type depends on I, so both arms of the conditional below are
  // cast to void to agree.
  PhysNodeProperties p;
  ((kind == I ? (void)p.value.emplace<I>() : (void)0), ...);
  return p;
}
PhysNodeProperties default_of(std::size_t kind) { return default_of(kind, std::make_index_sequence<kPhysKindCount>{}); }

TEST(PhysKinds, NamesAndFieldTablesAreTheLiteralLists) {
  // The position is the kind's number, which is its variant index: Default is 0, Filter is 4 and
  // IsSorted is 57. An alternative inserted in the middle of the variant shifts the later ones, so
  // its name and its row in fields must go in at the same place.
  const std::vector<std::string_view> names = {
      "Default", "CallbackSink", "DynamicSlice", "FileSink", "Filter", "GatherEvery", "GroupBy",
      "DynamicGroupBy", "RollingGroupBy", "SortedGroupBy", "InMemoryMap", "InMemorySink", "InMemorySource",
      "InputIndependentSelect", "AsOfJoin", "RangeJoin", "CrossJoin", "EquiJoin", "MergeJoin", "InMemoryJoin",
      "InMemoryAsOfJoin", "InMemoryIEJoin", "Map", "MultiScan", "Multiplexer", "NegativeSlice", "OrderedUnion",
      "UnorderedUnion", "PartitionSink", "PeakMin", "PeakMax", "Reduce", "Repeat", "Rle", "RleId", "Select",
      "Shift", "ForwardFill", "BackwardFill", "SimpleProjection", "SinkMultiple", "Sort", "SortedUnique",
      "IsFirstDistinct", "Slice", "TopK", "WithRowIndex", "Zip", "CumAgg", "Ewm", "SemiAntiJoin", "MergeSorted",
      "PythonScan", "StrptimeInfer", "Interpolate", "Gather", "ColumnarFunction", "IsSorted"
  };
  using L = std::vector<std::string_view>;
  // Row i belongs to names[i], and an empty row stands for a kind that writes just its type. Order
  // within a row counts, because the vectors are compared element by element. The JSON checks
  // cannot show that order, since the object sorts its keys.
  const L fields[] = {
      {},
      {"maintain_order", "chunk_size"},
      {},
      {"target", "file_format", "maintain_order", "shuffle_id"},
      {"predicate"},
      {"n", "offset"},
      {"num_inputs", "key_per_input", "fused_agg_inputs_per_input", "aggs_per_input"},
      {"index_column", "period", "every", "offset", "start_by", "label", "include_boundaries", "closed_window",
       "aggs", "slice"},
      {"index_column", "period", "offset", "closed_window", "slice", "aggs"},
      {"key", "aggs", "slice"},
      {"format_str"},
      {},
      {"n_rows", "schema_names"},
      {"selectors"},
      {"left_on", "right_on", "left_by", "right_by", "strategy", "tolerance", "suffix", "slice", "coalesce",
       "allow_eq", "check_sortedness"},
      {"left_on", "right_on", "suffix", "slice", "coalesce", "descending"},
      {"maintain_order", "suffix"},
      {"how", "left_on", "right_on", "fused_predicate", "nulls_equal", "coalesce", "maintain_order",
       "validation", "suffix"},
      {"how", "left_on", "right_on", "keys_row_encoded", "descending", "nulls_last", "nulls_equal", "coalesce",
       "maintain_order", "validation", "suffix"},
      {"how", "left_on", "right_on", "nulls_equal", "coalesce", "maintain_order", "validation", "suffix", "slice"},
      {"left_on", "right_on", "left_by", "right_by", "strategy", "tolerance", "suffix", "slice", "coalesce",
       "allow_eq", "check_sortedness"},
      {"left_on", "right_on", "inequality_operators", "suffix", "slice"},
      {},
      {"scan_type", "num_sources", "first_source", "projected_file_columns", "row_index_name",
       "row_index_offset", "predicate", "predicate_file_skip_applied", "has_table_statistics",
       "include_file_paths", "deletion_files_type", "hive_columns", "shuffle_id"},
      {},
      {"offset", "length"},
      {"num_inputs"},
      {"num_inputs"},
      {"base_path", "file_path_provider", "file_format", "partition_strategy", "partition_key_exprs",
       "include_keys", "maintain_order", "max_rows_per_file", "approximate_bytes_per_file", "shuffle_id"},
      {},
      {},
      {"exprs"},
      {},
      {},
      {},
      {"selectors", "extend_original"},
      {"has_fill"},
      {"limit"},
      {"limit"},
      {"columns"},
      {"num_sinks"},
      {"sort_columns", "slice", "multithreaded", "maintain_order", "limit"},
      {"keys"},
      {"keys"},
      {"offset", "length"},
      {"by_exprs", "reverse", "nulls_last", "dyn_pred"},
      {"name", "offset"},
      {"num_inputs", "zip_behavior"},
      {"kind"},
      {"variant", "alpha", "adjust", "bias", "min_periods", "ignore_nulls"},
      {"left_on", "right_on", "nulls_equal", "output_as_bool"},
      {"maintain_order"},
      {"scan_source_type", "n_rows", "projection", "predicate", "schema_names", "is_pure", "validate_schema",
       "explain_name", "explain_detail"},
      {"format", "strict", "exact"},
      {"method"},
      {"null_on_oob"},
      {"num_inputs", "name"},
      {"descending", "nulls_last", "output_name"},
  };
  ASSERT_EQ(kPhysKindCount, 58u);
  auto got = phys_kind_names();
  // std::span has no equality operator, so the names are copied into a vector to be compared.
  EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), names);
  // This is an ASSERT because the loop reads fields[i] for each kind, and a missing row has to end
  // the test before it is read.
  ASSERT_EQ(std::size(fields), kPhysKindCount);
  std::size_t without_fields = 0;
  for (std::size_t i = 0; i < kPhysKindCount; ++i) {
    EXPECT_EQ(phys_kind_field_names(i), fields[i]) << names[i];
    // Every field is written, absent values included, beside the kind's name.
    const json obj = default_of(i).serialize();
    // The extra 1 is the type key. Together with the lookup of each listed key below, an equal
    // size also rules out unlisted keys. For FileSink that means 4 fields and 5 keys.
    EXPECT_EQ(obj.size(), fields[i].size() + 1) << names[i];
    EXPECT_EQ(obj.at("type"), names[i]);
    for (auto f : fields[i]) EXPECT_TRUE(obj.contains(std::string(f))) << names[i] << "." << f;
    // The bool adds 0 or 1, so this counts the empty rows.
    without_fields += fields[i].empty();
  }
  // The ten are Default, DynamicSlice, InMemorySink, Map, Multiplexer, PeakMin, PeakMax, Repeat,
  // Rle and RleId.
  EXPECT_EQ(without_fields, 10u);
}

// An absent optional or a non-finite alpha keeps its key and becomes null, and so does a chunk
// size of 0, while a min_periods of 0 stays 0. Pairs become two-element arrays, as SlicePair{-3,
// 10} gives [-3,10], whereas sort columns and PredicateFileSkip become nested objects.
TEST(PhysKinds, FieldFormsAndKeyOrder) {
  const struct {
    const char* what;
    // Records are filled by position, so each initializer depends on the member order of its
    // struct. For example, Ewm{"std", 0.5, false, true, 2, false} sets adjust to false, bias to
    // true and min_periods to 2. Swapping two members of the same type would still compile but
    // change the JSON.
    PhysNodeProperties props;
    // Two literals use the delimiter j because their text has a closing parenthesis followed by a
    // quote, as in "sum(v)", which would end a plain raw string early.
    std::string want;
  } cases[] = {
      {"no fields", {pk::PeakMin{}}, R"({"type":"PeakMin"})"},
      {"chunk size 0 is null", {pk::CallbackSink{true, 0}}, R"({"chunk_size":null,"maintain_order":true,"type":"CallbackSink"})"},
      {"chunk size", {pk::CallbackSink{false, 512}}, R"({"chunk_size":512,"maintain_order":false,"type":"CallbackSink"})"},
      {"predicate before type", {pk::Filter{"col(a) > 1"}}, R"({"predicate":"col(a) > 1","type":"Filter"})"},
      {"negative offset", {pk::NegativeSlice{-5, 10}}, R"({"length":10,"offset":-5,"type":"NegativeSlice"})"},
      {"sort with a slice",
       {pk::Sort{{{"a", true, false}}, SlicePair{-3, 10}, true, false, std::nullopt}},
       R"({"limit":null,"maintain_order":false,"multithreaded":true,"slice":[-3,10],)"
       R"("sort_columns":[{"descending":true,"expr":"a","nulls_last":false}],"type":"Sort"})"},
      {"sort without a slice", {pk::Sort{{}, std::nullopt, false, true, 5}},
       R"({"limit":5,"maintain_order":true,"multithreaded":false,"slice":null,"sort_columns":[],"type":"Sort"})"},
      {"alpha not a number", {pk::Ewm{"mean", std::numeric_limits<double>::quiet_NaN(), true, false, 1, true}},
       R"({"adjust":true,"alpha":null,"bias":false,"ignore_nulls":true,"min_periods":1,"type":"Ewm","variant":"mean"})"},
      {"alpha infinite", {pk::Ewm{"var", -std::numeric_limits<double>::infinity(), false, false, 0, false}},
       R"({"adjust":false,"alpha":null,"bias":false,"ignore_nulls":false,"min_periods":0,"type":"Ewm","variant":"var"})"},
      {"alpha", {pk::Ewm{"std", 0.5, false, true, 2, false}},
       R"({"adjust":false,"alpha":0.5,"bias":true,"ignore_nulls":false,"min_periods":2,"type":"Ewm","variant":"std"})"},
      {"file sink without shuffle", {pk::FileSink{"/out", "parquet", true, std::nullopt}},
       R"({"file_format":"parquet","maintain_order":true,"shuffle_id":null,"target":"/out","type":"FileSink"})"},
      {"file sink with shuffle", {pk::FileSink{"/out", "csv", false, 4294967295u}},
       R"({"file_format":"csv","maintain_order":false,"shuffle_id":4294967295,"target":"/out","type":"FileSink"})"},
      {"as-of join on one column",
       {pk::AsOfJoin{"t", "t2", std::nullopt, StringList{"g"}, "Backward", TextPair{"5", "i64"}, "_r", SlicePair{0, 3},
                    "Coalesce", true, false}},
       R"({"allow_eq":true,"check_sortedness":false,"coalesce":"Coalesce","left_by":null,"left_on":"t",)"
       R"("right_by":["g"],"right_on":"t2","slice":[0,3],"strategy":"Backward","suffix":"_r",)"
       R"("tolerance":["5","i64"],"type":"AsOfJoin"})"},
      {"in-memory as-of join on lists",
       {pk::InMemoryAsOfJoin{{"t"}, {"u", "v"}, std::nullopt, std::nullopt, "Forward", std::nullopt, std::nullopt,
                            std::nullopt, "JoinSpecific", false, true}},
       R"({"allow_eq":false,"check_sortedness":true,"coalesce":"JoinSpecific","left_by":null,"left_on":["t"],)"
       R"("right_by":null,"right_on":["u","v"],"slice":null,"strategy":"Forward","suffix":null,"tolerance":null,)"
       R"("type":"InMemoryAsOfJoin"})"},
      {"group by lists of lists", {pk::GroupBy{2, {{"a"}, {"b", "c"}}, {{}, {}}, {{"sum(v)"}, {}}}},
       R"j({"aggs_per_input":[["sum(v)"],[]],"fused_agg_inputs_per_input":[[],[]],"key_per_input":[["a"],["b","c"]],)j"
       R"("num_inputs":2,"type":"GroupBy"})"},
      {"unsigned slice", {pk::SortedGroupBy{"k", {"max(v)"}, UnsignedSlice{18446744073709551615u, 1}}},
       R"j({"aggs":["max(v)"],"key":"k","slice":[18446744073709551615,1],"type":"SortedGroupBy"})j"},
      {"bool lists", {pk::TopK{{"a", "b"}, {true, false}, {false}, std::nullopt}},
       R"({"by_exprs":["a","b"],"dyn_pred":null,"nulls_last":[false],"reverse":[true,false],"type":"TopK"})"},
      {"python scan predicate is text",
       {pk::PythonScan{"Pyarrow", std::nullopt, StringList{"a"}, "a > 1", {"a"}, true, false, std::nullopt, "x"}},
       R"({"explain_detail":"x","explain_name":null,"is_pure":true,"n_rows":null,"predicate":"a > 1",)"
       R"("projection":["a"],"scan_source_type":"Pyarrow","schema_names":["a"],"type":"PythonScan",)"
       R"("validate_schema":false})"},
      {"multi scan file skip",
       {pk::MultiScan{"parquet", 2, std::nullopt, {"a"}, std::nullopt, std::nullopt, std::nullopt,
                     PredicateFileSkip{true, 7}, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       R"({"deletion_files_type":null,"first_source":null,"has_table_statistics":false,"hive_columns":null,)"
       R"("include_file_paths":null,"num_sources":2,"predicate":null,)"
       R"("predicate_file_skip_applied":{"no_residual_predicate":true,"original_len":7},)"
       R"("projected_file_columns":["a"],"row_index_name":null,"row_index_offset":null,"scan_type":"parquet",)"
       R"("shuffle_id":null,"type":"MultiScan"})"},
      {"optional bools", {pk::IsSorted{true, std::nullopt, "s"}},
       R"({"descending":true,"nulls_last":null,"output_name":"s","type":"IsSorted"})"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and c.what tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(dump(c.props), c.want) << c.what;
}

TEST(PlanEdges, JsonList) {
  // The edges key starts out holding a string, so the first call has to replace a value that is
  // not even an array.
  json plan = {{"edges", "old"}, {"nodes", json::array()}};
  // An empty list still writes the key, as [], and nodes is left alone.
  Edge::serialize_list(plan, {});
  EXPECT_EQ(plan.dump(), R"({"edges":[],"nodes":[]})");
  // A second call replaces the earlier edges instead of appending. The pair {5, 7} reads as source
  // 5, target 7. The source 18446744073709551615 is 2^64 - 1, which neither a signed 64-bit
  // integer nor a double can hold exactly, so ids have to stay unsigned all the way to the text.
  Edge::serialize_list(plan, {{5, 7}, {18446744073709551615u, 0}});
  EXPECT_EQ(plan.dump(), R"({"edges":[{"source":5,"target":7},{"source":18446744073709551615,"target":0}],"nodes":[]})");
}

}  // namespace
}  // namespace oc_observatory_models
