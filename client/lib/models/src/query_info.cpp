// QueryInfoPy and StageStatsPy: a query's progress and result.

#include <algorithm>
#include <new>

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {
namespace {

using py::PyResult;
using py::Ref;
namespace pc = protos_common;

// Turns a query's raw result into the record behind QueryInfoPy and binds that record to Python.
// QueryInfo::from_query_result copies the counters, names the output's file type, and adds stage
// statistics, a head and a status when these are supplied. The head is settled there once, as a
// bytes object, an error text or nothing, and read_head later acts on whichever it finds. An error
// carried in the head thus does not stop the record from being built; it surfaces only when Python
// reads that property.
std::string file_type_name(std::int32_t wire) {
  switch (wire) {
    case pc::file_type::kParquet: return "parquet";
    case pc::file_type::kIpc: return "ipc";
    case pc::file_type::kCsv: return "csv";
    case pc::file_type::kNdjson: return "ndjson";
    case pc::file_type::kJson: return "json";
    default: return "unknown";  // 0 and every number without a meaning
  }
}

// The bytes object made with the record, so that every read gives it again;
// the error text raises on every read instead.
PyResult<Ref> read_head(const QueryInfo& info) {
  // Hands out a copy of the Ref, since the record is const here and keeps its own for the next
  // read.
  if (const auto* bytes = std::get_if<Ref>(&info.head)) return *bytes;
  if (const auto* error = std::get_if<std::string>(&info.head)) return py::runtime_error(*error);
  // Reached when from_query_result left the head untouched: no compute info was given, or it held
  // neither data nor an error.
  return py::none();
}

}  // namespace

// Narrows the wire status to the API's enumeration. InProgress and Active both become InProgress,
// so the mapping cannot be reversed, and an empty result means there is no status to show.
std::optional<api_models::QueryStatusCodeModel> status_of(pc::QueryStatus status) {
  using S = api_models::QueryStatusCodeModel;
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a new status is added.
  switch (status) {
    case pc::QueryStatus::Unspecified: return std::nullopt;  // none, or refused by the scheduler path
    case pc::QueryStatus::Scheduled: return S::Scheduled;
    case pc::QueryStatus::InProgress:
    case pc::QueryStatus::Active: return S::InProgress;
    case pc::QueryStatus::Succeeded: return S::Success;
    case pc::QueryStatus::Failed: return S::Failed;
    case pc::QueryStatus::Canceled: return S::Canceled;
  }
  return std::nullopt;  // only a number cast past decode_query_status
}

// The arguments are taken by value so that their strings can be moved into the record. The
// interpreter lock must be held, because a Python bytes object may be created. The four plan texts
// (ir_plan_* and phys_plan_*) are not set here and keep their initial values.
QueryInfo QueryInfo::from_query_result(protos_client_compute::QueryResult result,
                                       std::optional<protos_client_compute::ComputeQueryInfo> info,
                                       std::optional<pc::QueryStatus> status) {
  QueryInfo out;
  out.total_stages = result.total_stages;
  out.finished_stages = result.finished_stages;
  out.failed_stages = result.failed_stages;
  // Keeps the messages in their order and drops whatever else an error entry holds.
  for (auto& e : result.errors) out.errors.push_back(std::move(e.message));
  if (result.output) {
    out.file_type_sink = file_type_name(result.output->file_type);
    out.n_rows_result = result.output->n_rows_result;
    // Both the destination and its location may be absent, so this adds at most one entry and
    // otherwise leaves sink_dst empty.
    if (result.output->destination && result.output->destination->location)
      out.sink_dst.push_back(std::move(*result.output->destination->location));
  } else {
    // "none" means the result has no output at all, whereas "unknown" from file_type_name means
    // there is an output whose type number is not recognised.
    out.file_type_sink = "none";
  }
  if (info) {
    if (info->stage_statistics) {
      // The container is created before the loop, so statistics that are present but empty give an
      // empty container, while missing statistics leave the member unset.
      auto& stats = out.stages_stats.emplace();
      // Each stage keeps its key: an entry with num_workers_used 4 becomes StageStats{4} under the
      // same stage.
      for (const auto& [stage, s] : info->stage_statistics->stage_statistics) stats[stage] = StageStats{s.num_workers_used};
    }
    // Data takes precedence: the error is looked at only when there is no data.
    if (info->data) {
      // CPython copies the buffer, so the object outlives info. Data that is present but has size
      // 0 gives an empty bytes object, which Python can tell from None.
      PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(info->data->data()),
                                                  static_cast<Py_ssize_t>(info->data->size()));
      if (!bytes) throw std::bad_alloc();  // the boundary's MemoryError
      // PyBytes_FromStringAndSize returns a new reference, and steal takes it over without adding
      // another. The null check has to come first.
      out.head = Ref::steal(bytes);
    } else if (info->error) {
      // Stored as the string alternative of head, which is what makes read_head raise.
      out.head = std::move(*info->error);
    }
  }
  // A given status of Unspecified assigns an empty value.
  if (status) out.status = status_of(*status);
  return out;
}

// Head is the one property with its own getter, because reading it may have to raise; the rest go
// through field.
OZ_MODEL_CLASS(QueryInfo, "QueryInfoPy", nullptr,
               {py::property<&field<&QueryInfo::total_stages>>("total_stages"),
                py::property<&field<&QueryInfo::finished_stages>>("finished_stages"),
                py::property<&field<&QueryInfo::failed_stages>>("failed_stages"),
                py::property<&field<&QueryInfo::n_rows_result>>("n_rows_result"),
                py::property<&field<&QueryInfo::errors>>("errors"),
                py::property<&field<&QueryInfo::sink_dst>>("sink_dst"),
                py::property<&field<&QueryInfo::file_type_sink>>("file_type_sink"),
                py::property<&field<&QueryInfo::ir_plan_explain>>("ir_plan_explain"),
                py::property<&field<&QueryInfo::ir_plan_dot>>("ir_plan_dot"),
                py::property<&field<&QueryInfo::phys_plan_explain>>("phys_plan_explain"),
                py::property<&field<&QueryInfo::phys_plan_dot>>("phys_plan_dot"),
                py::property<&field<&QueryInfo::stages_stats>>("stages_stats"),
                py::property<&field<&QueryInfo::status>>("status"),
                py::property<&read_head>("head")})

OZ_MODEL_CLASS(StageStats, "StageStatsPy", nullptr,
               {py::property<&field<&StageStats::num_workers_used>>("num_workers_used")})

}  // namespace ostrel_zurud::models
