#pragma once
// Owned references, which may be dropped off the interpreter lock: the
// release is then queued until an entry that holds the lock drains it
// (ref.cpp).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace ostrel_zurud::py {

// Releases `o` now when the lock is held, else queues it.
void release_later(PyObject* o);

// An owned reference. Dropping it without the interpreter lock queues the
// release for the next entry that holds the lock.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other);
  Ref& operator=(const Ref& other);
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept;
  ~Ref() {
    if (obj_) reset();
  }

  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }
  void reset() {
    if (PyObject* o = std::exchange(obj_, nullptr)) release_later(o);
  }

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Releases every reference queued by threads that did not hold the lock.
void drain_pending_releases();

}  // namespace ostrel_zurud::py
