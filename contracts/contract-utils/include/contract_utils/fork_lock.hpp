#pragma once
// Process-wide locks that a fork takes first. The forking thread holds each
// of them across the fork, so the child's copy is never one that a thread
// the child does not have was holding; the child then starts with the lock
// made anew (a read-write lock that the parent's thread took cannot be given
// back in the child: it knows its writer by a thread id that the fork
// changed).
//
// Condition variables waited on under the lock are made anew in the child
// too: a waiter of the parent's is still counted in the copy.
//
// Only for locks that live as long as the process: a registration is never
// undone. A fork takes the locks from the last registered to the first, so a
// lock that is held while another one is taken must be registered after it.
// The log output's lock, which is taken under the others, is registered when
// the program is loaded.

#include <condition_variable>
#include <initializer_list>
#include <new>

namespace contract_utils {

namespace detail {
struct ForkLockOps {
  void (*lock)(void*);
  void (*unlock)(void*);
  void (*renew)(void*);
};
void register_fork_lock(void* lock, const ForkLockOps& ops, std::initializer_list<std::condition_variable*> conds);
}  // namespace detail

template <class Lock, class... Conds>
void lock_across_fork(Lock& lock, Conds&... conds) {
  static constexpr detail::ForkLockOps kOps{
      [](void* l) { static_cast<Lock*>(l)->lock(); },
      [](void* l) { static_cast<Lock*>(l)->unlock(); },
      [](void* l) { new (l) Lock; },  // over the copy, which only the parent's threads could unlock
  };
  detail::register_fork_lock(&lock, kOps, {&conds...});
}

// A process-wide record, made on first use and never destroyed, whose lock
// `mu` a fork takes.
template <class T, class Lock>
T* new_with_fork_lock(Lock T::*mu) {
  auto* made = new T;
  lock_across_fork(made->*mu);
  return made;
}

}  // namespace contract_utils
