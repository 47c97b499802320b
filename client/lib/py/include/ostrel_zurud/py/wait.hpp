#pragma once
// The blocking bridge of every Python-visible operation that waits for
// network work: the interpreter lock released, the work run on the process
// runtime raced with the signal check, the lock taken back, and the outcome
// as a Python result (an interrupt as the exception the signal handler
// raised, a ClientError as its Python exception).

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "client_core/error.hpp"
#include "client_core/runtime.hpp"
#include "ostrel_zurud/py/core.hpp"

namespace ostrel_zurud::py {

namespace detail {

template <class>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {};

template <class>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<client_core::Result<T>> : std::true_type {
  using Value = T;
};

// The work itself, or what a maker (called without the lock) gives.
template <class W>
auto make_work(W&& w) {
  if constexpr (IsAwaitable<std::decay_t<W>>::value) {
    return std::forward<W>(w);
  } else {
    return w();
  }
}

template <class W>
using Work = decltype(make_work(std::declval<W>()));

template <class>
struct WorkValue;
template <class T>
struct WorkValue<asio::awaitable<T>> {
  using Type = T;
};

// A Result's value, with its error raised; any other value as it is.
template <class T>
struct Outcome {
  using Type = T;
  static PyResult<T> of(T v) { return v; }
};
template <class T>
struct Outcome<client_core::Result<T>> {
  using Type = T;
  static PyResult<T> of(client_core::Result<T> r) { return OZ_TRY_MAP(std::move(r), into_py_err); }
};

template <class T>
PyResult<typename Outcome<T>::Type> outcome(client_core::runtime::BlockResult<T> r) {
  return Outcome<T>::of(OZ_TRY_MAP(std::move(r), PyErrValue::from_handle));
}

}  // namespace detail

// The value of the client result that an operation (an awaitable of
// client_core::Result<T>) gives: T. For code that makes another operation of
// the same type, which py::wait then takes alike.
template <class Op>
using ResultValue = typename detail::IsResult<typename detail::WorkValue<Op>::Type>::Value;

// Waits with the lock released. `work` is an awaitable, or a callable that
// makes one once the lock is released (for works that must not be made
// under it, such as the first use of the shared client). `child`: what a
// forked child does with it (client_core::runtime::block_on).
template <class W>
auto wait(W&& work, client_core::runtime::InForkedChild child = client_core::runtime::InForkedChild::Refuse)
    -> PyResult<typename detail::Outcome<typename detail::WorkValue<detail::Work<W>>::Type>::Type> {
  auto r = without_lock([&] { return client_core::runtime::block_on(detail::make_work(std::forward<W>(work)), child); });
  return detail::outcome(std::move(r));
}

// The same with the lock kept for the whole wait (the signal check takes it
// nested). Such a wait freezes every other Python thread, so no operation of
// the module waits this way: it is here for the test probe's sleep, which
// shows that the signal check still works on a thread holding the lock.
template <class W>
auto wait_holding_lock(W&& work)
    -> PyResult<typename detail::Outcome<typename detail::WorkValue<detail::Work<W>>::Type>::Type> {
  return detail::outcome(client_core::runtime::block_on(detail::make_work(std::forward<W>(work))));
}

// Waits with the lock released for what is not a work of the runtime (a
// task's end seen from outside, a count going down, threads returning):
// `done_by(until)` waits for it, giving up at `until`, and tells whether it
// came. The signal handlers run between slices of the signal-check interval,
// and a handler's exception ends the wait and is returned. Whether it came
// by `deadline`.
PyResult<bool> wait_until(std::chrono::steady_clock::time_point deadline,
                          const std::function<bool(std::chrono::steady_clock::time_point until)>& done_by);

// For the exit: refuses every later call_in_python, waits as wait_until does
// for those in progress to return, then lets go of the rest (their callers
// stop waiting for them). A handler's exception ends the wait and is returned.
PyResult<void> stop_calls_into_python(std::chrono::steady_clock::time_point deadline);

// For a step of the interpreter's exit, which the module's exit hook runs
// with the lock released: runs `step` holding the lock. The first error a
// step gives is what the hook raises once every step has run.
void at_exit_with_lock(PyResult<void> (*step)());

}  // namespace ostrel_zurud::py
