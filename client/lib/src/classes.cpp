#include "ostrel_zurud/classes.hpp"

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud {
namespace {

namespace am = api_models;
namespace ccp = client_core::client_control_plane;
namespace m = models;

template <class V>
py::PyResult<PyTypeObject*> model_type() {
  return m::model_class<V>().type();
}
template <class E>
py::PyResult<PyTypeObject*> enum_type() {
  return m::enum_class<E>().type();
}

// The classes in the order in which the module adds them; a class of a
// component that is not built yet keeps its place as a comment.
const ModuleClass kClasses[] = {
    {"AwsConnectionStatusModel", &enum_type<am::AwsConnectionStatusModel>},
    // ClientOptions
    {"ClusterDeploymentModel", &enum_type<am::ClusterDeploymentModel>},
    {"ComputeClusterEndpointModel", &model_type<am::ComputeClusterEndpointModel>},
    {"ComputeClusterNodeInfoModel", &model_type<am::ComputeClusterNodeInfoModel>},
    {"ComputeClusterPublicInfoModel", &model_type<ccp::ComputeClusterPublicInfoModel>},
    {"ComputeContextSpecs", &model_type<m::ComputeContextSpecs>},
    {"ComputeModel", &model_type<am::ComputeModel>},
    {"ComputeStatusModel", &enum_type<am::ComputeStatusModel>},
    {"ComputeVersionsPy", &model_type<protos_client_compute::ComputeVersions>},
    {"DBCPUArchitectureModel", &enum_type<am::DBCPUArchitectureModel>},
    {"DBClusterModeModel", &enum_type<am::DBClusterModeModel>},
    {"DefaultComputeSpecs", &model_type<m::DefaultComputeSpecs>},
    {"DeleteWorkspaceModel", &model_type<am::DeleteWorkspaceModel>},
    {"FileTypeModel", &enum_type<am::FileTypeModel>},
    // FlightResult
    {"LogLevelModel", &enum_type<am::LogLevelModel>},
    {"ManifestModel", &model_type<am::ManifestModel>},
    {"OrganizationModel", &model_type<am::OrganizationModel>},
    {"OrganizationSubscriptionStateModel", &enum_type<am::OrganizationSubscriptionStateModel>},
    {"OrganizationTierModel", &enum_type<am::OrganizationTierModel>},
    {"PlanFormatPy", &enum_type<protos_client_compute::PlanFormat>},
    // TraceSpan
    // PyLineageContext
    // PyNumWorkers
    // PyQuerySettings
    // PyShuffleOpts
    // QueryZurudObserver
    {"QueryDetailPy", &model_type<m::QueryDetail>},
    {"QueryEngineModel", &enum_type<am::QueryEngineModel>},
    {"QueryExecuteUntilModel", &enum_type<am::QueryExecuteUntilModel>},
    {"QueryInfoPy", &model_type<m::QueryInfo>},
    // QueryMetricPoller
    {"QueryModel", &model_type<am::QueryModel>},
    {"QueryPlanTimingPy", &model_type<m::QueryPlanTiming>},
    {"QueryPlansPy", &model_type<m::QueryPlans>},
    {"QueryStateTimingModel", &model_type<am::QueryStateTimingModel>},
    {"QueryStatusCodeModel", &enum_type<am::QueryStatusCodeModel>},
    {"QueryTypeModel", &enum_type<am::QueryTypeModel>},
    {"QueryWithStateTimingAndResultModel", &model_type<am::QueryWithStateTimingAndResultModel>},
    {"ResultModel", &model_type<am::ResultModel>},
    // SchedulerClient
    {"StageStatsPy", &model_type<m::StageStats>},
    {"StatusModel", &model_type<m::StatusModel>},
    // TLSOptions
    {"TerminationModel", &model_type<am::TerminationModel>},
    {"TerminationReasonModel", &enum_type<am::TerminationReasonModel>},
    {"UserModel", &model_type<am::UserModel>},
    {"WorkspaceApiToken", &model_type<ccp::WorkspaceAPITokenModel>},
    {"WorkspaceApiTokenWithNameModel", &model_type<ccp::WorkspaceApiTokenWithNameModel>},
    {"WorkspaceAwsConnectionModel", &model_type<ccp::WorkspaceAwsConnectionModel>},
    {"WorkspaceAwsStackModel", &model_type<ccp::WorkspaceAwsStackModel>},
    {"WorkspaceClusterDefaultsModel", &model_type<am::WorkspaceClusterDefaultsModel>},
    {"WorkspaceDeploymentModel", &enum_type<am::WorkspaceDeploymentModel>},
    {"WorkspaceModel", &model_type<am::WorkspaceModel>},
    {"WorkspaceSetupUrlModel", &model_type<ccp::WorkspaceSetupUrlModel>},
    {"WorkspaceStateModel", &enum_type<am::WorkspaceStateModel>},
    {"WorkspaceWithUrlModel", &model_type<am::WorkspaceWithUrlModel>},
    // ApiClient
};

}  // namespace

std::span<const ModuleClass> module_classes() { return kClasses; }

}  // namespace ostrel_zurud
