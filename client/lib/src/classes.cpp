#include "ostrel_zurud/classes.hpp"

#include <string_view>

#include "ostrel_zurud/models/classes.hpp"
#include "scheduler_py.hpp"

namespace ostrel_zurud {
namespace {

// The order in which the module adds its classes; a class of a component
// that is not built yet keeps its place as a comment.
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
    // "TraceSpan",
    "PyLineageContext",
    "PyNumWorkers",
    "PyQuerySettings",
    "PyShuffleOpts",
    // "QueryZurudObserver",
    "QueryDetailPy",
    "QueryEngineModel",
    "QueryExecuteUntilModel",
    "QueryInfoPy",
    // "QueryMetricPoller",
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
    // "ApiClient",
};

}  // namespace

// Each class of a component stands once in the order; a name the order
// lacks, or one no component defines, is a broken build, not a smaller module.
std::vector<ModuleClass> module_classes() {
  std::vector<ModuleClass> out;
  const std::span<const models::ClassEntry> components[] = {models::classes(), scheduler_py::classes()};
  std::size_t defined = 0;
  for (const auto& component : components) defined += component.size();
  for (const char* name : kOrder) {
    for (const auto& component : components)
      for (const auto& c : component) {
        if (std::string_view(c.name) == name) out.push_back({c.name, c.type});
      }
    if (out.empty() || std::string_view(out.back().name) != name)
      throw client_core::Panic(std::string("no component defines the class ") + name);
  }
  if (out.size() != defined)
    throw client_core::Panic("a class of the models is missing from the registration order");
  return out;
}

}  // namespace ostrel_zurud
