/*
 * Describes a single query in depth: who ran it, its state, the timing of its planning, the
 * progress of its stages and its input and output figures. read_query_detail fills a
 * QueryDetailModel, which nests the user and timing records. Status and query type come from the
 * shared query models, while the engine enum is its own. Many figures are optional, so a reader
 * must tell a missing value from zero.
 */
#pragma once
// The detailed record of one query as a cluster's observatory service reports
// it. Its one-field user record is not the control plane's `UserModel`.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api_models/query.hpp"
#include "contract_utils/uuid.hpp"
#include "json_reader/datetime.hpp"
#include "json_reader/reader.hpp"

namespace api_models::observatory {

enum class QueryDetailEngineModel : std::uint8_t { Auto, Streaming, InMemory, Gpu };
std::string_view as_str(QueryDetailEngineModel v);

struct UserModel {
  std::string name;
  friend bool operator==(const UserModel&, const UserModel&) = default;
};

// Each time is optional on its own, so check both ends before computing a duration; a start may be
// present without its end.
struct QueryPlanTimingModel {
  std::optional<json_reader::DateTime> plan_start_time;
  std::optional<json_reader::DateTime> parse_start_time;
  std::optional<json_reader::DateTime> optimize_start_time;
  std::optional<json_reader::DateTime> distribute_start_time;
  std::optional<json_reader::DateTime> distribute_end_time;
  std::optional<json_reader::DateTime> plan_end_time;
  friend bool operator==(const QueryPlanTimingModel&, const QueryPlanTimingModel&) = default;
};

struct QueryDetailModel {
  contract_utils::Uuid id;
  UserModel user;
  QueryStatusCodeModel status = QueryStatusCodeModel::Queued;
  json_reader::DateTime request_time;
  std::optional<json_reader::DateTime> start_time;
  std::optional<json_reader::DateTime> end_time;
  QueryPlanTimingModel query_plan_timing;
  std::optional<std::uint32_t> total_num_stages;
  // Test for presence, not truth of the number: a value of 0 names a stage, while an empty
  // optional names none.
  std::optional<std::uint32_t> failed_stage;
  // A set keeps the stage numbers sorted and unique: 3, 1, 3 ends up as 1, 3. The order of arrival
  // is lost.
  std::set<std::uint32_t> in_progress_stages;
  std::set<std::uint32_t> finished_stages;
  std::optional<std::int64_t> total_bytes_shuffled;
  // Not optional, unlike the figures around it, so a default-built record reads as 0.
  std::int64_t total_node_time_ns = 0;
  std::optional<double> percentage_time_shuffling;
  std::optional<std::uint64_t> total_num_files;
  std::optional<std::uint64_t> original_num_files;
  std::optional<std::int64_t> total_rows_read;
  std::optional<std::int64_t> total_bytes_read;
  // An absent list and an empty one compare as different; check for presence before looping.
  std::optional<std::vector<std::string>> errors;
  QueryDetailEngineModel engine = QueryDetailEngineModel::Auto;
  QueryTypeModel query_type = QueryTypeModel::Single;
  std::optional<std::string> output_location;
  std::optional<std::int64_t> output_files;
  std::optional<std::int64_t> output_rows;
  friend bool operator==(const QueryDetailModel&, const QueryDetailModel&) = default;
};

json_reader::Result<QueryDetailModel> read_query_detail(json_reader::Reader& r);

}  // namespace api_models::observatory
