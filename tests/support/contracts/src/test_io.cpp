#include "oz_test/test_io.hpp"

#include <cstddef>
#include <thread>

#include <asio/executor_work_guard.hpp>

namespace oz_test {
inline namespace private_io {

namespace {

thread_local bool t_on_test_io = false;

struct Pool {
  asio::io_context io;
  // Keeps the threads' run() from returning: the pool is never shut down.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

}  // namespace

asio::io_context& test_io() {
  // As many threads as the client's runtime starts by default.
  static Pool* pool = [] {
    auto* p = new Pool;
    const unsigned n = std::thread::hardware_concurrency();
    for (std::size_t i = 0; i < (n == 0 ? 1 : n); ++i) {
      std::thread([p] {
        t_on_test_io = true;
        p->io.run();
      }).detach();
    }
    return p;
  }();
  return pool->io;
}

bool on_test_io() { return t_on_test_io; }

}  // namespace private_io
}  // namespace oz_test
