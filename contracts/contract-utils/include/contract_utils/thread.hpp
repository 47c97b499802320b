#pragma once
// The one way every thread of the system is started.
//
// The system may refuse a thread at any moment of a process's life: no room
// for its stack under an address-space limit, no task left under the pid or
// thread limits (std::thread throws std::system_error), no memory for the
// thread's state (std::bad_alloc). The refusal is a value here, which the
// caller handles as a result of the work that needed the thread: nothing
// escapes into a destructor, a coroutine or the Python boundary (where it
// would be std::terminate or the panic exception), and a caller never waits
// for a thread that did not start.

#include <cerrno>
#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "contract_utils/text.hpp"

namespace contract_utils {

// A thread the system did not start, with its error number (ENOMEM when
// there was no memory for the thread's state).
struct ThreadRefused {
  int error_number = EAGAIN;
  // "Resource temporarily unavailable (os error 11)"; allocates, so a
  // caller that must not fail keeps the number and makes the text later.
  std::string text() const { return os_error_text(error_number); }
};

// A started thread running `f` (decay-copied, as std::thread does), or why
// there is none.
template <class F>
tl::expected<std::thread, ThreadRefused> start_thread(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return tl::unexpected(ThreadRefused{e.code().value() != 0 ? e.code().value() : EAGAIN});
  } catch (const std::bad_alloc&) {
    return tl::unexpected(ThreadRefused{ENOMEM});
  }
}

// As start_thread, for a thread nobody joins.
template <class F>
tl::expected<void, ThreadRefused> start_detached(F&& f) {
  auto t = start_thread(std::forward<F>(f));
  if (!t) return tl::unexpected(t.error());
  t->detach();
  return {};
}

// Adds threads running `f` to `threads` until it holds `count`, and stops
// at the first refusal, which it returns: the threads started until then
// stay in `threads`, joinable, for the caller to use or to stop and join.
// A place in the list is made before its thread starts, so a list that
// cannot grow is a refusal too, never a started thread dropped unjoined.
template <class F>
std::optional<ThreadRefused> start_threads(std::vector<std::thread>& threads, std::size_t count, const F& f) {
  while (threads.size() < count) {
    try {
      threads.emplace_back();
    } catch (const std::bad_alloc&) {
      return ThreadRefused{ENOMEM};
    } catch (const std::length_error&) {
      return ThreadRefused{ENOMEM};
    }
    auto t = start_thread(f);
    if (!t) {
      threads.pop_back();
      return t.error();
    }
    threads.back() = std::move(*t);
  }
  return std::nullopt;
}

}  // namespace contract_utils
