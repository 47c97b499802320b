// The module's own small value classes: StatusModel, the compute
// specifications, the plans and the compute versions.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {
namespace {

using py::PyResult;
using py::Ref;

PyResult<std::optional<std::vector<api_models::DBCPUArchitectureModel>>> optional_architectures(PyObject* obj) {
  using Out = std::optional<std::vector<api_models::DBCPUArchitectureModel>>;
  if (!obj || obj == Py_None) return Out{};
  auto v = extract_cpu_architectures(obj, "cpu_architectures");
  if (!v) return tl::unexpected(std::move(v.error()));
  return Out(std::move(*v));
}

// Every keyword is checked before any value is converted; values convert in
// parameter order and the first failure names its parameter.
PyResult<Ref> new_compute_context_specs(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const py::Param kParams[] = {{"cpus", false, true},
                                      {"memory", false, true},
                                      {"cpu_architectures", false, true},
                                      {"instance_type", false, true},
                                      {"big_instance_type", false, true},
                                      {"big_instance_multiplier", false, true},
                                      {"storage", false, true},
                                      {"big_instance_storage", false, true},
                                      {"cluster_size", true, true}};
  PyObject* s[9];
  if (auto r = py::parse_tuple_dict("ComputeContextSpecs.__new__", kParams, args, kwargs, s); !r)
    return tl::unexpected(std::move(r.error()));
  auto cpus = py::extract_optional_u32(s[0], "cpus");
  if (!cpus) return tl::unexpected(std::move(cpus.error()));
  auto memory = py::extract_optional_u32(s[1], "memory");
  if (!memory) return tl::unexpected(std::move(memory.error()));
  auto architectures = optional_architectures(s[2]);
  if (!architectures) return tl::unexpected(std::move(architectures.error()));
  auto instance_type = py::extract_optional_str(s[3], "instance_type");
  if (!instance_type) return tl::unexpected(std::move(instance_type.error()));
  auto big_instance_type = py::extract_optional_str(s[4], "big_instance_type");
  if (!big_instance_type) return tl::unexpected(std::move(big_instance_type.error()));
  auto multiplier = py::extract_optional_u32(s[5], "big_instance_multiplier");
  if (!multiplier) return tl::unexpected(std::move(multiplier.error()));
  auto storage = py::extract_optional_u32(s[6], "storage");
  if (!storage) return tl::unexpected(std::move(storage.error()));
  auto big_storage = py::extract_optional_u32(s[7], "big_instance_storage");
  if (!big_storage) return tl::unexpected(std::move(big_storage.error()));
  auto cluster_size = py::extract_u32(s[8], "cluster_size");
  if (!cluster_size) return tl::unexpected(std::move(cluster_size.error()));
  return py::new_instance(type, ComputeContextSpecs{*cpus, *memory, std::move(*architectures),
                                                    std::move(*instance_type), std::move(*big_instance_type),
                                                    *multiplier, *storage, *big_storage, *cluster_size});
}

}  // namespace

OZ_MODEL_CLASS(StatusModel, "StatusModel", nullptr,
               {{"status_time", "Start time for the status", &field<&StatusModel::status_time>},
                {"code", "Status Code", &field<&StatusModel::code>}})

OZ_MODEL_CLASS(ComputeContextSpecs, "ComputeContextSpecs",
               "ComputeContextSpecs(*, cpus=None, memory=None, cpu_architectures=None, instance_type=None, "
               "big_instance_type=None, big_instance_multiplier=None, storage=None, big_instance_storage=None, "
               "cluster_size)\n--\n\n",
               {{"cpus", nullptr, &field<&ComputeContextSpecs::cpus>},
                {"memory", nullptr, &field<&ComputeContextSpecs::memory>},
                {"cpu_architectures", nullptr, &field<&ComputeContextSpecs::cpu_architectures>},
                {"instance_type", nullptr, &field<&ComputeContextSpecs::instance_type>},
                {"big_instance_type", nullptr, &field<&ComputeContextSpecs::big_instance_type>},
                {"big_instance_multiplier", nullptr, &field<&ComputeContextSpecs::big_instance_multiplier>},
                {"storage", nullptr, &field<&ComputeContextSpecs::storage>},
                {"big_instance_storage", nullptr, &field<&ComputeContextSpecs::big_instance_storage>},
                {"cluster_size", nullptr, &field<&ComputeContextSpecs::cluster_size>}},
               {{Py_tp_new, reinterpret_cast<void*>(py::tp_new<&new_compute_context_specs>)}})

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
