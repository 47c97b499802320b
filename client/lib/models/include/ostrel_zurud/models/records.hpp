#pragma once
// The records behind the module's value classes: the REST records of the
// control plane (api_models, client_control_plane), the observatory's query
// details (api_models::observatory) and the module's own ones below, each
// with its Python class.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_models/compute.hpp"
#include "api_models/compute_requests.hpp"
#include "api_models/manifest.hpp"
#include "api_models/observatory/query_detail.hpp"
#include "api_models/organization.hpp"
#include "api_models/query.hpp"
#include "api_models/result.hpp"
#include "api_models/user.hpp"
#include "api_models/workspace.hpp"
#include "client_core/client_control_plane/records.hpp"
#include "client_core/context/compute_rules.hpp"
#include "json_reader/datetime.hpp"
#include "ostrel_zurud/models/model_class.hpp"
#include "protos_client_compute/messages.hpp"

namespace ostrel_zurud::models {

// A query status as the scheduler would report it (no operation returns one).
struct StatusModel {
  json_reader::DateTime status_time;
  api_models::QueryStatusCodeModel code = api_models::QueryStatusCodeModel::Queued;
};

struct StageStats {
  std::uint32_t num_workers_used = 0;
};

// The head of a query's result: none, the bytes (one Python object made when
// the record is made, handed out as is), or the text of the error that
// stands in for them.
using QueryHead = std::variant<std::monostate, py::Ref, std::string>;

struct QueryInfo {
  std::uint32_t total_stages = 0;
  std::uint32_t finished_stages = 0;
  std::uint32_t failed_stages = 0;
  std::optional<std::uint64_t> n_rows_result;
  std::vector<std::string> errors;
  std::vector<std::string> sink_dst;
  std::string file_type_sink;
  std::optional<std::string> ir_plan_explain;
  std::optional<std::string> ir_plan_dot;
  std::optional<std::string> phys_plan_explain;
  std::optional<std::string> phys_plan_dot;
  std::optional<std::map<std::uint32_t, StageStats>> stages_stats;
  std::optional<api_models::QueryStatusCodeModel> status;
  QueryHead head;

  // From the result record of a scheduler or of the control plane; `status`
  // is the compute plane's decoded status, none from the control plane.
  // Needs the interpreter lock (it makes the head's bytes object).
  static QueryInfo from_query_result(protos_client_compute::QueryResult result,
                                     std::optional<protos_client_compute::ComputeQueryInfo> info,
                                     std::optional<protos_common::QueryStatus> status);
};

// The member a scheduler's status stands for, Active reading as InProgress;
// none for Unspecified, which every number without a meaning decodes as.
std::optional<api_models::QueryStatusCodeModel> status_of(protos_common::QueryStatus status);

struct QueryPlans {
  protos_client_compute::PlanFormat format = protos_client_compute::PlanFormat::Dot;
  std::optional<std::string> ir_plan;
  std::optional<std::string> phys_plan;
};

struct DefaultComputeSpecs {
  std::optional<std::string> instance_type;
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint32_t> ram_gb;
  std::optional<std::int32_t> storage;
  std::int32_t cluster_size = 0;
};

// The core's record; its constructor and the resolution always set the
// cluster size.
using ComputeContextSpecs = client_core::context::ComputeContext;

namespace ccp = client_core::client_control_plane;

// One class per record type.
template <> ModelClass<StatusModel>& model_class();
template <> ModelClass<ComputeContextSpecs>& model_class();
template <> ModelClass<QueryInfo>& model_class();
template <> ModelClass<StageStats>& model_class();
template <> ModelClass<api_models::observatory::QueryDetailModel>& model_class();
template <> ModelClass<api_models::observatory::QueryPlanTimingModel>& model_class();
template <> ModelClass<QueryPlans>& model_class();
template <> ModelClass<protos_client_compute::ComputeVersions>& model_class();
template <> ModelClass<DefaultComputeSpecs>& model_class();
template <> ModelClass<api_models::ComputeModel>& model_class();
template <> ModelClass<api_models::TerminationModel>& model_class();
template <> ModelClass<ccp::ComputeClusterPublicInfoModel>& model_class();
template <> ModelClass<api_models::ComputeClusterEndpointModel>& model_class();
template <> ModelClass<api_models::ComputeClusterNodeInfoModel>& model_class();
template <> ModelClass<api_models::ManifestModel>& model_class();
template <> ModelClass<api_models::WorkspaceClusterDefaultsModel>& model_class();
template <> ModelClass<api_models::WorkspaceModel>& model_class();
template <> ModelClass<api_models::WorkspaceWithUrlModel>& model_class();
template <> ModelClass<ccp::WorkspaceSetupUrlModel>& model_class();
template <> ModelClass<api_models::DeleteWorkspaceModel>& model_class();
template <> ModelClass<ccp::WorkspaceAwsConnectionModel>& model_class();
template <> ModelClass<ccp::WorkspaceAwsStackModel>& model_class();
template <> ModelClass<api_models::OrganizationModel>& model_class();
template <> ModelClass<api_models::UserModel>& model_class();
template <> ModelClass<ccp::WorkspaceAPITokenModel>& model_class();
template <> ModelClass<ccp::WorkspaceApiTokenWithNameModel>& model_class();
template <> ModelClass<api_models::QueryModel>& model_class();
template <> ModelClass<api_models::QueryStateTimingModel>& model_class();
template <> ModelClass<api_models::ResultModel>& model_class();
template <> ModelClass<api_models::QueryWithStateTimingAndResultModel>& model_class();

// InstanceSpecsModel: a base class (never in the module) and one class per
// variant, all three over the variant record.
enum class InstanceSpecsClass { Base, InstanceType, Specs };
ModelClass<api_models::InstanceSpecsModel>& instance_specs_class(InstanceSpecsClass which);

// A new object of the record's class holding `value`.
template <class V>
py::PyResult<py::Ref> into_py(V value) {
  return model_class<V>().wrap(std::move(value));
}
py::PyResult<py::Ref> into_py(api_models::InstanceSpecsModel value);

}  // namespace ostrel_zurud::models
