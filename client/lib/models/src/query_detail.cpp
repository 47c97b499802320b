// QueryDetailPy and QueryPlanTimingPy: a query's details from the observatory.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {

OZ_MODEL_CLASS(QueryDetail, "QueryDetailPy", nullptr,
               {{"id", nullptr, &field<&QueryDetail::id>},
                {"user_name", nullptr, &field<&QueryDetail::user_name>},
                {"status", nullptr, &field<&QueryDetail::status>},
                {"request_time", nullptr, &field<&QueryDetail::request_time>},
                {"start_time", nullptr, &field<&QueryDetail::start_time>},
                {"end_time", nullptr, &field<&QueryDetail::end_time>},
                {"query_plan_timing", nullptr, &field<&QueryDetail::query_plan_timing>},
                {"total_num_stages", nullptr, &field<&QueryDetail::total_num_stages>},
                {"failed_stage", nullptr, &field<&QueryDetail::failed_stage>},
                {"in_progress_stages", nullptr, &field<&QueryDetail::in_progress_stages>},
                {"finished_stages", nullptr, &field<&QueryDetail::finished_stages>},
                {"total_bytes_shuffled", nullptr, &field<&QueryDetail::total_bytes_shuffled>},
                {"total_node_time_ns", nullptr, &field<&QueryDetail::total_node_time_ns>},
                {"percentage_time_shuffling", nullptr, &field<&QueryDetail::percentage_time_shuffling>},
                {"total_num_files", nullptr, &field<&QueryDetail::total_num_files>},
                {"original_num_files", nullptr, &field<&QueryDetail::original_num_files>},
                {"total_rows_read", nullptr, &field<&QueryDetail::total_rows_read>},
                {"errors", nullptr, &field<&QueryDetail::errors>},
                {"engine", nullptr, &field<&QueryDetail::engine>},
                {"query_type", nullptr, &field<&QueryDetail::query_type>},
                {"output_location", nullptr, &field<&QueryDetail::output_location>},
                {"output_files", nullptr, &field<&QueryDetail::output_files>},
                {"output_rows", nullptr, &field<&QueryDetail::output_rows>}})

OZ_MODEL_CLASS(QueryPlanTiming, "QueryPlanTimingPy", nullptr,
               {{"plan_start_time", nullptr, &field<&QueryPlanTiming::plan_start_time>},
                {"parse_start_time", nullptr, &field<&QueryPlanTiming::parse_start_time>},
                {"optimize_start_time", nullptr, &field<&QueryPlanTiming::optimize_start_time>},
                {"distribute_start_time", nullptr, &field<&QueryPlanTiming::distribute_start_time>},
                {"distribute_end_time", nullptr, &field<&QueryPlanTiming::distribute_end_time>},
                {"plan_end_time", nullptr, &field<&QueryPlanTiming::plan_end_time>}})

}  // namespace ostrel_zurud::models
