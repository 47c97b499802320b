#pragma once
// Classes of the module: instance layout with a borrow flag, method blocks
// collected at load time into per-class registries, type objects created on
// first use, and the shared deallocation.

#include <atomic>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "ostrel_zurud/py/core.hpp"

namespace ostrel_zurud::py {

// 0: free; > 0: that many shared borrows; -1: one exclusive borrow.
// Changed with the interpreter lock held, but for one case: a thread that
// the finalizing interpreter ends drops its borrows without it. Atomic (and
// relaxed, so as cheap as a plain long) to keep that case defined.
struct BorrowFlag {
  std::atomic<long> state{0};
};

template <class T>
struct Cell {
  PyObject ob_base;
  T value;
  BorrowFlag flag;
};

namespace detail {
tl::unexpected<PyErrValue> already_mutably_borrowed();
tl::unexpected<PyErrValue> already_borrowed();
}  // namespace detail

class SharedBorrow {
 public:
  static PyResult<SharedBorrow> take(BorrowFlag& f) {
    if (!try_take(f)) return detail::already_mutably_borrowed();
    return SharedBorrow(&f);
  }
  // The borrow itself, for a caller that reports the refusal its own way.
  static bool try_take(BorrowFlag& f) {
    const long s = f.state.load(std::memory_order_relaxed);
    if (s < 0) return false;
    f.state.store(s + 1, std::memory_order_relaxed);
    return true;
  }
  // Owns a borrow that try_take took.
  static SharedBorrow adopt(BorrowFlag& f) { return SharedBorrow(&f); }
  SharedBorrow(SharedBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (flag_) flag_->state.store(flag_->state.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }

 private:
  explicit SharedBorrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  static PyResult<ExclusiveBorrow> take(BorrowFlag& f) {
    if (!try_take(f)) return detail::already_borrowed();
    return ExclusiveBorrow(&f);
  }
  static bool try_take(BorrowFlag& f) {
    if (f.state.load(std::memory_order_relaxed) != 0) return false;
    f.state.store(-1, std::memory_order_relaxed);
    return true;
  }
  static ExclusiveBorrow adopt(BorrowFlag& f) { return ExclusiveBorrow(&f); }
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (flag_) flag_->state.store(0, std::memory_order_relaxed);
  }

 private:
  explicit ExclusiveBorrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

struct Row;  // method.hpp

// One block of a class's rows (methods, its constructor, properties),
// declared apart from the class.
struct MethodBlock {
  std::span<const Row> rows;
  MethodBlock* next = nullptr;
};

struct MethodRegistry {
  std::atomic<MethodBlock*> head{nullptr};
};

// Lock-free push, run by static constructors when the library loads.
void push_method_block(MethodRegistry& registry, MethodBlock* node);

struct ClassSpec {
  // The class's Python name; __module__ is "builtins". A dotted name
  // ("Outer.Inner") becomes the type's __qualname__.
  const char* name;
  // The documentation text; the constructor's row puts its text signature
  // before it.
  const char* doc = nullptr;
  int basicsize = 0;
  destructor dealloc = nullptr;
  MethodRegistry* registry = nullptr;
  PyType_Slot* builtin_slots = nullptr;     // getters, special methods; zero-terminated
  std::span<const Row> rows = {};           // the class's own rows
  // Sets the class attributes (enum variants, nested classes) once per type.
  PyResult<void> (*fill_class_attrs)(PyObject* type, const void* context) = nullptr;
  const void* context = nullptr;
  // The one base class (object when null).
  PyResult<PyTypeObject*> (*base)() = nullptr;
  // Only a class meant as a base of its own variant classes may be subclassed.
  bool basetype = false;
};

struct TypeCell {
  PyTypeObject* type = nullptr;
  bool attrs_filled = false;
};

// One class as its component gives it to the module, by Python name: the
// module registers the classes (in its own order), a test probe adopts them
// from the module.
struct ClassEntry {
  const char* name;
  // The class's type, made on first use (an enum class with its variants).
  PyResult<PyTypeObject*> (*type)();
  // Takes the type made by another copy of this code (the module's).
  PyResult<void> (*adopt)(PyTypeObject* type);
};

// The class's type object, created on first use (retried after a failure).
// A class without a constructor (no Py_tp_new among its slots) cannot be
// instantiated: the default object.__new__ would hand Python an instance
// whose value was never constructed. Instances have no __dict__, no weak
// references and take no part in garbage collection.
PyResult<PyTypeObject*> type_object(TypeCell& cell, const ClassSpec& spec);

// Allocates an instance of `type` holding `value`, with a clear borrow flag.
template <class T>
PyResult<Ref> new_instance(PyTypeObject* type, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc ? alloc(type, 0) : nullptr;
  if (!obj) return fetched();
  auto* cell = reinterpret_cast<Cell<T>*>(obj);
  new (&cell->value) T(std::move(value));
  new (&cell->flag) BorrowFlag();
  return Ref::steal(obj);
}

// An argument that must be an instance of a class holding a V (or of a
// subclass): a copy of its value, taken under a shared borrow. `cls` names
// the class in the TypeError.
template <class V>
PyResult<V> copy_of(PyObject* obj, PyResult<PyTypeObject*> (*type)(), const char* cls) {
  PyTypeObject* t = OZ_TRY(type());
  if (!PyObject_TypeCheck(obj, t)) return not_instance(obj, cls);
  auto* cell = reinterpret_cast<Cell<V>*>(obj);
  auto borrow = OZ_TRY(SharedBorrow::take(cell->flag));
  return cell->value;
}

namespace detail {
void free_instance(PyObject* self);
}

// tp_dealloc for classes whose value is a T.
template <class T>
void dealloc(PyObject* self) {
  detail::enter_unraisable([](void* p) { reinterpret_cast<Cell<T>*>(p)->value.~T(); }, self);
  detail::free_instance(self);
}

}  // namespace ostrel_zurud::py
