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
  // The braces fill ComputeContextSpecs by position, so this order must match the order of its
  // members. Several neighbours share a type, such as cpus and memory, or multiplier, storage and
  // big_storage, and swapping two of them would compile and silently exchange their values. The
  // strings and the architecture list are moved because the parameters are this function's own
  // copies. The parameters multiplier and big_storage are the keywords big_instance_multiplier and
  // big_instance_storage on the Python side.
  return py::new_instance(type, ComputeContextSpecs{cpus, memory, std::move(architectures), std::move(instance_type),
                                                    std::move(big_instance_type), multiplier, storage, big_storage,
                                                    cluster_size});
}

}  // namespace

// Of the classes bound from here on, ComputeContextSpecs alone passes a constructor list. Its nine
// keywords line up by position with the parameters of new_compute_context_specs after the type, so
// a new keyword has to be added at the same place in the list, the function's parameters and the
// braces that build the value. All but cluster_size are wrapped in opt, matching the std::optional
// parameters; cluster_size is a plain number and has no empty state. For ComputeVersions the C++
// type comes from protos_client_compute and is bound directly, under the Python name
// ComputeVersionsPy.
OZ_MODEL_CLASS(StatusModel, "StatusModel", nullptr,
               {py::property<&field<&StatusModel::status_time>>("status_time", "Start time for the status"),
                py::property<&field<&StatusModel::code>>("code", "Status Code")})

OZ_MODEL_CLASS(ComputeContextSpecs, "ComputeContextSpecs", nullptr,
               {py::property<&field<&ComputeContextSpecs::cpus>>("cpus"),
                py::property<&field<&ComputeContextSpecs::memory>>("memory"),
                py::property<&field<&ComputeContextSpecs::cpu_architectures>>("cpu_architectures"),
                py::property<&field<&ComputeContextSpecs::instance_type>>("instance_type"),
                py::property<&field<&ComputeContextSpecs::big_instance_type>>("big_instance_type"),
                py::property<&field<&ComputeContextSpecs::big_instance_multiplier>>("big_instance_multiplier"),
                py::property<&field<&ComputeContextSpecs::storage>>("storage"),
                py::property<&field<&ComputeContextSpecs::big_instance_storage>>("big_instance_storage"),
                py::property<&field<&ComputeContextSpecs::cluster_size>>("cluster_size")},
               {py::constructor<&new_compute_context_specs>(
                   {py::kw(py::opt("cpus")), py::kw(py::opt("memory")), py::kw(py::opt("cpu_architectures")),
                    py::kw(py::opt("instance_type")), py::kw(py::opt("big_instance_type")),
                    py::kw(py::opt("big_instance_multiplier")), py::kw(py::opt("storage")),
                    py::kw(py::opt("big_instance_storage")), py::kw("cluster_size")})})

OZ_MODEL_CLASS(QueryPlans, "QueryPlansPy", nullptr,
               {py::property<&field<&QueryPlans::format>>("format", "The format `ir_plan` is rendered in."),
                py::property<&field<&QueryPlans::ir_plan>>("ir_plan"),
                py::property<&field<&QueryPlans::phys_plan>>("phys_plan")})

OZ_MODEL_CLASS(protos_client_compute::ComputeVersions, "ComputeVersionsPy", nullptr,
               {py::property<&field<&protos_client_compute::ComputeVersions::compute_plane_version>>(
                    "compute_plane_version"),
                py::property<&field<&protos_client_compute::ComputeVersions::ostrel_python_version>>(
                    "ostrel_python_version"),
                py::property<&field<&protos_client_compute::ComputeVersions::ostrel_rust_revision>>(
                    "ostrel_rust_revision")})

OZ_MODEL_CLASS(DefaultComputeSpecs, "DefaultComputeSpecs", nullptr,
               {py::property<&field<&DefaultComputeSpecs::instance_type>>("instance_type"),
                py::property<&field<&DefaultComputeSpecs::cpus>>("cpus"),
                py::property<&field<&DefaultComputeSpecs::ram_gb>>("ram_gb"),
                py::property<&field<&DefaultComputeSpecs::storage>>("storage"),
                py::property<&field<&DefaultComputeSpecs::cluster_size>>("cluster_size")})

}  // namespace ostrel_zurud::models
