#pragma once
// Python-visible callables declared once. A row names the callable, lists
// its parameters (name, default as the signature shows it, keyword-only, a
// second name taken by keyword) and gives its implementation: a function
// whose parameters are the instance (for a method) and then the C++ types
// its arguments become, in the row's order. From the row follow the method
// table's entry, the binding of a call's arguments with the interpreter's
// texts naming "Class.method", the conversion of each argument in order
// with the note "while processing '<name>'", the instance's borrow for the
// call, and the doc string that gives __text_signature__.
//
//   py::method<+[](py::Shared<Value> self, Uuid id, std::optional<std::string> name) { ... }>(
//       "rename", {"id", py::opt("name")}),

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "contract_utils/try.hpp"
#include "ostrel_zurud/py/args.hpp"
#include "ostrel_zurud/py/class.hpp"
#include "ostrel_zurud/py/core.hpp"

namespace ostrel_zurud::py {

// The one cast of an entry function to the method table's type.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// --- the instance as an implementation receives it --------------------------

// The instance's value under a shared borrow, held for the call.
template <class V>
class Shared {
 public:
  static PyResult<Shared> take(PyObject* self) {
    auto* cell = reinterpret_cast<Cell<V>*>(self);
    if (!SharedBorrow::try_take(cell->flag)) return detail::already_mutably_borrowed();
    return Shared(SharedBorrow::adopt(cell->flag), cell->value, self);
  }
  const V& operator*() const { return *value_; }
  const V* operator->() const { return value_; }
  PyObject* object() const { return object_; }

 private:
  Shared(SharedBorrow b, const V& v, PyObject* o) : borrow_(std::move(b)), value_(&v), object_(o) {}
  SharedBorrow borrow_;
  const V* value_;
  PyObject* object_;
};

// The instance's value under an exclusive borrow, held for the call.
template <class V>
class Exclusive {
 public:
  static PyResult<Exclusive> take(PyObject* self) {
    auto* cell = reinterpret_cast<Cell<V>*>(self);
    if (!ExclusiveBorrow::try_take(cell->flag)) return detail::already_borrowed();
    return Exclusive(ExclusiveBorrow::adopt(cell->flag), cell->value, self);
  }
  V& operator*() const { return *value_; }
  V* operator->() const { return value_; }
  PyObject* object() const { return object_; }

 private:
  Exclusive(ExclusiveBorrow b, V& v, PyObject* o) : borrow_(std::move(b)), value_(&v), object_(o) {}
  ExclusiveBorrow borrow_;
  V* value_;
  PyObject* object_;
};

// --- parameters and binding ------------------------------------------------

struct Param {
  const char* name;
  const char* default_text = nullptr;  // shown in the text signature; null: required
  bool keyword_only = false;
  const char* alias = nullptr;  // a second keyword for it, not in the text signature
  constexpr Param(const char* n) : name(n) {}  // NOLINT: a name alone is a required parameter
  constexpr Param(const char* n, const char* dflt, bool kw) : name(n), default_text(dflt), keyword_only(kw) {}
  constexpr bool required() const { return default_text == nullptr; }
};
// A parameter that may be left out; its default as the signature shows it.
constexpr Param opt(const char* name, const char* default_text = "None") { return {name, default_text, false}; }
// Keyword-only.
constexpr Param kw(Param p) {
  p.keyword_only = true;
  return p;
}
// Also taken by the keyword `other`, so that callers of an older name keep
// working; both at once is a duplicate argument, named by the parameter.
constexpr Param alias(Param p, const char* other) {
  p.alias = other;
  return p;
}

enum class Kind { Method, Static, Function, Constructor, Property };

// What a callable's entry needs at call time; made with its row, completed
// (the owner's name) when the class is made.
struct Binding {
  std::string fname;  // "Class.method" as the binding errors name it
  std::vector<Param> params;
  std::string doc;    // "name(signature)\n--\n\n" and the documentation text
  // The parameter names as interned strings, made at the first call: the
  // keywords of a call are nearly always these very objects. Then the
  // aliases, each with the index of its parameter.
  std::vector<PyObject*> names = {};
  std::vector<std::pair<PyObject*, std::size_t>> aliases = {};
};

// Binds a call's arguments to one borrowed slot per parameter (null when not
// passed), with the interpreter's TypeError texts for bad argument lists:
// the fast-call form of methods and functions, and the (tuple, dict) form
// of constructors.
PyResult<void> bind_fastcall(Binding& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
PyResult<void> bind_tuple_dict(Binding& b, PyObject* args, PyObject* kwargs, PyObject** out);

// --- rows ---------------------------------------------------------------------

struct Row {
  Kind kind;
  PyMethodDef def{};      // methods and functions
  PyGetSetDef getset{};   // properties
  void* new_slot = nullptr;  // constructors: the tp_new entry
  Binding* binding = nullptr;
};

namespace detail {

// "(a, b=None, *, c=None)", with "$self, " first for a method.
std::string text_signature(std::span<const Param> params, bool self);
Binding* make_binding(Kind kind, const char* name, std::span<const Param> params, const char* text);

template <class>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <class Tuple, std::size_t From, class Seq>
struct Tail;
template <class Tuple, std::size_t From, std::size_t... I>
struct Tail<Tuple, From, std::index_sequence<I...>> {
  using Type = std::tuple<std::tuple_element_t<From + I, Tuple>...>;
};

template <class R>
PyResult<Ref> as_result(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, PyResult<Ref>>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<T, Ref>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<T, PyResult<void>>) {
    OZ_TRY(std::move(r));
    return none();
  } else {
    static_assert(sizeof(T) == 0, "an implementation returns PyResult<Ref>, Ref, PyResult<void> or void");
  }
}

// One argument into its slot of `values`; false (and the failure kept) when
// it does not convert.
template <class T, class Values>
bool take_argument(PyObject* obj, const Param& param, Values& slot, std::optional<PyErrValue>& failure) {
  auto r = extract<T>(obj, param.name);
  if (!r) {
    failure.emplace(std::move(r.error()));
    return false;
  }
  slot.emplace(std::move(*r));
  return true;
}

template <auto F, Kind K>
struct Entry {
  using Sig = Signature<decltype(F)>;
  static constexpr std::size_t kSelf = (K == Kind::Method || K == Kind::Constructor) ? 1 : 0;
  static constexpr std::size_t kArity = std::tuple_size_v<typename Sig::Args> - kSelf;
  using Args = typename Tail<typename Sig::Args, kSelf, std::make_index_sequence<kArity>>::Type;
  // process life: none, constant-initialized and set once by the row's registration as the program is loaded
  static inline Binding* binding = nullptr;  // constant-initialized: set by the row, whatever the order

  template <class... A>
  static PyResult<Ref> run(A&&... a) {
    if constexpr (std::is_void_v<typename Sig::Result>) {
      F(std::forward<A>(a)...);
      return none();
    } else if constexpr (std::is_same_v<typename Sig::Result, PyResult<Ref>>) {
      return F(std::forward<A>(a)...);
    } else {
      return as_result(F(std::forward<A>(a)...));
    }
  }

  // The arguments convert in order, the first failure ending the call, and
  // the implementation gets them after `lead` (the instance, or the type).
  template <std::size_t... I, class... Lead>
  static PyResult<Ref> convert_and_run([[maybe_unused]] PyObject** slots, std::index_sequence<I...>, Lead&&... lead) {
    if constexpr (kArity == 0) {
      return run(std::forward<Lead>(lead)...);
    } else {
      std::tuple<std::optional<std::tuple_element_t<I, Args>>...> values;
      std::optional<PyErrValue> failure;
      const bool ok = (... && take_argument<std::tuple_element_t<I, Args>>(slots[I], binding->params[I],
                                                                           std::get<I>(values), failure));
      if (!ok) return tl::unexpected(std::move(*failure));
      return run(std::forward<Lead>(lead)..., std::move(*std::get<I>(values))...);
    }
  }

  // A method borrows its instance first, as the frame of every method does.
  template <class Self>
  static PyResult<Ref> invoke(Self self, PyObject** slots) {
    constexpr auto seq = std::make_index_sequence<kArity>{};
    if constexpr (K == Kind::Method) {
      using S = std::tuple_element_t<0, typename Sig::Args>;
      if constexpr (std::is_same_v<S, PyObject*>) {
        return convert_and_run(slots, seq, self);
      } else {
        auto held = OZ_TRY(S::take(self));
        return convert_and_run(slots, seq, std::move(held));
      }
    } else if constexpr (K == Kind::Constructor) {
      return convert_and_run(slots, seq, self);
    } else {
      return convert_and_run(slots, seq);
    }
  }

  static PyResult<Ref> fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* slots[kArity > 0 ? kArity : 1];
    OZ_TRY(bind_fastcall(*binding, args, nargs, kwnames, slots));
    return invoke(self, slots);
  }
  static PyResult<Ref> noargs(PyObject* self) { return invoke(self, nullptr); }
  static PyResult<Ref> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* slots[kArity > 0 ? kArity : 1];
    OZ_TRY(bind_tuple_dict(*binding, args, kwargs, slots));
    return invoke(type, slots);
  }
};

template <auto F, Kind K>
Row make_row(const char* name, std::span<const Param> params, const char* text) {
  using E = Entry<F, K>;
  // The binding is the implementation's: one implementation, one row.
  if (E::binding) throw client_core::Panic(std::string("two rows share the implementation of ") + name);
  Row row{K};
  row.binding = E::binding = make_binding(K, name, params, text);
  if constexpr (K == Kind::Constructor) {
    row.new_slot = reinterpret_cast<void*>(&tp_new<&E::construct>);
  } else {
    const int flags = K == Kind::Static ? METH_STATIC : 0;
    if constexpr (E::kArity == 0) {
      row.def = PyMethodDef{name, as_cfunction(&noargs<&E::noargs>), METH_NOARGS | flags, row.binding->doc.c_str()};
    } else {
      row.def = PyMethodDef{name, as_cfunction(&fastcall<&E::fast>), METH_FASTCALL | METH_KEYWORDS | flags,
                            row.binding->doc.c_str()};
    }
  }
  return row;
}

template <auto F, Kind K, std::size_t N>
Row checked_row(const char* name, std::span<const Param> params, const char* text) {
  static_assert(N == Entry<F, K>::kArity, "a row names every parameter of its implementation, in order");
  return make_row<F, K>(name, params, text);
}

}  // namespace detail

// The documentation text of a callable, after its text signature: made by
// py::doc("..."), so that a lone parameter name never reads as one.
class Doc {
 public:
  constexpr Doc() = default;
  const char* text = nullptr;

 private:
  constexpr Doc(const char* t, int) : text(t) {}
  friend constexpr Doc doc(const char* text);
};
constexpr Doc doc(const char* text) { return Doc(text, 0); }

// A method of a class; the implementation's first parameter is the instance:
// Shared<V>, Exclusive<V> or the raw PyObject*.
template <auto F, std::size_t N>
Row method(const char* name, const Param (&params)[N], Doc doc = {}) {
  return detail::checked_row<F, Kind::Method, N>(name, params, doc.text);
}
template <auto F, std::size_t N>
Row method(const char* name, const std::array<Param, N>& params, Doc doc = {}) {
  return detail::checked_row<F, Kind::Method, N>(name, params, doc.text);
}
template <auto F>
Row method(const char* name, Doc doc = {}) {
  return detail::checked_row<F, Kind::Method, 0>(name, {}, doc.text);
}
// A static method (called on the class).
template <auto F, std::size_t N>
Row static_method(const char* name, const Param (&params)[N], Doc doc = {}) {
  return detail::checked_row<F, Kind::Static, N>(name, params, doc.text);
}
// A module function.
template <auto F, std::size_t N>
Row function(const char* name, const Param (&params)[N], Doc doc = {}) {
  return detail::checked_row<F, Kind::Function, N>(name, params, doc.text);
}
template <auto F>
Row function(const char* name, Doc doc = {}) {
  return detail::checked_row<F, Kind::Function, 0>(name, {}, doc.text);
}
// The constructor of a class (its class doc carries the text signature); the
// implementation's first parameter is the type being instantiated.
template <auto F, std::size_t N>
Row constructor(const Param (&params)[N]) {
  return detail::checked_row<F, Kind::Constructor, N>("__new__", params, nullptr);
}
template <auto F>
Row constructor() {
  return detail::checked_row<F, Kind::Constructor, 0>("__new__", {}, nullptr);
}

// Adds module functions to a module as attributes (no __all__): for the test
// probes, whose names are their own.
PyResult<void> add_functions(PyObject* module, std::span<const Row> rows);

// --- properties -----------------------------------------------------------------

namespace detail {

template <class>
struct GetterOf;
template <class V>
struct GetterOf<PyResult<Ref> (*)(const V&)> {
  using Value = V;
};
template <class>
struct SetterOf;
template <class V, class T>
struct SetterOf<void (*)(V&, T)> {
  using Value = V;
  using Arg = std::decay_t<T>;
};

template <auto Get, auto Set>
struct PropertyEntry {
  using V = typename GetterOf<decltype(Get)>::Value;
  // process life: none, constant-initialized and set once by the row's registration as the program is loaded
  static inline Binding* binding = nullptr;  // constant-initialized, as for methods

  static PyResult<Ref> get(PyObject* self, void*) {
    auto* cell = reinterpret_cast<Cell<V>*>(self);
    if (!SharedBorrow::try_take(cell->flag)) return already_mutably_borrowed();
    const SharedBorrow held = SharedBorrow::adopt(cell->flag);
    return Get(cell->value);
  }
  // The new value is converted first; only then is the instance borrowed.
  static PyResult<void> set(PyObject* self, PyObject* value, void*) {
    using T = typename SetterOf<decltype(Set)>::Arg;
    if (!value) return type_error("can't delete attribute");
    auto converted = OZ_TRY(extract<T>(value, binding->fname));
    auto held = OZ_TRY(Exclusive<V>::take(self));
    Set(*held, std::move(converted));
    return {};
  }
};

}  // namespace detail

// An attribute read under a shared borrow (`Get(const V&)`) and, with `Set`
// (`Set(V&, T)`), written under an exclusive one after the value converts.
template <auto Get, auto Set = nullptr>
Row property(const char* name, const char* doc = nullptr) {
  using E = detail::PropertyEntry<Get, Set>;
  Row row{Kind::Property};
  ::setter set = nullptr;
  if constexpr (!std::is_same_v<decltype(Set), std::nullptr_t>) {
    // The setter's conversion names the attribute.
    row.binding = E::binding = new Binding{name, {}, {}};  // lives with the type
    set = &set_entry<&E::set>;
  }
  row.getset = PyGetSetDef{name, &getter<&E::get>, set, doc, nullptr};
  return row;
}

}  // namespace ostrel_zurud::py
