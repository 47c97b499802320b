// Manifests, cluster defaults and the instance specifications with their two
// variant classes.

#include "ostrel_zurud/models/convert.hpp"

#include "contract_utils/try.hpp"
#include "process_life/at_load.hpp"

namespace ostrel_zurud::models {
namespace {

using api_models::ExplicitSpecs;
using api_models::InstanceSpecsModel;
using api_models::InstanceTypeSpecs;
using py::PyResult;
using py::Ref;

// Reads one field of the alternative that M belongs to: for `&ExplicitSpecs::cpus` that is
// `ExplicitSpecs`. `std::get` throws std::bad_variant_access when the value holds another
// alternative, so an object's Python class and its stored alternative must match; the two
// constructors and `into_py` pair them up.
template <auto M>
PyResult<Ref> variant_field(const InstanceSpecsModel& specs) {
  using Alternative = typename MemberOf<decltype(M)>::Record;
  return to_value(std::get<Alternative>(specs).*M);
}

PyResult<Ref> new_instance_type(PyTypeObject* type, std::string standard, std::optional<std::string> big) {
  return py::new_instance(type, InstanceSpecsModel(InstanceTypeSpecs{std::move(standard), std::move(big)}));
}

// `cpus` and `ram_gb` have the same type, so their order must follow the names given to
// `py::constructor`; a swap would still compile. Numbers are stored as given, and an empty list or
// an absent multiplier is kept that way.
PyResult<Ref> new_specs(PyTypeObject* type, std::uint32_t cpus, std::uint32_t ram_gb,
                        std::vector<api_models::DBCPUArchitectureModel> architectures,
                        std::optional<std::uint32_t> multiplier) {
  return py::new_instance(type, InstanceSpecsModel(ExplicitSpecs{cpus, ram_gb, std::move(architectures), multiplier}));
}

// Handed to the variant descriptions as a function, so that describing a variant does not yet make
// the base type.
PyResult<PyTypeObject*> base_type() { return instance_specs_class(InstanceSpecsClass::Base).type(); }

// Sets `__match_args__`, which lets Python match by position: `case InstanceSpecsModel.Specs(c,
// r)` binds `cpus` to c and `ram_gb` to r. The names must be those of the class's properties.
PyResult<void> set_match_args(PyObject* type, std::initializer_list<const char*> names) {
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!args) return py::fetched();
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = PyUnicode_FromString(n);
    if (!s) return py::fetched();
    // The tuple owns each string from here on. If a later string cannot be made, releasing the
    // tuple frees the earlier ones and skips the places still empty.
    PyTuple_SetItem(args.get(), i++, s);  // steals
  }
  if (PyObject_SetAttrString(type, "__match_args__", args.get()) != 0) return py::fetched();
  return {};
}

// Hangs the variant classes on the base, so Python reaches them as
// `InstanceSpecsModel.InstanceType` and `InstanceSpecsModel.Specs`. The dependency runs both ways:
// their descriptions name `base_type`, so asking for either type here can come back to the base
// while its attributes are still being set.
PyResult<void> base_attrs(PyObject* type, const void*) {
  auto instance_type = OZ_TRY(instance_specs_class(InstanceSpecsClass::InstanceType).type());
  auto specs = OZ_TRY(instance_specs_class(InstanceSpecsClass::Specs).type());
  if (PyObject_SetAttrString(type, "InstanceType", reinterpret_cast<PyObject*>(instance_type)) != 0 ||
      PyObject_SetAttrString(type, "Specs", reinterpret_cast<PyObject*>(specs)) != 0)
    return py::fetched();
  return {};
}

using SpecsClass = ModelClass<InstanceSpecsModel>;
using SpecsDesc = ClassDesc<InstanceSpecsModel>;

}  // namespace

// Three Python classes share one C++ record type, so the class is picked by `which` and not by the
// type alone. The base has no properties or constructor of its own; each variant describes its
// own.
ModelClass<InstanceSpecsModel>& instance_specs_class(InstanceSpecsClass which) {
  switch (which) {
    case InstanceSpecsClass::Base: {
      // process life: none, a type made once under the interpreter lock, which a fork copies whole
      return *OZ_AT_LOAD(new SpecsClass(SpecsDesc{"InstanceSpecsModel", nullptr, {}, {}, nullptr, true, &base_attrs}));
    }
    case InstanceSpecsClass::InstanceType: {
      // process life: none, a type made once under the interpreter lock, which a fork copies whole
      return *OZ_AT_LOAD(new SpecsClass(SpecsDesc{
          "InstanceSpecsModel.InstanceType",
          nullptr,
          {py::property<&variant_field<&InstanceTypeSpecs::standard>>("standard"),
           py::property<&variant_field<&InstanceTypeSpecs::big>>("big")},
          {py::constructor<&new_instance_type>({"standard", "big"})},
          &base_type,
          false,
          [](PyObject* type, const void*) { return set_match_args(type, {"standard", "big"}); }}));
    }
    case InstanceSpecsClass::Specs: {
      // process life: none, a type made once under the interpreter lock, which a fork copies whole
      return *OZ_AT_LOAD(new SpecsClass(SpecsDesc{
          "InstanceSpecsModel.Specs",
          nullptr,
          {py::property<&variant_field<&ExplicitSpecs::cpus>>("cpus"),
           py::property<&variant_field<&ExplicitSpecs::ram_gb>>("ram_gb"),
           py::property<&variant_field<&ExplicitSpecs::cpu_architectures>>("cpu_architectures"),
           py::property<&variant_field<&ExplicitSpecs::multiplier>>("multiplier")},
          {py::constructor<&new_specs>({"cpus", "ram_gb", "cpu_architectures", "multiplier"})},
          &base_type,
          false,
          [](PyObject* type, const void*) {
            // Keeps the constructor's order, so `Specs(4, 16, ...)` and a positional pattern agree
            // that 4 is `cpus` and 16 is `ram_gb`.
            return set_match_args(type, {"cpus", "ram_gb", "cpu_architectures", "multiplier"});
          }}));
    }
  }
  throw client_core::Panic("no such instance-specification class");
}

// Wraps the value in the class of the alternative it holds, never in the plain base, so Python
// code can tell the two kinds apart by class.
PyResult<Ref> into_py(InstanceSpecsModel value) {
  // Whatever is not `InstanceTypeSpecs` counts as `Specs`. A third alternative would need its own
  // choice here, or reading its properties would throw in `std::get`.
  const auto which =
      std::holds_alternative<InstanceTypeSpecs>(value) ? InstanceSpecsClass::InstanceType : InstanceSpecsClass::Specs;
  return instance_specs_class(which).wrap(std::move(value));
}

// The const reference is copied into the by-value parameter, so the record keeps its specs and the
// Python object gets its own.
PyResult<Ref> to_value(const InstanceSpecsModel& v) { return into_py(v); }

using api_models::ManifestModel;
using api_models::WorkspaceClusterDefaultsModel;

// Each attribute has the name of the member it reads. Python code depends on the string, so it has
// to stay as it is even if the member is renamed.
OZ_MODEL_CLASS(ManifestModel, "ManifestModel", nullptr,
               {py::property<&field<&ManifestModel::id>>("id"),
                py::property<&field<&ManifestModel::workspace_id>>("workspace_id"),
                py::property<&field<&ManifestModel::name>>("name"),
                py::property<&field<&ManifestModel::instance_type>>("instance_type"),
                py::property<&field<&ManifestModel::req_ram_gb>>("req_ram_gb"),
                py::property<&field<&ManifestModel::req_cpu_cores>>("req_cpu_cores"),
                py::property<&field<&ManifestModel::cpu_architectures>>("cpu_architectures"),
                py::property<&field<&ManifestModel::req_storage>>("req_storage"),
                py::property<&field<&ManifestModel::big_instance_type>>("big_instance_type"),
                py::property<&field<&ManifestModel::req_big_instance_multiplier>>("req_big_instance_multiplier"),
                py::property<&field<&ManifestModel::req_big_instance_storage>>("req_big_instance_storage"),
                py::property<&field<&ManifestModel::cluster_size>>("cluster_size"),
                py::property<&field<&ManifestModel::mode>>("mode"),
                py::property<&field<&ManifestModel::idle_timeout_mins>>("idle_timeout_mins"),
                py::property<&field<&ManifestModel::ostrel_version>>("ostrel_version"),
                py::property<&field<&ManifestModel::python_version>>("python_version"),
                py::property<&field<&ManifestModel::log_level>>("log_level"),
                py::property<&field<&ManifestModel::requirements_txt>>("requirements_txt"),
                py::property<&field<&ManifestModel::env_vars>>("env_vars"),
                py::property<&field<&ManifestModel::live_cluster_id>>("live_cluster_id")})

OZ_MODEL_CLASS(WorkspaceClusterDefaultsModel, "WorkspaceClusterDefaultsModel", nullptr,
               {py::property<&field<&WorkspaceClusterDefaultsModel::instance_specs>>(
                    "instance_specs", "Instance specifications"),
                py::property<&field<&WorkspaceClusterDefaultsModel::storage>>(
                    "storage", "Amount of disk storage (in GiB)"),
                py::property<&field<&WorkspaceClusterDefaultsModel::cluster_size>>(
                    "cluster_size", "Number of compute nodes")})

}  // namespace ostrel_zurud::models
