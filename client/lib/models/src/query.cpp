// The classes of queries run through the service.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {

using api_models::QueryModel;
using api_models::QueryStateTimingModel;
using api_models::QueryWithStateTimingAndResultModel;
using api_models::ResultModel;

// Binds four C++ records of the service's query API to Python classes, one table per class. Each
// OZ_MODEL_CLASS entry pairs a record type with its Python name and a list of properties, and each
// property reads one member through a field getter built on a member pointer. A renamed C++ member
// therefore stops the build, while the Python name beside it is a separate string that must be
// kept in step by hand. None of the tables passes a constructor list, as ComputeContextSpecs does
// in specs.cpp. The last class gathers a query, its state timing and its result under three
// properties.
OZ_MODEL_CLASS(QueryModel, "QueryModel", nullptr,
               {py::property<&field<&QueryModel::id>>("id", "Query ID"),
                py::property<&field<&QueryModel::workspace_id>>(
                    "workspace_id", "The workspace the query is being run in"),
                py::property<&field<&QueryModel::cluster_id>>("cluster_id", "The cluster its run on, if non-local"),
                py::property<&field<&QueryModel::user_id>>("user_id", "The user account that started the query"),
                py::property<&field<&QueryModel::request_time>>("request_time", "The time the query was requested"),
                py::property<&field<&QueryModel::output_location>>(
                    "output_location", "The output location for the query"),
                py::property<&field<&QueryModel::query_type>>("query_type", "The query type (single or distributed)"),
                py::property<&field<&QueryModel::engine>>("engine", "The engine used for the query"),
                py::property<&field<&QueryModel::execute_until>>(
                    "execute_until",
                    "How far the query was asked to run. Anything other than\n`Execute` means the query was planned "
                    "but never executed."),
                py::property<&field<&QueryModel::status_code>>("status_code", "The status of the query"),
                py::property<&field<&QueryModel::status_updated_at>>(
                    "status_updated_at", "The time the status code was updated"),
                py::property<&field<&QueryModel::started_at>>("started_at", "The time the query was started at"),
                py::property<&field<&QueryModel::ended_at>>("ended_at", "The time the query reached a done state"),
                py::property<&field<&QueryModel::created_at>>("created_at", "The time the query was created"),
                py::property<&field<&QueryModel::updated_at>>("updated_at", "The time the query was last updated"),
                py::property<&field<&QueryModel::deleted_at>>("deleted_at", "The time the query was deleted")})

OZ_MODEL_CLASS(QueryStateTimingModel, "QueryStateTimingModel", nullptr,
               {py::property<&field<&QueryStateTimingModel::final_known_state>>(
                    "final_known_state", "Last known state for this query"),
                py::property<&field<&QueryStateTimingModel::final_status_time>>(
                    "final_status_time", "Time for the final state for this query"),
                py::property<&field<&QueryStateTimingModel::last_known_state>>(
                    "last_known_state", "The last known state that this query has"),
                py::property<&field<&QueryStateTimingModel::last_known_status_time>>(
                    "last_known_status_time", "Last known status time for this query, belongs to last_known_state"),
                py::property<&field<&QueryStateTimingModel::last_progress_time>>(
                    "last_progress_time", "Time for the last InProgress time"),
                py::property<&field<&QueryStateTimingModel::latest_status>>(
                    "latest_status", "Latest state for this query"),
                py::property<&field<&QueryStateTimingModel::latest_status_time>>(
                    "latest_status_time", "Latest state transition time for this query")})

OZ_MODEL_CLASS(ResultModel, "ResultModel", nullptr,
               {py::property<&field<&ResultModel::total_stages>>("total_stages", "Number of stages for this query"),
                py::property<&field<&ResultModel::finished_stages>>("finished_stages", "Number of finished stages"),
                py::property<&field<&ResultModel::failed_stages>>("failed_stages", "Number of failed stages"),
                py::property<&field<&ResultModel::n_rows_result>>("n_rows_result", "Number of result rows"),
                py::property<&field<&ResultModel::file_type_sink>>("file_type_sink", "File type"),
                py::property<&field<&ResultModel::errors>>("errors", "Errors for query")})

OZ_MODEL_CLASS(QueryWithStateTimingAndResultModel, "QueryWithStateTimingAndResultModel", nullptr,
               {py::property<&field<&QueryWithStateTimingAndResultModel::query>>("query"),
                py::property<&field<&QueryWithStateTimingAndResultModel::state_timing>>("state_timing"),
                py::property<&field<&QueryWithStateTimingAndResultModel::result>>("result")})

}  // namespace ostrel_zurud::models
