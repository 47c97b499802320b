/*
 * Takes the registered locks before a fork, so the child copies no state half changed under them;
 * afterwards the parent releases them, while the child renews them and their condition variables
 * in place.
 */
#include "contract_utils/fork_lock.hpp"

#include <pthread.h>

#include <mutex>
#include <vector>

namespace contract_utils::detail {
namespace {

struct Entry {
  void* lock;
  const ForkLockOps* ops;
  std::vector<std::condition_variable*> conds;
};

struct Registry {
  std::mutex mu;  // taken first by a fork, so no registration runs across it
  std::vector<Entry> entries;
};
Registry* g_registry = nullptr;

void before_fork() {
  g_registry->mu.lock();
  // Last registered, first taken: with A then B registered, B is locked before A.
  for (auto it = g_registry->entries.rbegin(); it != g_registry->entries.rend(); ++it) it->ops->lock(it->lock);
}

void after_fork_in_parent() {
  for (const Entry& e : g_registry->entries) e.ops->unlock(e.lock);
  g_registry->mu.unlock();
}

void after_fork_in_child() {
  for (const Entry& e : g_registry->entries) {
    e.ops->renew(e.lock);
    // Built over the old one without destroying it, since its destructor could wait for waiters
    // that exist only in the parent.
    for (std::condition_variable* c : e.conds) new (c) std::condition_variable;
  }
  new (&g_registry->mu) std::mutex;
}

Registry& registry() {
  static Registry* r = [] {
    g_registry = new Registry;  // lives until exit, as the locks it names
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return g_registry;
  }();
  return *r;
}

}  // namespace

void register_fork_lock(void* lock, const ForkLockOps& ops, std::initializer_list<std::condition_variable*> conds) {
  Registry& r = registry();
  std::lock_guard guard(r.mu);
  // Only the address of `ops` is kept, so it must outlive every later fork.
  r.entries.push_back(Entry{lock, &ops, conds});
}

}  // namespace contract_utils::detail
