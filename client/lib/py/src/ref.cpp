// Owned references, and the releases queued by threads without the
// interpreter lock until an entry that holds it drains them.
#include "ostrel_zurud/py/ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "process_life/process_life.hpp"
#include "core_internal.hpp"
#include "ostrel_zurud/py/lock.hpp"

namespace ostrel_zurud::py {
namespace {

struct PendingPool {
  process_life::Mutex mu;
  std::vector<PyObject*> refs;
  std::atomic<bool> dirty{false};
};
PendingPool& pool() {
  // A child whose copy a worker held would wait for it at its first call.
  // process life: the releases queued without the interpreter lock
  return *OZ_AT_LOAD(process_life::new_with_fork_lock(process_life::Row::pending_releases, &PendingPool::mu));
}

}  // namespace

Ref::Ref(const Ref& other) : obj_(other.obj_) {
  // Copies are made only with the lock held.
  Py_XINCREF(obj_);
}

Ref& Ref::operator=(const Ref& other) {
  if (this != &other) {
    Py_XINCREF(other.obj_);
    reset();
    obj_ = other.obj_;
  }
  return *this;
}

Ref& Ref::operator=(Ref&& other) noexcept {
  if (this != &other) {
    reset();
    obj_ = std::exchange(other.obj_, nullptr);
  }
  return *this;
}

void release_later(PyObject* o) {
  if (!o) return;
  // A thread may be inside Python when the finalizing interpreter ends it,
  // at the exit or while the module is still being imported: its references
  // are then dropped by the unwinding, without the lock, and must be queued,
  // not released. The entry count alone cannot tell.
  if (gil_held() && detail::really_holds_lock()) {
    Py_DECREF(o);
    return;
  }
  auto& p = pool();
  std::lock_guard lock(p.mu);
  p.refs.push_back(o);
  p.dirty.store(true, std::memory_order_release);
}

void drain_pending_releases() {
  auto& p = pool();
  if (!p.dirty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> refs;
  {
    std::lock_guard lock(p.mu);
    refs.swap(p.refs);
    p.dirty.store(false, std::memory_order_release);
  }
  for (PyObject* o : refs) Py_DECREF(o);
}

}  // namespace ostrel_zurud::py
