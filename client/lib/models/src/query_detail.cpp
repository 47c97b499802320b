// QueryDetailPy and QueryPlanTimingPy: a query's details from the observatory.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {

OZ_MODEL_CLASS(QueryDetail, "QueryDetailPy", nullptr,
               {py::property<&field<&QueryDetail::id>>("id"),
                py::property<&field<&QueryDetail::user_name>>("user_name"),
                py::property<&field<&QueryDetail::status>>("status"),
                py::property<&field<&QueryDetail::request_time>>("request_time"),
                py::property<&field<&QueryDetail::start_time>>("start_time"),
                py::property<&field<&QueryDetail::end_time>>("end_time"),
                py::property<&field<&QueryDetail::query_plan_timing>>("query_plan_timing"),
                py::property<&field<&QueryDetail::total_num_stages>>("total_num_stages"),
                py::property<&field<&QueryDetail::failed_stage>>("failed_stage"),
                py::property<&field<&QueryDetail::in_progress_stages>>("in_progress_stages"),
                py::property<&field<&QueryDetail::finished_stages>>("finished_stages"),
                py::property<&field<&QueryDetail::total_bytes_shuffled>>("total_bytes_shuffled"),
                py::property<&field<&QueryDetail::total_node_time_ns>>("total_node_time_ns"),
                py::property<&field<&QueryDetail::percentage_time_shuffling>>("percentage_time_shuffling"),
                py::property<&field<&QueryDetail::total_num_files>>("total_num_files"),
                py::property<&field<&QueryDetail::original_num_files>>("original_num_files"),
                py::property<&field<&QueryDetail::total_rows_read>>("total_rows_read"),
                py::property<&field<&QueryDetail::errors>>("errors"),
                py::property<&field<&QueryDetail::engine>>("engine"),
                py::property<&field<&QueryDetail::query_type>>("query_type"),
                py::property<&field<&QueryDetail::output_location>>("output_location"),
                py::property<&field<&QueryDetail::output_files>>("output_files"),
                py::property<&field<&QueryDetail::output_rows>>("output_rows")})

OZ_MODEL_CLASS(QueryPlanTiming, "QueryPlanTimingPy", nullptr,
               {py::property<&field<&QueryPlanTiming::plan_start_time>>("plan_start_time"),
                py::property<&field<&QueryPlanTiming::parse_start_time>>("parse_start_time"),
                py::property<&field<&QueryPlanTiming::optimize_start_time>>("optimize_start_time"),
                py::property<&field<&QueryPlanTiming::distribute_start_time>>("distribute_start_time"),
                py::property<&field<&QueryPlanTiming::distribute_end_time>>("distribute_end_time"),
                py::property<&field<&QueryPlanTiming::plan_end_time>>("plan_end_time")})

}  // namespace ostrel_zurud::models
