#include "oz_py/method.hpp"

namespace ostrel_zurud::py::detail {

std::string text_signature(std::span<const Param> params, bool self) {
  std::string out = "(";
  bool first = true;
  auto add = [&](std::string_view part) {
    if (!first) out += ", ";
    out += part;
    first = false;
  };
  if (self) add("$self");
  bool keyword_only = false;
  for (const Param& p : params) {
    if (p.keyword_only && !keyword_only) {
      add("*");
      keyword_only = true;
    }
    add(p.required() ? std::string(p.name) : std::string(p.name) + "=" + p.default_text);
  }
  return out + ")";
}

Binding* make_binding(Kind kind, const char* name, std::span<const Param> params, const char* text) {
  // Kept for the process: the method table points into it.
  auto* b = new Binding{name, std::vector<Param>(params.begin(), params.end()), {}, text};
  if (kind != Kind::Constructor)
    b->doc = std::string(name) + text_signature(params, kind == Kind::Method) + "\n--\n\n" + (text ? text : "");
  return b;
}

}  // namespace ostrel_zurud::py::detail

namespace ostrel_zurud::py {

PyResult<void> add_functions(PyObject* module, std::span<const Row> rows) {
  for (const Row& row : rows) {
    Ref fn = Ref::steal(PyCFunction_New(const_cast<PyMethodDef*>(&row.def), module));
    if (!fn || PyModule_AddObject(module, row.def.ml_name, fn.get()) != 0) return fetched();
    (void)fn.release();  // the module holds it now
  }
  return {};
}

}  // namespace ostrel_zurud::py
