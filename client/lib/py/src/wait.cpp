/*
 * Waits in short steps, so that Python signal handlers run between them and can end a long wait
 * with their exception.
 */
#include "ostrel_zurud/py/wait.hpp"

#include <algorithm>

#include "core_internal.hpp"

namespace ostrel_zurud::py {

PyResult<bool> wait_until(std::chrono::steady_clock::time_point deadline,
                          const std::function<bool(std::chrono::steady_clock::time_point until)>& done_by) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const auto until = std::min(deadline, Clock::now() + client_core::runtime::kSignalCheckInterval);
    // Completion wins over a pending error, and done_by runs once even when the deadline has
    // already passed.
    if (without_lock([&] { return done_by(until); })) return true;
    if (client_core::PyErrBox raised = detail::take_raised_in_step())
      return tl::unexpected(PyErrValue::from_handle(std::move(raised)));
    if (PyErr_CheckSignals() != 0) return fetched();
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace ostrel_zurud::py
