#pragma once
// The contract tests' own runtime: one io_context run by two threads for the
// whole test binary, and a blocking wait for one awaitable on it. The
// contracts take their executor from the caller; these tests are that caller.

#include <future>
#include <thread>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace contract_testing {

inline asio::io_context& test_io() {
  // Leaked on purpose: worker threads may still run while the binary exits.
  static asio::io_context* io = [] {
    auto* ctx = new asio::io_context;
    for (int i = 0; i < 2; ++i)
      std::thread([ctx] {
        auto guard = asio::make_work_guard(*ctx);
        ctx->run();
      }).detach();
    return ctx;
  }();
  return *io;
}

template <class T>
T block_on(asio::awaitable<T> work) {
  return asio::co_spawn(test_io(), std::move(work), asio::use_future).get();
}

}  // namespace contract_testing
