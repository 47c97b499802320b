/*
 * Decodes the JSON detail body of one query into a QueryDetailModel and names its engine values.
 * read_query_detail hands the reader a table that pairs each key with a member and a value reader,
 * and the nested user, plan timing, stage lists and engine go through the local helpers above it.
 * A record may arrive as an object or as an array, so the order of a table's entries is part of
 * the format. The engine name table serves both directions: read_engine turns text into a value
 * and as_str turns a value into text.
 */
#include "api_models/observatory/query_detail.hpp"

#include "contract_utils/try.hpp"
#include "json_reader/enum.hpp"
#include "json_reader/record.hpp"
#include "json_reader/values.hpp"
#include "process_life/at_load.hpp"

namespace api_models::observatory {

using namespace json_reader;

namespace {

// The order of the names matters: as_str looks a name up by the enumerator's integer value, so a
// name added or moved here must agree with the enum's numbering.
const EnumSpec& engine_names() {
  const EnumSpec& spec = OZ_AT_LOAD(EnumSpec("QueryDetailEngineModel", {"Auto", "Streaming", "InMemory", "Gpu"}));
  return spec;
}

Result<QueryDetailEngineModel> read_engine(Reader& r) { return read_enum<QueryDetailEngineModel>(r, engine_names()); }

// Repeated stage numbers collapse without error.
Result<std::set<std::uint32_t>> read_stage_set(Reader& r) {
  // The whole list is read before the set is built, so one bad element such as -1 fails the read
  // and no partial set comes out. [3,1,3] gives {1,3}, in ascending order.
  auto list = OZ_TRY(read_list(r, read_u32));
  return std::set<std::uint32_t>(list.begin(), list.end());
}

Result<UserModel> read_user(Reader& r) {
  const RecordSpec<UserModel>& spec = OZ_AT_LOAD(
      RecordSpec<UserModel>{"struct UserModel", {required("name", &UserModel::name, read_string)}});
  return read_record(r, spec);
}

Result<QueryPlanTimingModel> read_plan_timing(Reader& r) {
  using P = QueryPlanTimingModel;
  // With all six times optional, {} is accepted and leaves them empty. The array form still needs
  // its six places, with null for an absent time, so [] is refused for its length.
  const RecordSpec<P>& spec = OZ_AT_LOAD(
      RecordSpec<P>{"struct QueryPlanTimingModel",
                    {optional("plan_start_time", &P::plan_start_time, read_datetime),
                     optional("parse_start_time", &P::parse_start_time, read_datetime),
                     optional("optimize_start_time", &P::optimize_start_time, read_datetime),
                     optional("distribute_start_time", &P::distribute_start_time, read_datetime),
                     optional("distribute_end_time", &P::distribute_end_time, read_datetime),
                     optional("plan_end_time", &P::plan_end_time, read_datetime)}});
  return read_record(r, spec);
}

}  // namespace

std::string_view as_str(QueryDetailEngineModel v) { return engine_names().name_of(static_cast<int>(v)); }

Result<QueryDetailModel> read_query_detail(Reader& r) {
  using Q = QueryDetailModel;
  // Entry order is the array form's element order, so inserting or moving an entry changes what
  // positional input means; an array must have 24 elements. It also settles which absence is
  // reported: with both user and engine gone, the error names user. Optional entries accept null
  // or a missing key.
  const RecordSpec<Q>& spec = OZ_AT_LOAD(
      RecordSpec<Q>{"struct QueryDetailModel",
                    {required("id", &Q::id, read_uuid),
                     required("user", &Q::user, read_user),
                     required("status", &Q::status, read_query_status_code),
                     required("request_time", &Q::request_time, read_datetime),
                     optional("start_time", &Q::start_time, read_datetime),
                     optional("end_time", &Q::end_time, read_datetime),
                     required("query_plan_timing", &Q::query_plan_timing, read_plan_timing),
                     optional("total_num_stages", &Q::total_num_stages, read_u32),
                     optional("failed_stage", &Q::failed_stage, read_u32),
                     required("in_progress_stages", &Q::in_progress_stages, read_stage_set),
                     required("finished_stages", &Q::finished_stages, read_stage_set),
                     optional("total_bytes_shuffled", &Q::total_bytes_shuffled, read_i64),
                     required("total_node_time_ns", &Q::total_node_time_ns, read_i64),
                     optional("percentage_time_shuffling", &Q::percentage_time_shuffling, read_f64),
                     optional("total_num_files", &Q::total_num_files, read_u64),
                     optional("original_num_files", &Q::original_num_files, read_u64),
                     optional("total_rows_read", &Q::total_rows_read, read_i64),
                     optional("total_bytes_read", &Q::total_bytes_read, read_i64),
                     optional("errors", &Q::errors, list_of<read_string>),
                     required("engine", &Q::engine, read_engine),
                     required("query_type", &Q::query_type, read_query_type),
                     optional("output_location", &Q::output_location, read_string),
                     optional("output_files", &Q::output_files, read_i64),
                     optional("output_rows", &Q::output_rows, read_i64)}});
  return read_record(r, spec);
}

}  // namespace api_models::observatory
