#include "ostrel_zurud/classes.hpp"

#include <string_view>
#include <unordered_map>

#include "ostrel_zurud/flight_py/flight.hpp"
#include "ostrel_zurud/models/classes.hpp"
#include "ostrel_zurud/query_scheduler_py/scheduler.hpp"
#include "ostrel_zurud/query_settings_py/settings.hpp"
#include "ostrel_zurud/telemetry_py/classes.hpp"
#include "ostrel_zurud/wrapped_client/api_client.hpp"

namespace ostrel_zurud {
namespace {

// The order in which the module adds its classes, and so lists them in
// `__all__`.
constexpr const char* kOrder[] = {
    "AwsConnectionStatusModel",
    "ClientOptions",
    "ClusterDeploymentModel",
    "ComputeClusterEndpointModel",
    "ComputeClusterNodeInfoModel",
    "ComputeClusterPublicInfoModel",
    "ComputeContextSpecs",
    "ComputeModel",
    "ComputeStatusModel",
    "ComputeVersionsPy",
    "DBCPUArchitectureModel",
    "DBClusterModeModel",
    "DefaultComputeSpecs",
    "DeleteWorkspaceModel",
    "FileTypeModel",
    "FlightResult",
    "LogLevelModel",
    "ManifestModel",
    "OrganizationModel",
    "OrganizationSubscriptionStateModel",
    "OrganizationTierModel",
    "PlanFormatPy",
    "TraceSpan",
    "PyLineageContext",
    "PyNumWorkers",
    "PyQuerySettings",
    "PyShuffleOpts",
    "QueryZurudObserver",
    "QueryDetailPy",
    "QueryEngineModel",
    "QueryExecuteUntilModel",
    "QueryInfoPy",
    "QueryMetricPoller",
    "QueryModel",
    "QueryPlanTimingPy",
    "QueryPlansPy",
    "QueryStateTimingModel",
    "QueryStatusCodeModel",
    "QueryTypeModel",
    "QueryWithStateTimingAndResultModel",
    "ResultModel",
    "SchedulerClient",
    "StageStatsPy",
    "StatusModel",
    "TLSOptions",
    "TerminationModel",
    "TerminationReasonModel",
    "UserModel",
    "WorkspaceApiToken",
    "WorkspaceApiTokenWithNameModel",
    "WorkspaceAwsConnectionModel",
    "WorkspaceAwsStackModel",
    "WorkspaceClusterDefaultsModel",
    "WorkspaceDeploymentModel",
    "WorkspaceModel",
    "WorkspaceSetupUrlModel",
    "WorkspaceStateModel",
    "WorkspaceWithUrlModel",
    "ApiClient",
};

// The class tables of the components that define classes.
std::vector<std::span<const py::ClassEntry>> component_tables() {
  return {models::classes(),    query_settings_py::classes(), query_scheduler_py::classes(),
          flight_py::classes(), wrapped_client::classes(),    telemetry_py::classes()};
}

}  // namespace

// Each class of a component stands once in the order. A class the order
// lacks, a name no component defines, or one that two define, is a panic:
// the import fails with it, never leaving a smaller module.
std::vector<ModuleClass> module_classes() {
  std::unordered_map<std::string_view, const py::ClassEntry*> defined;
  for (const auto& table : component_tables()) {
    for (const auto& c : table) {
      if (!defined.emplace(c.name, &c).second) throw client_core::Panic(std::string("two components define ") + c.name);
    }
  }
  std::vector<ModuleClass> out;
  out.reserve(std::size(kOrder));
  for (const char* name : kOrder) {
    auto it = defined.find(name);
    if (it == defined.end()) throw client_core::Panic(std::string("no component defines the class ") + name);
    out.push_back({it->second->name, it->second->type});
  }
  if (out.size() != defined.size())
    throw client_core::Panic("a class of a component is missing from the registration order");
  return out;
}

}  // namespace ostrel_zurud
