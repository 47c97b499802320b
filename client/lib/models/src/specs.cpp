// The module's own small value classes: StatusModel, the compute
// specifications, the plans and the compute versions.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {
namespace {

using py::PyResult;
using py::Ref;

using Architectures = std::optional<std::vector<api_models::DBCPUArchitectureModel>>;

// Every keyword is checked before any value is converted; values convert in
// parameter order and the first failure names its parameter.
PyResult<Ref> new_compute_context_specs(PyTypeObject* type, std::optional<std::uint32_t> cpus,
                                        std::optional<std::uint32_t> memory, Architectures architectures,
                                        std::optional<std::string> instance_type,
                                        std::optional<std::string> big_instance_type,
                                        std::optional<std::uint32_t> multiplier, std::optional<std::uint32_t> storage,
                                        std::optional<std::uint32_t> big_storage, std::uint32_t cluster_size) {
  return py::new_instance(type, ComputeContextSpecs{cpus, memory, std::move(architectures), std::move(instance_type),
                                                    std::move(big_instance_type), multiplier, storage, big_storage,
                                                    cluster_size});
}

}  // namespace

OZ_MODEL_CLASS(StatusModel, "StatusModel", nullptr,
               {{"status_time", "Start time for the status", &field<&StatusModel::status_time>},
                {"code", "Status Code", &field<&StatusModel::code>}})

OZ_MODEL_CLASS(ComputeContextSpecs, "ComputeContextSpecs", nullptr,
               {{"cpus", nullptr, &field<&ComputeContextSpecs::cpus>},
                {"memory", nullptr, &field<&ComputeContextSpecs::memory>},
                {"cpu_architectures", nullptr, &field<&ComputeContextSpecs::cpu_architectures>},
                {"instance_type", nullptr, &field<&ComputeContextSpecs::instance_type>},
                {"big_instance_type", nullptr, &field<&ComputeContextSpecs::big_instance_type>},
                {"big_instance_multiplier", nullptr, &field<&ComputeContextSpecs::big_instance_multiplier>},
                {"storage", nullptr, &field<&ComputeContextSpecs::storage>},
                {"big_instance_storage", nullptr, &field<&ComputeContextSpecs::big_instance_storage>},
                {"cluster_size", nullptr, &field<&ComputeContextSpecs::cluster_size>}},
               {py::constructor<&new_compute_context_specs>(
                   {py::kw(py::opt("cpus")), py::kw(py::opt("memory")), py::kw(py::opt("cpu_architectures")),
                    py::kw(py::opt("instance_type")), py::kw(py::opt("big_instance_type")),
                    py::kw(py::opt("big_instance_multiplier")), py::kw(py::opt("storage")),
                    py::kw(py::opt("big_instance_storage")), py::kw("cluster_size")})})

OZ_MODEL_CLASS(QueryPlans, "QueryPlansPy", nullptr,
               {{"format", "The format `ir_plan` is rendered in.", &field<&QueryPlans::format>},
                {"ir_plan", nullptr, &field<&QueryPlans::ir_plan>},
                {"phys_plan", nullptr, &field<&QueryPlans::phys_plan>}})

OZ_MODEL_CLASS(protos_client_compute::ComputeVersions, "ComputeVersionsPy", nullptr,
               {{"compute_plane_version", nullptr, &field<&protos_client_compute::ComputeVersions::compute_plane_version>},
                {"ostrel_python_version", nullptr, &field<&protos_client_compute::ComputeVersions::ostrel_python_version>},
                {"ostrel_rust_revision", nullptr, &field<&protos_client_compute::ComputeVersions::ostrel_rust_revision>}})

OZ_MODEL_CLASS(DefaultComputeSpecs, "DefaultComputeSpecs", nullptr,
               {{"instance_type", nullptr, &field<&DefaultComputeSpecs::instance_type>},
                {"cpus", nullptr, &field<&DefaultComputeSpecs::cpus>},
                {"ram_gb", nullptr, &field<&DefaultComputeSpecs::ram_gb>},
                {"storage", nullptr, &field<&DefaultComputeSpecs::storage>},
                {"cluster_size", nullptr, &field<&DefaultComputeSpecs::cluster_size>}})

}  // namespace ostrel_zurud::models
