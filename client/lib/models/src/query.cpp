// The classes of queries run through the service.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {

using api_models::QueryModel;
using api_models::QueryStateTimingModel;
using api_models::QueryWithStateTimingAndResultModel;
using api_models::ResultModel;

OZ_MODEL_CLASS(QueryModel, "QueryModel", nullptr,
               {{"id", "Query ID", &field<&QueryModel::id>},
                {"workspace_id", "The workspace the query is being run in", &field<&QueryModel::workspace_id>},
                {"cluster_id", "The cluster its run on, if non-local", &field<&QueryModel::cluster_id>},
                {"user_id", "The user account that started the query", &field<&QueryModel::user_id>},
                {"request_time", "The time the query was requested", &field<&QueryModel::request_time>},
                {"output_location", "The output location for the query", &field<&QueryModel::output_location>},
                {"query_type", "The query type (single or distributed)", &field<&QueryModel::query_type>},
                {"engine", "The engine used for the query", &field<&QueryModel::engine>},
                {"execute_until",
                 "How far the query was asked to run. Anything other than\n`Execute` means the query was planned but "
                 "never executed.",
                 &field<&QueryModel::execute_until>},
                {"status_code", "The status of the query", &field<&QueryModel::status_code>},
                {"status_updated_at", "The time the status code was updated", &field<&QueryModel::status_updated_at>},
                {"started_at", "The time the query was started at", &field<&QueryModel::started_at>},
                {"ended_at", "The time the query reached a done state", &field<&QueryModel::ended_at>},
                {"created_at", "The time the query was created", &field<&QueryModel::created_at>},
                {"updated_at", "The time the query was last updated", &field<&QueryModel::updated_at>},
                {"deleted_at", "The time the query was deleted", &field<&QueryModel::deleted_at>}})

OZ_MODEL_CLASS(QueryStateTimingModel, "QueryStateTimingModel", nullptr,
               {{"final_known_state", "Last known state for this query", &field<&QueryStateTimingModel::final_known_state>},
                {"final_status_time", "Time for the final state for this query",
                 &field<&QueryStateTimingModel::final_status_time>},
                {"last_known_state", "The last known state that this query has",
                 &field<&QueryStateTimingModel::last_known_state>},
                {"last_known_status_time", "Last known status time for this query, belongs to last_known_state",
                 &field<&QueryStateTimingModel::last_known_status_time>},
                {"last_progress_time", "Time for the last InProgress time",
                 &field<&QueryStateTimingModel::last_progress_time>},
                {"latest_status", "Latest state for this query", &field<&QueryStateTimingModel::latest_status>},
                {"latest_status_time", "Latest state transition time for this query",
                 &field<&QueryStateTimingModel::latest_status_time>}})

OZ_MODEL_CLASS(ResultModel, "ResultModel", nullptr,
               {{"total_stages", "Number of stages for this query", &field<&ResultModel::total_stages>},
                {"finished_stages", "Number of finished stages", &field<&ResultModel::finished_stages>},
                {"failed_stages", "Number of failed stages", &field<&ResultModel::failed_stages>},
                {"n_rows_result", "Number of result rows", &field<&ResultModel::n_rows_result>},
                {"file_type_sink", "File type", &field<&ResultModel::file_type_sink>},
                {"errors", "Errors for query", &field<&ResultModel::errors>}})

OZ_MODEL_CLASS(QueryWithStateTimingAndResultModel, "QueryWithStateTimingAndResultModel", nullptr,
               {{"query", nullptr, &field<&QueryWithStateTimingAndResultModel::query>},
                {"state_timing", nullptr, &field<&QueryWithStateTimingAndResultModel::state_timing>},
                {"result", nullptr, &field<&QueryWithStateTimingAndResultModel::result>}})

}  // namespace ostrel_zurud::models
