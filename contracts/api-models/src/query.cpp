/*
 * Reads queries from JSON, with their state timing and either share data or a result, and converts
 * the query enums to and from text. The two combined models share read_query_parts, which fills
 * their query and state_timing members from two field tables, while each adds a small table for
 * its own fields. read_merged brings these together, so the keys of all the parts lie side by side
 * in one object.
 */
#include "api_models/query.hpp"

#include "contract_utils/try.hpp"
#include "json_reader/enum.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "process_life/at_load.hpp"

namespace api_models {

using namespace json_reader;

namespace {

// The table serves both read_query_status_code and as_str, and as_str finds the name by the
// enumerator's integer value, so this list and the enum must change together.
const EnumSpec& status_names() {
  const EnumSpec& spec = OZ_AT_LOAD(
      EnumSpec("QueryStatusCodeModel", {"Queued", "Scheduled", "InProgress", "Success", "Failed", "Canceled"}));
  return spec;
}
const EnumSpec& type_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("QueryTypeModel", {"Single", "Distributed"}));
  return spec;
}
const EnumSpec& engine_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("QueryEngineModel", {"InMemory", "Streaming"}));
  return spec;
}
const EnumSpec& execute_until_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("QueryExecuteUntilModel", {"OptimizeIr", "Plan", "Execute"}));
  return spec;
}

// Wraps the generic enum reader so that it fits as a field reader in query_spec.
Result<QueryEngineModel> read_engine(Reader& r) { return read_enum<QueryEngineModel>(r, engine_names()); }
Result<QueryExecuteUntilModel> read_execute_until(Reader& r) { return read_enum<QueryExecuteUntilModel>(r, execute_until_names()); }

// A function rather than a local table, because read_query_parts needs it for both combined
// models. Fields that a query may not have yet, such as started_at and ended_at, are optional.
const RecordSpec<QueryModel>& query_spec() {
  using Q = QueryModel;
  const RecordSpec<Q>& spec = OZ_AT_LOAD(
      RecordSpec<Q>{"struct QueryModel",
                    {required("id", &Q::id, read_uuid),
                     required("workspace_id", &Q::workspace_id, read_uuid),
                     optional("cluster_id", &Q::cluster_id, read_uuid),
                     optional("user_id", &Q::user_id, read_uuid),
                     required("request_time", &Q::request_time, read_datetime),
                     optional("output_location", &Q::output_location, read_string),
                     optional("query_type", &Q::query_type, read_query_type),
                     optional("engine", &Q::engine, read_engine),
                     optional("execute_until", &Q::execute_until, read_execute_until),
                     required("status_code", &Q::status_code, read_query_status_code),
                     required("status_updated_at", &Q::status_updated_at, read_datetime),
                     optional("started_at", &Q::started_at, read_datetime),
                     optional("ended_at", &Q::ended_at, read_datetime),
                     required("created_at", &Q::created_at, read_datetime),
                     required("updated_at", &Q::updated_at, read_datetime),
                     optional("deleted_at", &Q::deleted_at, read_datetime)},
                    false});
  return spec;
}

const RecordSpec<QueryStateTimingModel>& state_timing_spec() {
  using S = QueryStateTimingModel;
  // final_known_state may be absent and then stays empty, whereas last_known_state always has a
  // value: without the key it becomes Canceled, with a default DateTime as its time. A caller
  // can't tell that default from a Canceled that was sent.
  const RecordSpec<S>& spec = OZ_AT_LOAD(RecordSpec<S>{
      "struct QueryStateTimingModel",
      {optional("final_known_state", &S::final_known_state, read_query_status_code),
       optional("final_status_time", &S::final_status_time, read_datetime),
       defaulted("last_known_state", &S::last_known_state, read_query_status_code, QueryStatusCodeModel::Canceled),
       defaulted("last_known_status_time", &S::last_known_status_time, read_datetime, DateTime{}),
       optional("last_progress_time", &S::last_progress_time, read_datetime),
       required("latest_status", &S::latest_status, read_query_status_code),
       required("latest_status_time", &S::latest_status_time, read_datetime)},
      false});
  return spec;
}

// The query part first, then the state timing from what is left.
template <class T>
Status read_query_parts(PartReader& parts, T& rec) {
  // Both parts are read into locals before rec is touched, so a failure in the timing does not
  // leave rec with only its query filled.
  auto query = OZ_TRY(parts.read(query_spec()));
  auto timing = OZ_TRY(parts.read(state_timing_spec()));
  rec.query = std::move(query);
  rec.state_timing = std::move(timing);
  return {};
}

}  // namespace

std::string_view as_str(QueryStatusCodeModel v) { return status_names().name_of(static_cast<int>(v)); }
std::string_view as_str(QueryTypeModel v) { return type_names().name_of(static_cast<int>(v)); }
std::string_view as_str(QueryEngineModel v) { return engine_names().name_of(static_cast<int>(v)); }
std::string_view as_str(QueryExecuteUntilModel v) { return execute_until_names().name_of(static_cast<int>(v)); }

// Used for four fields across the two shared tables: the status code of the query and the final,
// last known and latest states of the timing.
Result<QueryStatusCodeModel> read_query_status_code(Reader& r) { return read_enum<QueryStatusCodeModel>(r, status_names()); }
Result<QueryTypeModel> read_query_type(Reader& r) { return read_enum<QueryTypeModel>(r, type_names()); }

Result<QueryWithStateTimingModel> read_query_with_state_timing(Reader& r) {
  using Q = QueryWithStateTimingModel;
  // Lists only what this model adds; the query and timing fields come in through read_query_parts.
  // A key needed by those parts belongs in their tables, where both combined models pick it up.
  const RecordSpec<Q>& own = OZ_AT_LOAD(
      RecordSpec<Q>{"struct QueryWithStateTimingModel",
                    {required("active_share_count", &Q::active_share_count, read_i64),
                     optional("label_ids", &Q::label_ids, list_of<read_uuid>)},
                    false});
  // The callback is instantiated for this model, which works for any type with query and
  // state_timing members.
  return read_merged(r, own, read_query_parts<Q>);
}

Result<Paginated<QueryWithStateTimingModel>> read_query_page(Reader& r) {
  // Each element is a merged record, so a fault in its query or timing part fails the page.
  return read_paginated<QueryWithStateTimingModel>(r, read_query_with_state_timing);
}

Result<QueryWithStateTimingAndResultModel> read_query_with_state_timing_and_result(Reader& r) {
  using Q = QueryWithStateTimingAndResultModel;
  // The result is optional, so a query without one still decodes. Unlike the model above, this one
  // asks for no active_share_count.
  const RecordSpec<Q>& own = OZ_AT_LOAD(
      RecordSpec<Q>{"struct QueryWithStateTimingAndResultModel",
                    {optional("result", &Q::result, read_result)},
                    false});
  return read_merged(r, own, read_query_parts<Q>);
}

}  // namespace api_models
