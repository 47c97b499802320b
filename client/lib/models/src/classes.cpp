/*
 * Builds a table of the model and enumeration classes that Python can be given. Each row pairs a
 * Python-facing name with two callbacks: one returns the class's type object, the other hands the
 * class a type that already exists. Two templates write the rows, one for records and one for
 * enumerations, and a span over the table is what callers get. The rows hold callbacks and no type
 * objects, so building the table creates nothing in Python.
 */
#include "ostrel_zurud/models/classes.hpp"

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {
namespace {

namespace am = api_models;
namespace pcomp = protos_client_compute;

// The name is passed in because it can differ from the C++ type: the row for
// `pcomp::ComputeVersions` is called `ComputeVersionsPy`.
template <class V>
py::ClassEntry model(const char* name) {
  return {name, [] { return model_class<V>().type(); },
          [](PyTypeObject* t) -> py::PyResult<void> {
            // This callback reports success itself once adopt comes back, whereas the enumeration
            // row hands on the result of its adopt, which fails when the type lacks a variant.
            model_class<V>().adopt(t);
            return {};
          }};
}

template <class E>
py::ClassEntry enumeration(const char* name) {
  return {name, [] { return enum_class<E>().type(); }, [](PyTypeObject* t) { return enum_class<E>().adopt(t); }};
}

// InstanceSpecsModel and its variant classes are reached only through
// WorkspaceClusterDefaultsModel, never by name.
const py::ClassEntry kClasses[] = {
    enumeration<am::AwsConnectionStatusModel>("AwsConnectionStatusModel"),
    enumeration<am::ClusterDeploymentModel>("ClusterDeploymentModel"),
    model<am::ComputeClusterEndpointModel>("ComputeClusterEndpointModel"),
    model<am::ComputeClusterNodeInfoModel>("ComputeClusterNodeInfoModel"),
    model<ccp::ComputeClusterPublicInfoModel>("ComputeClusterPublicInfoModel"),
    model<ComputeContextSpecs>("ComputeContextSpecs"),
    model<am::ComputeModel>("ComputeModel"),
    enumeration<am::ComputeStatusModel>("ComputeStatusModel"),
    model<pcomp::ComputeVersions>("ComputeVersionsPy"),
    enumeration<am::DBCPUArchitectureModel>("DBCPUArchitectureModel"),
    enumeration<am::DBClusterModeModel>("DBClusterModeModel"),
    model<DefaultComputeSpecs>("DefaultComputeSpecs"),
    model<am::DeleteWorkspaceModel>("DeleteWorkspaceModel"),
    enumeration<am::FileTypeModel>("FileTypeModel"),
    enumeration<am::LogLevelModel>("LogLevelModel"),
    model<am::ManifestModel>("ManifestModel"),
    model<am::OrganizationModel>("OrganizationModel"),
    enumeration<am::OrganizationSubscriptionStateModel>("OrganizationSubscriptionStateModel"),
    enumeration<am::OrganizationTierModel>("OrganizationTierModel"),
    enumeration<pcomp::PlanFormat>("PlanFormatPy"),
    model<am::observatory::QueryDetailModel>("QueryDetailPy"),
    enumeration<am::QueryEngineModel>("QueryEngineModel"),
    enumeration<am::QueryExecuteUntilModel>("QueryExecuteUntilModel"),
    model<QueryInfo>("QueryInfoPy"),
    model<am::QueryModel>("QueryModel"),
    model<am::observatory::QueryPlanTimingModel>("QueryPlanTimingPy"),
    model<QueryPlans>("QueryPlansPy"),
    model<am::QueryStateTimingModel>("QueryStateTimingModel"),
    enumeration<am::QueryStatusCodeModel>("QueryStatusCodeModel"),
    enumeration<am::QueryTypeModel>("QueryTypeModel"),
    model<am::QueryWithStateTimingAndResultModel>("QueryWithStateTimingAndResultModel"),
    model<am::ResultModel>("ResultModel"),
    model<StageStats>("StageStatsPy"),
    model<StatusModel>("StatusModel"),
    model<am::TerminationModel>("TerminationModel"),
    enumeration<am::TerminationReasonModel>("TerminationReasonModel"),
    model<am::UserModel>("UserModel"),
    model<ccp::WorkspaceAPITokenModel>("WorkspaceApiToken"),
    model<ccp::WorkspaceApiTokenWithNameModel>("WorkspaceApiTokenWithNameModel"),
    model<ccp::WorkspaceAwsConnectionModel>("WorkspaceAwsConnectionModel"),
    model<ccp::WorkspaceAwsStackModel>("WorkspaceAwsStackModel"),
    model<am::WorkspaceClusterDefaultsModel>("WorkspaceClusterDefaultsModel"),
    enumeration<am::WorkspaceDeploymentModel>("WorkspaceDeploymentModel"),
    model<am::WorkspaceModel>("WorkspaceModel"),
    model<ccp::WorkspaceSetupUrlModel>("WorkspaceSetupUrlModel"),
    enumeration<am::WorkspaceStateModel>("WorkspaceStateModel"),
    model<am::WorkspaceWithUrlModel>("WorkspaceWithUrlModel"),
};

}  // namespace

// The span points into static storage, so it stays valid for the rest of the process and owns
// nothing. The rows are filled by function calls during static initialisation, so a static
// initialiser in another source file cannot count on finding them ready.
std::span<const py::ClassEntry> classes() { return kClasses; }

}  // namespace ostrel_zurud::models
