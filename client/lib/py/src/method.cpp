/*
 * Matches the arguments of a Python call to a declared parameter list and builds the docstrings
 * that describe it. A Binding is created once and then serves every call: a bind function checks
 * the positional count, fills one slot per parameter, places keywords over the empty slots and
 * finally looks for missing ones. That order matters, since a slot already filled is how a
 * duplicate is noticed. Slots hold borrowed references, and a null one left after success is an
 * optional parameter that was not given.
 */
#include "ostrel_zurud/py/method.hpp"

#include <cstring>

#include "contract_utils/try.hpp"

namespace ostrel_zurud::py::detail {

namespace {

// With a required a and a keyword-only b whose default text is 1, this appends "(a, *, b=1)", or
// "($self, a, *, b=1)" for a method. The bare star goes in once, before the first keyword-only
// parameter.
void append_signature(std::string& out, std::span<const Param> params, bool self) {
  out += '(';
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (self) {
    separate();
    out += "$self";
  }
  bool keyword_only = false;
  for (const Param& p : params) {
    if (p.keyword_only && !keyword_only) {
      separate();
      out += '*';
      keyword_only = true;
    }
    separate();
    out += p.name;
    if (!p.required()) {
      out += '=';
      out += p.default_text;
    }
  }
  out += ')';
}

}  // namespace

std::string text_signature(std::span<const Param> params, bool self) {
  std::string out;
  append_signature(out, params, self);
  return out;
}

Binding* make_binding(Kind kind, const char* name, std::span<const Param> params, const char* text) {
  // Kept for the process: the method table points into it.
  auto* b = new Binding{name, std::vector<Param>(params.begin(), params.end())};
  // A constructor gets no doc here; text_signature gives the signature alone.
  if (kind != Kind::Constructor) {
    b->doc.reserve(64 + (text ? std::strlen(text) : 0));
    b->doc = name;
    append_signature(b->doc, params, kind == Kind::Method);
    // CPython splits the docstring at this marker: what precedes it becomes __text_signature__,
    // the rest __doc__. It must follow the closing parenthesis directly.
    b->doc += "\n--\n\n";
    if (text) b->doc += text;
  }
  return b;
}

}  // namespace ostrel_zurud::py::detail

namespace ostrel_zurud::py {
namespace {

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// Missing positional parameters are reported first, and keyword-only ones only when no positional
// is missing, so one error never mixes the two.
PyResult<void> check_missing(const Binding& b, PyObject** out) {
  std::vector<std::string> missing_pos, missing_kw;
  for (std::size_t i = 0; i < b.params.size(); ++i) {
    if (!out[i] && b.params[i].required())
      (b.params[i].keyword_only ? missing_kw : missing_pos).push_back(b.params[i].name);
  }
  auto report = [&](const std::vector<std::string>& names, const char* kind) {
    return type_error(b.fname + "() missing " + std::to_string(names.size()) + " required " + kind + " argument" +
                      (names.size() > 1 ? "s" : "") + ": " + join_names(names));
  };
  if (!missing_pos.empty()) return report(missing_pos, "positional");
  if (!missing_kw.empty()) return report(missing_kw, "keyword-only");
  return {};
}

// The names and aliases as interned strings, kept with the binding once all
// are made.
PyResult<void> intern_names(Binding& b) {
  std::vector<PyObject*> names;
  std::vector<std::pair<PyObject*, std::size_t>> aliases;
  for (std::size_t i = 0; i < b.params.size(); ++i) {
    PyObject* name = PyUnicode_InternFromString(b.params[i].name);
    if (!name) return fetched();
    names.push_back(name);
    if (!b.params[i].alias) continue;
    PyObject* alias = PyUnicode_InternFromString(b.params[i].alias);
    if (!alias) return fetched();
    aliases.emplace_back(alias, i);
  }
  b.names = std::move(names);
  b.aliases = std::move(aliases);
  return {};
}

// The parameter's slot for a keyword, a name before an alias: by identity
// first (the interpreter interns the names a call spells out), else by value.
PyResult<void> place_keyword(Binding& b, PyObject* key, PyObject* value, PyObject** out) {
  if (b.names.empty()) OZ_TRY(intern_names(b));
  // One past the last index stands for "not found" in the searches below.
  const std::size_t none = b.names.size();
  std::size_t i = 0;
  while (i < none && b.names[i] != key) ++i;
  for (std::size_t a = 0; i == none && a < b.aliases.size(); ++a)
    if (b.aliases[a].first == key) i = b.aliases[a].second;
  if (i == none) {
    if (!PyUnicode_Check(key)) return type_error(b.fname + "() keywords must be strings");
    for (i = 0; i < none; ++i) {
      const int cmp = PyUnicode_Compare(key, b.names[i]);
      // PyUnicode_Compare returns -1 both for "less than" and for failure, so only the error
      // indicator tells them apart.
      if (cmp == -1 && PyErr_Occurred()) return fetched();
      if (cmp == 0) break;
    }
    for (std::size_t a = 0; i == none && a < b.aliases.size(); ++a) {
      const int cmp = PyUnicode_Compare(key, b.aliases[a].first);
      if (cmp == -1 && PyErr_Occurred()) return fetched();
      if (cmp == 0) i = b.aliases[a].second;
    }
  }
  if (i == none) {
    auto text = OZ_TRY(str_utf8(key));
    return type_error(b.fname + "() got an unexpected keyword argument '" + text + "'");
  }
  // Catches a keyword that repeats a positional argument, and also a name given together with its
  // alias, as both lead to the same slot.
  if (out[i]) return type_error(b.fname + "() got multiple values for argument '" + b.params[i].name + "'");
  out[i] = value;
  return {};
}

// Counts parameters up to the first keyword-only one, so those must come last in the list. For (a,
// *, b), two positional arguments fail with "takes 1 positional argument but 2 were given".
PyResult<void> check_positional(const Binding& b, Py_ssize_t nargs) {
  std::size_t positional = 0;
  while (positional < b.params.size() && !b.params[positional].keyword_only) ++positional;
  if (static_cast<std::size_t>(nargs) <= positional) return {};
  return type_error(b.fname + "() takes " + std::to_string(positional) + " positional argument" +
                    (positional == 1 ? "" : "s") + " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") +
                    " given");
}

}  // namespace

// Here out needs room for b.params.size() pointers, and nargs must be the plain count, without the
// vectorcall offset flag. Binding is not const because the first keyword fills its interned names.
PyResult<void> bind_fastcall(Binding& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  OZ_TRY(check_positional(b, nargs));
  for (std::size_t i = 0; i < b.params.size(); ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_Size(kwnames);
    // In the vectorcall layout keyword values follow the positional ones in args, in the order of
    // kwnames.
    for (Py_ssize_t i = 0; i < nk; ++i) OZ_TRY(place_keyword(b, PyTuple_GetItem(kwnames, i), args[nargs + i], out));
  }
  return check_missing(b, out);
}

// The same binding for the tuple and dict convention; either may be null, which counts as empty.
PyResult<void> bind_tuple_dict(Binding& b, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  OZ_TRY(check_positional(b, nargs));
  for (std::size_t i = 0; i < b.params.size(); ++i)
    out[i] = i < static_cast<std::size_t>(nargs) ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) OZ_TRY(place_keyword(b, k, v, out));
  }
  return check_missing(b, out);
}

PyResult<void> add_functions(PyObject* module, std::span<const Row> rows) {
  for (const Row& row : rows) {
    // The function object keeps a pointer to row.def, so the rows must outlive it.
    Ref fn = Ref::steal(PyCFunction_New(const_cast<PyMethodDef*>(&row.def), module));
    // PyModule_AddObject takes over the reference only on success; on failure fn still owns it and
    // drops it.
    if (!fn || PyModule_AddObject(module, row.def.ml_name, fn.get()) != 0) return fetched();
    (void)fn.release();  // the module holds it now
  }
  return {};
}

}  // namespace ostrel_zurud::py
