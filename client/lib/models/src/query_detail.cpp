// QueryDetailPy and QueryPlanTimingPy: a query's details from the observatory.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {
namespace {

using api_models::observatory::QueryDetailModel;
using api_models::observatory::QueryPlanTimingModel;
using py::PyResult;
using py::Ref;

// These classes give the record's identity, times and enumerations as texts
// (the times in UTC with the offset written out, "+00:00"), where the other
// classes give uuid.UUID, datetime and enum objects.
std::string text_of(const contract_utils::Uuid& id) { return id.to_string(); }
// Serves the plain times and, through the optional overload below, the ones that may be absent, so
// both are written in the same form.
std::string text_of(const json_reader::DateTime& t) { return t.to_rfc3339_offset(); }
// The std::string built here owns its characters, so the text does not depend on the lifetime of
// whatever as_str returns.
std::string text_of(api_models::QueryStatusCodeModel v) { return std::string(api_models::as_str(v)); }
// This engine enumeration lives in the observatory namespace together with the as_str for it,
// hence the longer qualification than in the overloads beside it.
std::string text_of(api_models::observatory::QueryDetailEngineModel v) {
  return std::string(api_models::observatory::as_str(v));
}
std::string text_of(api_models::QueryTypeModel v) { return std::string(api_models::as_str(v)); }
// Lifts the overloads above to optional members. It has to stay below them: for types from other
// namespaces, the call in its body finds only the text_of overloads already declared at this
// point, so one added further down would not be found for an optional member.
template <class T>
std::optional<std::string> text_of(const std::optional<T>& v) {
  // Absence is kept as an empty optional and not turned into an empty string, so to_value can
  // still tell a missing value from a text.
  if (!v) return std::nullopt;
  return text_of(*v);
}

// The getter of one record member read as its text: `&text<&Record::member>`.
template <auto M>
PyResult<Ref> text(const typename MemberOf<decltype(M)>::Record& record) {
  // The type of the member M points to selects the text_of overload at compile time: a DateTime
  // member arrives here as a std::string, an optional one as an optional string. The text is built
  // anew on every read, and a failure in to_value is passed on as the getter's own result.
  return to_value(text_of(record.*M));
}

// The name sits one level down, inside the record's user member, and a member pointer to
// QueryDetailModel cannot reach through it. That is why this property has a getter of its own in
// place of field or text.
PyResult<Ref> user_name(const QueryDetailModel& d) { return to_value(d.user.name); }

}  // namespace

// The choice of getter decides the Python type: text gives a string, field gives the member's own
// conversion. Swapping one for the other compiles in many cases but changes what callers receive.
// The plan timing goes through field, and its class is the one bound next, whose times all use
// text. The Python names end in Py and differ from the C++ record names.
OZ_MODEL_CLASS(QueryDetailModel, "QueryDetailPy", nullptr,
               {py::property<&text<&QueryDetailModel::id>>("id"),
                py::property<&user_name>("user_name"),
                py::property<&text<&QueryDetailModel::status>>("status"),
                py::property<&text<&QueryDetailModel::request_time>>("request_time"),
                py::property<&text<&QueryDetailModel::start_time>>("start_time"),
                py::property<&text<&QueryDetailModel::end_time>>("end_time"),
                py::property<&field<&QueryDetailModel::query_plan_timing>>("query_plan_timing"),
                py::property<&field<&QueryDetailModel::total_num_stages>>("total_num_stages"),
                py::property<&field<&QueryDetailModel::failed_stage>>("failed_stage"),
                py::property<&field<&QueryDetailModel::in_progress_stages>>("in_progress_stages"),
                py::property<&field<&QueryDetailModel::finished_stages>>("finished_stages"),
                py::property<&field<&QueryDetailModel::total_bytes_shuffled>>("total_bytes_shuffled"),
                py::property<&field<&QueryDetailModel::total_node_time_ns>>("total_node_time_ns"),
                py::property<&field<&QueryDetailModel::percentage_time_shuffling>>("percentage_time_shuffling"),
                py::property<&field<&QueryDetailModel::total_num_files>>("total_num_files"),
                py::property<&field<&QueryDetailModel::original_num_files>>("original_num_files"),
                py::property<&field<&QueryDetailModel::total_rows_read>>("total_rows_read"),
                py::property<&field<&QueryDetailModel::errors>>("errors"),
                py::property<&text<&QueryDetailModel::engine>>("engine"),
                py::property<&text<&QueryDetailModel::query_type>>("query_type"),
                py::property<&field<&QueryDetailModel::output_location>>("output_location"),
                py::property<&field<&QueryDetailModel::output_files>>("output_files"),
                py::property<&field<&QueryDetailModel::output_rows>>("output_rows")})

OZ_MODEL_CLASS(QueryPlanTimingModel, "QueryPlanTimingPy", nullptr,
               {py::property<&text<&QueryPlanTimingModel::plan_start_time>>("plan_start_time"),
                py::property<&text<&QueryPlanTimingModel::parse_start_time>>("parse_start_time"),
                py::property<&text<&QueryPlanTimingModel::optimize_start_time>>("optimize_start_time"),
                py::property<&text<&QueryPlanTimingModel::distribute_start_time>>("distribute_start_time"),
                py::property<&text<&QueryPlanTimingModel::distribute_end_time>>("distribute_end_time"),
                py::property<&text<&QueryPlanTimingModel::plan_end_time>>("plan_end_time")})

}  // namespace ostrel_zurud::models
