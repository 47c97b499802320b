// Manifests, cluster defaults and the instance specifications with their two
// variant classes.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {
namespace {

using api_models::ExplicitSpecs;
using api_models::InstanceSpecsModel;
using api_models::InstanceTypeSpecs;
using py::PyResult;
using py::Ref;

template <auto M>
PyResult<Ref> variant_field(const InstanceSpecsModel& specs) {
  using Alternative = typename MemberOf<decltype(M)>::Record;
  return to_value(std::get<Alternative>(specs).*M);
}

PyResult<Ref> new_instance_type(PyTypeObject* type, std::string standard, std::optional<std::string> big) {
  return py::new_instance(type, InstanceSpecsModel(InstanceTypeSpecs{std::move(standard), std::move(big)}));
}

PyResult<Ref> new_specs(PyTypeObject* type, std::uint32_t cpus, std::uint32_t ram_gb,
                        std::vector<api_models::DBCPUArchitectureModel> architectures,
                        std::optional<std::uint32_t> multiplier) {
  return py::new_instance(type, InstanceSpecsModel(ExplicitSpecs{cpus, ram_gb, std::move(architectures), multiplier}));
}

PyResult<PyTypeObject*> base_type() { return instance_specs_class(InstanceSpecsClass::Base).type(); }

PyResult<void> set_match_args(PyObject* type, std::initializer_list<const char*> names) {
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!args) return py::fetched();
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = PyUnicode_FromString(n);
    if (!s) return py::fetched();
    PyTuple_SetItem(args.get(), i++, s);  // steals
  }
  if (PyObject_SetAttrString(type, "__match_args__", args.get()) != 0) return py::fetched();
  return {};
}

PyResult<void> base_attrs(PyObject* type, const void*) {
  auto instance_type = instance_specs_class(InstanceSpecsClass::InstanceType).type();
  if (!instance_type) return tl::unexpected(std::move(instance_type.error()));
  auto specs = instance_specs_class(InstanceSpecsClass::Specs).type();
  if (!specs) return tl::unexpected(std::move(specs.error()));
  if (PyObject_SetAttrString(type, "InstanceType", reinterpret_cast<PyObject*>(*instance_type)) != 0 ||
      PyObject_SetAttrString(type, "Specs", reinterpret_cast<PyObject*>(*specs)) != 0)
    return py::fetched();
  return {};
}

using SpecsClass = ModelClass<InstanceSpecsModel>;
using SpecsDesc = ClassDesc<InstanceSpecsModel>;

}  // namespace

ModelClass<InstanceSpecsModel>& instance_specs_class(InstanceSpecsClass which) {
  switch (which) {
    case InstanceSpecsClass::Base: {
      static auto* cls =
          new SpecsClass(SpecsDesc{"InstanceSpecsModel", nullptr, {}, {}, nullptr, true, &base_attrs});
      return *cls;
    }
    case InstanceSpecsClass::InstanceType: {
      static auto* cls = new SpecsClass(SpecsDesc{
          "InstanceSpecsModel.InstanceType",
          nullptr,
          {{"standard", nullptr, &variant_field<&InstanceTypeSpecs::standard>},
           {"big", nullptr, &variant_field<&InstanceTypeSpecs::big>}},
          {py::constructor<&new_instance_type>({"standard", "big"})},
          &base_type,
          false,
          [](PyObject* type, const void*) { return set_match_args(type, {"standard", "big"}); }});
      return *cls;
    }
    case InstanceSpecsClass::Specs: {
      static auto* cls = new SpecsClass(SpecsDesc{
          "InstanceSpecsModel.Specs",
          nullptr,
          {{"cpus", nullptr, &variant_field<&ExplicitSpecs::cpus>},
           {"ram_gb", nullptr, &variant_field<&ExplicitSpecs::ram_gb>},
           {"cpu_architectures", nullptr, &variant_field<&ExplicitSpecs::cpu_architectures>},
           {"multiplier", nullptr, &variant_field<&ExplicitSpecs::multiplier>}},
          {py::constructor<&new_specs>({"cpus", "ram_gb", "cpu_architectures", "multiplier"})},
          &base_type,
          false,
          [](PyObject* type, const void*) {
            return set_match_args(type, {"cpus", "ram_gb", "cpu_architectures", "multiplier"});
          }});
      return *cls;
    }
  }
  throw client_core::Panic("no such instance-specification class");
}

PyResult<Ref> into_py(InstanceSpecsModel value) {
  const auto which =
      std::holds_alternative<InstanceTypeSpecs>(value) ? InstanceSpecsClass::InstanceType : InstanceSpecsClass::Specs;
  return instance_specs_class(which).wrap(std::move(value));
}

PyResult<Ref> to_value(const InstanceSpecsModel& v) { return into_py(v); }

using api_models::ManifestModel;
using api_models::WorkspaceClusterDefaultsModel;

OZ_MODEL_CLASS(ManifestModel, "ManifestModel", nullptr,
               {{"id", nullptr, &field<&ManifestModel::id>},
                {"workspace_id", nullptr, &field<&ManifestModel::workspace_id>},
                {"name", nullptr, &field<&ManifestModel::name>},
                {"instance_type", nullptr, &field<&ManifestModel::instance_type>},
                {"req_ram_gb", nullptr, &field<&ManifestModel::req_ram_gb>},
                {"req_cpu_cores", nullptr, &field<&ManifestModel::req_cpu_cores>},
                {"cpu_architectures", nullptr, &field<&ManifestModel::cpu_architectures>},
                {"req_storage", nullptr, &field<&ManifestModel::req_storage>},
                {"big_instance_type", nullptr, &field<&ManifestModel::big_instance_type>},
                {"req_big_instance_multiplier", nullptr, &field<&ManifestModel::req_big_instance_multiplier>},
                {"req_big_instance_storage", nullptr, &field<&ManifestModel::req_big_instance_storage>},
                {"cluster_size", nullptr, &field<&ManifestModel::cluster_size>},
                {"mode", nullptr, &field<&ManifestModel::mode>},
                {"idle_timeout_mins", nullptr, &field<&ManifestModel::idle_timeout_mins>},
                {"ostrel_version", nullptr, &field<&ManifestModel::ostrel_version>},
                {"python_version", nullptr, &field<&ManifestModel::python_version>},
                {"log_level", nullptr, &field<&ManifestModel::log_level>},
                {"requirements_txt", nullptr, &field<&ManifestModel::requirements_txt>},
                {"env_vars", nullptr, &field<&ManifestModel::env_vars>},
                {"live_cluster_id", nullptr, &field<&ManifestModel::live_cluster_id>}})

OZ_MODEL_CLASS(WorkspaceClusterDefaultsModel, "WorkspaceClusterDefaultsModel", nullptr,
               {{"instance_specs", "Instance specifications", &field<&WorkspaceClusterDefaultsModel::instance_specs>},
                {"storage", "Amount of disk storage (in GiB)", &field<&WorkspaceClusterDefaultsModel::storage>},
                {"cluster_size", "Number of compute nodes", &field<&WorkspaceClusterDefaultsModel::cluster_size>}})

}  // namespace ostrel_zurud::models
