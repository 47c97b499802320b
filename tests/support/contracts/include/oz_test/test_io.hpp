#pragma once
// The io_context of the contracts' tests. The contracts take their executor
// from the caller, so their tests need nothing of the client core: this one is
// private, run by worker threads of its own for the rest of the process, as
// the client's runtime is. `run` drives one coroutine of a test to its end on
// it and hands back its value; an exception from the coroutine reaches the
// test.
//
// oz_test/run.hpp (the client's tests) gives the same two names on the
// client's runtime. Each pair sits in an inline namespace of its own: a test
// that includes both fails to compile (an ambiguous call) instead of running
// on the wrong one, and the two never clash in one program.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace oz_test {
inline namespace private_io {

// Built on first use, never torn down: its threads outlive every static
// destructor.
asio::io_context& test_io();
// True on one of test_io()'s threads, where waiting for its work would wait
// for the thread itself.
bool on_test_io();

template <class T>
T run(asio::awaitable<T> work) {
  if (on_test_io()) throw std::logic_error("oz_test::run on a thread of test_io() would wait for itself");
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto st = std::make_shared<Wait>();
  asio::co_spawn(
      asio::make_strand(test_io()),
      [st, w = std::move(work)]() mutable -> asio::awaitable<void> { st->value.emplace(co_await std::move(w)); },
      [st](std::exception_ptr e) {
        std::lock_guard lock(st->mu);
        st->error = e;
        st->done = true;
        st->cv.notify_all();
      });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done; });
  if (st->error) std::rethrow_exception(st->error);
  return std::move(*st->value);
}

}  // namespace private_io
}  // namespace oz_test
