#pragma once
// Runs one coroutine of a test to its end on the process-wide runtime, as the
// client runs its own work, and hands back its value. An exception from the
// coroutine reaches the test; an interruption (which no test asks for) is a
// failure of the test itself.
//
// The contracts' tests have the same two names on a private io_context
// (oz_test/test_io.hpp); the inline namespaces keep a test from mixing them.

#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>

#include "client_core/runtime.hpp"

namespace oz_test {
inline namespace process_runtime {

// The runtime's io_context, for the components that take their executor from
// their caller.
inline asio::io_context& test_io() { return client_core::runtime::runtime().io(); }

template <class T>
T run(asio::awaitable<T> work) {
  auto r = client_core::runtime::block_on(std::move(work));
  if (!r) throw std::runtime_error("a test's coroutine was interrupted");
  return std::move(*r);
}

}  // namespace process_runtime
}  // namespace oz_test
