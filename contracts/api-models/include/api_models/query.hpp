/*
 * Declares plain value types for query records and the readers that fill them from a
 * `json_reader::Reader`. The merged records hold their two parts as members, not as bases, so C++
 * code goes through `query` or `state_timing` although the JSON object is flat. An optional member
 * keeps "no value" apart from a default value. The records compare member by member through their
 * defaulted `operator==`, nested parts included.
 */
#pragma once
// Query records. `QueryModel` and `QueryStateTimingModel` are never read
// alone: they are the two parts of the merged records of the query list and of
// one query with its result, whose JSON objects hold the keys of both side by
// side with the record's own keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_models/pagination.hpp"
#include "api_models/result.hpp"
#include "contract_utils/uuid.hpp"
#include "json_reader/datetime.hpp"
#include "json_reader/reader.hpp"

namespace api_models {

// Numbered from 0 in this order, so Queued is 0 and Canceled is 5. Moving an enumerator changes
// its number, which matters to code that casts the enum to look up its name.
enum class QueryStatusCodeModel : std::uint8_t { Queued, Scheduled, InProgress, Success, Failed, Canceled };
enum class QueryTypeModel : std::uint8_t { Single, Distributed };
enum class QueryEngineModel : std::uint8_t { InMemory, Streaming };
enum class QueryExecuteUntilModel : std::uint8_t { OptimizeIr, Plan, Execute };

std::string_view as_str(QueryStatusCodeModel v);
std::string_view as_str(QueryTypeModel v);
std::string_view as_str(QueryEngineModel v);
std::string_view as_str(QueryExecuteUntilModel v);

// Readers are declared here for the status and the type alone; for the engine and the
// execute-until stage this header offers only `as_str`.
json_reader::Result<QueryStatusCodeModel> read_query_status_code(json_reader::Reader& r);
json_reader::Result<QueryTypeModel> read_query_type(json_reader::Reader& r);

struct QueryModel {
  contract_utils::Uuid id;
  contract_utils::Uuid workspace_id;
  std::optional<contract_utils::Uuid> cluster_id;
  std::optional<contract_utils::Uuid> user_id;
  json_reader::DateTime request_time;
  std::optional<std::string> output_location;
  std::optional<QueryTypeModel> query_type;
  std::optional<QueryEngineModel> engine;
  std::optional<QueryExecuteUntilModel> execute_until;
  QueryStatusCodeModel status_code = QueryStatusCodeModel::Queued;
  json_reader::DateTime status_updated_at;
  std::optional<json_reader::DateTime> started_at;
  std::optional<json_reader::DateTime> ended_at;
  json_reader::DateTime created_at;
  json_reader::DateTime updated_at;
  std::optional<json_reader::DateTime> deleted_at;
  friend bool operator==(const QueryModel&, const QueryModel&) = default;
};

// Holds three pairs of a state and its time. The members of the final pair are separate optionals,
// so the type itself does not ensure that both are set or both empty; check each before use.
struct QueryStateTimingModel {
  std::optional<QueryStatusCodeModel> final_known_state;
  std::optional<json_reader::DateTime> final_status_time;
  QueryStatusCodeModel last_known_state = QueryStatusCodeModel::Canceled;  // when absent
  json_reader::DateTime last_known_status_time;                            // when absent: the Unix epoch
  std::optional<json_reader::DateTime> last_progress_time;
  // Starts as Queued while `last_known_state` starts as Canceled, so a default-constructed record
  // holds two different states.
  QueryStatusCodeModel latest_status = QueryStatusCodeModel::Queued;
  json_reader::DateTime latest_status_time;
  friend bool operator==(const QueryStateTimingModel&, const QueryStateTimingModel&) = default;
};

struct QueryWithStateTimingModel {
  QueryModel query;
  QueryStateTimingModel state_timing;
  std::int64_t active_share_count = 0;
  // No value and an empty vector are different states and compare unequal.
  std::optional<std::vector<contract_utils::Uuid>> label_ids;
  friend bool operator==(const QueryWithStateTimingModel&, const QueryWithStateTimingModel&) = default;
};

struct QueryWithStateTimingAndResultModel {
  QueryModel query;
  QueryStateTimingModel state_timing;
  std::optional<ResultModel> result;
  friend bool operator==(const QueryWithStateTimingAndResultModel&, const QueryWithStateTimingAndResultModel&) = default;
};

// Objects only: merged records have no positional form.
json_reader::Result<QueryWithStateTimingModel> read_query_with_state_timing(json_reader::Reader& r);
// Reads a page whose elements are the merged list records, so the elements too must be JSON
// objects and not arrays.
json_reader::Result<Paginated<QueryWithStateTimingModel>> read_query_page(json_reader::Reader& r);
json_reader::Result<QueryWithStateTimingAndResultModel> read_query_with_state_timing_and_result(json_reader::Reader& r);

}  // namespace api_models
