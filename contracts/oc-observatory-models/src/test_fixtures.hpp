/*
 * Builds node input for tests in steps: kind_properties picks the properties by kind index, node
 * wraps them in a node object, and mp turns any such JSON into bytes. The ordered JSON type
 * matters because the node reader takes a different path depending on whether "type_id" comes
 * before "properties".
 */
#pragma once
// Fixtures shared by the tests: one properties value of every node kind, and
// helpers that pack ordered JSON values (keys in the written order) as
// MessagePack.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace oc_observatory_models::testing {

using oj = nlohmann::ordered_json;

// The library returns a vector of bytes; copying it into a string gives an owned buffer that can
// be passed on as a string_view.
inline std::string mp(const oj& j) {
  auto v = oj::to_msgpack(j);
  return std::string(v.begin(), v.end());
}

// Properties of kind `kind` with every field given (null for the unit kinds).
inline oj kind_properties(std::size_t kind) {
  // Built with oj::array to make it plainly a list: a negative offset and a length, shared by
  // several kinds below.
  const oj slice = oj::array({-2, 10});
  switch (kind) {
    // In nlohmann's braces, a list made up only of pairs led by a string becomes an object, and
    // any other list an array. So this is an object with one key, while {"a", "b"} further down is
    // an array of two texts.
    case 0: return {{"id", "cache-7"}};
    case 1: return {{"n_rows", 100}, {"schema_names", {"a", "b", "c", "d", "e"}}};
    case 2: return {{"subset", {"a", "b"}}, {"maintain_order", true}, {"keep_strategy", "First"}, {"slice", slice}};
    case 3: return {{"num_contexts", 2}, {"schema_names", {"x"}}};
    case 4: return {{"predicate", "col(\"a\") > 1"}};
    case 5: return {{"null_on_oob", false}};
    case 6: return {{"keys", {"k"}}, {"aggs", {"sum(v)", "count()"}}, {"maintain_order", false}, {"slice", nullptr}};
    case 7: return {{"num_inputs", 2}, {"schema_names", {"a", "b"}}, {"strict", true}};
    case 8: return {{"exprs", {"a + 1", "b"}}, {"should_broadcast", true}};
    // No partition strategy here, unlike case 30, which has the other three keys too.
    case 9: return nullptr;
    // Null marks a kind without properties; node then leaves the key out.
    case 10:
      return {{"how", "Inner"}, {"left_on", {"a"}}, {"right_on", {"b"}}, {"fused_predicate", "x < y"},
              {"nulls_equal", false}, {"coalesce", "JoinSpecific"}, {"maintain_order", "None"},
              {"validation", "ManyToMany"}, {"suffix", "_right"}, {"slice", slice}};
    case 11: return {{"maintain_order", "None"}, {"slice", nullptr}, {"predicate", {"a < b"}}, {"suffix", nullptr}};
    case 12: return {{"function", "RENAME"}};
    case 13:
      return {{"scan_type", "parquet"}, {"num_sources", 3}, {"first_source", "s3://b/k\"1.parquet"},
              {"file_columns", {"a", "b", "c", "d", "e"}}, {"projection", {"a", "b"}}, {"row_index_name", "idx"},
              {"row_index_offset", 5}, {"pre_slice", oj::array({0, 100})}, {"predicate", "a > 1"},
              {"predicate_file_skip_applied", {{"no_residual_predicate", true}, {"original_len", 4}}},
              {"has_table_statistics", true}, {"include_file_paths", nullptr}, {"column_mapping_type", nullptr},
              {"hive_columns", {"year"}}};
    case 14: return {{"exprs", {"a", "b"}}};
    // The second name holds a quote, so text made from it needs escaping in a quoted form.
    case 15: return {{"columns", {"a", "b\"q"}}};
    case 16: return {{"sink_type", "file"}, {"file_format", "parquet"}, {"location", "/tmp/x"}};
    case 17: return {{"num_inputs", 2}};
    case 18: return {{"offset", -3}, {"len", 2}};
    case 19:
      // Two entries with opposite flags, so swapping descending and nulls_last would show. The
      // slice has a third element, a text, where the slices of other kinds are pairs or null.
      return {{"sort_columns", {{{"expr", "a"}, {"descending", true}, {"nulls_last", false}},
                                {{"expr", "b"}, {"descending", false}, {"nulls_last", true}}}},
              {"slice", oj::array({0, 10, "x"})}, {"maintain_order", true}, {"limit", 10}};
    case 20: return {{"num_inputs", 2}, {"maintain_order", false}, {"slice", slice}};
    case 21:
      // left_on is a bare text while right_on is a list, and tolerance becomes an array of two
      // texts, not an object.
      return {{"left_on", "t"}, {"right_on", {"t2"}}, {"left_by", {"g"}}, {"right_by", nullptr}, {"strategy", "Backward"},
              {"tolerance", {"5", "i64"}}, {"suffix", nullptr}, {"slice", nullptr}, {"coalesce", "Coalesce"},
              {"allow_eq", true}, {"check_sortedness", false}};
    case 22:
      // The operators line up with the key lists by position, two of each.
      return {{"left_on", {"a", "b"}}, {"right_on", {"c", "d"}}, {"inequality_operators", {"Lt", "GtEq"}},
              {"suffix", nullptr}, {"slice", nullptr}};
    case 23:
      return {{"index_column", "t"}, {"apply", nullptr}, {"every", "1h"}, {"period", "2h"}, {"offset", "0h"},
              {"label", "Left"}, {"include_boundaries", false}, {"closed_window", "Left"}, {"group_by", {"g"}},
              {"start_by", "WindowBound"}};
    case 24:
      return {{"keys", {"g"}}, {"aggs", {"mean(v)"}}, {"index_column", "t"}, {"period", "3d"}, {"offset", "-3d"},
              {"closed_window", "Right"}, {"slice", nullptr}};
    case 25: return {{"keys", {"k"}}, {"maintain_order", true}};
    case 26:
      return {{"scan_source_type", "Pyarrow"}, {"n_rows", nullptr}, {"projection", {"a"}}, {"predicate", nullptr},
              {"schema_names", {"a", "b", "c"}}, {"is_pure", true}, {"validate_schema", false},
              {"explain_name", nullptr}, {"explain_detail", nullptr}};
    case 27: return {{"n_scans", 4}, {"maintain_order", false}};
    case 28:
      // Hash partitioning carries a "by" key; the RoundRobin value in the next case has the type
      // alone.
      return {{"shuffle_number", 7}, {"partitioning", {{"partition_type", "Hash"}, {"by", "k"}}}, {"is_local", false},
              {"schema_names", {"k", "v"}}};
    case 29:
      return {{"shuffle_number", 7}, {"partitioning", {{"partition_type", "RoundRobin"}}},
              {"collect_samples_col", nullptr}, {"add_order_tag", true}};
    case 30: return {{"sink_type", "file"}, {"file_format", "csv"}, {"location", "/out"}, {"partition_strategy", nullptr}};
    case 31: return {{"maintain_order", true}, {"chunk_size", 1000}};
    case 32: return {{"maintain_order", false}};
    // num_inputs is present but null, which differs from leaving the key out.
    case 33: return {{"num_inputs", nullptr}, {"operation", "pivot"}};
    case 34: return nullptr;
    case 35:
      // order_by is one object here, not a list of them, because its braces hold only pairs led by
      // a string.
      return {{"partition_by", {"g"}}, {"order_by", {{"expr", "t"}, {"descending", true}, {"nulls_last", true}}},
              {"exprs", {"rank()"}}, {"maintain_order", false}, {"ordered_eval", true}};
  }
  // An index past the last case also gives null, so it looks like a kind without properties
  // instead of failing.
  return nullptr;
}

// Puts "id", "type_id" and "properties" in the order the one-pass node reader can take. Null props
// leave the key out altogether; title and subtitle are absent, so a test that wants them adds them
// to the result.
inline oj node(std::uint64_t id, std::string_view type_id, const oj& props) {
  oj n = {{"id", id}, {"type_id", type_id}};
  if (!props.is_null()) n["properties"] = props;
  return n;
}

}  // namespace oc_observatory_models::testing
