#pragma once
// Background tasks that end with their owner: every task runs on a strand of
// its own on the runtime, and dropping the set (from any thread, a Python
// thread included) posts the cancellation of every task still running and
// returns at once. A cancelled task stops at the wait where it stands, and
// what it owns is released as it unwinds on the workers.

#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "client_core/runtime.hpp"

namespace client_core::runtime {

class TaskSet {
 public:
  // Tasks go onto `executor` (default: the process runtime).
  TaskSet() = default;
  explicit TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& o) noexcept {
    if (this != &o) {
      abort_all();
      tasks_ = std::move(o.tasks_);
      executor_ = std::move(o.executor_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  // Starts `task`; it runs until it finishes or the set is dropped. An
  // exception that escapes it (its own cancellation included) ends only it,
  // unreported: a task whose failure someone must hear of reports it itself.
  void spawn(asio::awaitable<void> task) {
    asio::any_io_executor base = executor_ ? executor_ : asio::any_io_executor(runtime().executor());
    auto t = std::make_shared<Task>(asio::make_strand(base));
    asio::co_spawn(t->strand, std::move(task),
                   asio::bind_cancellation_slot(t->signal.slot(), [t](std::exception_ptr) {
                     std::lock_guard lock(t->mu);
                     t->done = true;
                   }));
    tasks_.push_back(std::move(t));
  }

  std::size_t size() const { return tasks_.size(); }

  // Posts the cancellation of every task and forgets them. In a forked
  // child the tasks are the parent's: they are forgotten untouched.
  void abort_all() {
    if (forked_child()) {
      abandon(std::move(tasks_));
      tasks_.clear();
      return;
    }
    for (auto& t : tasks_) {
      asio::post(t->strand, [t] {
        {
          std::lock_guard lock(t->mu);
          if (t->done) return;
        }
        t->signal.emit(asio::cancellation_type::all);
      });
    }
    tasks_.clear();
  }

 private:
  struct Task {
    explicit Task(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::mutex mu;
    bool done = false;
  };
  asio::any_io_executor executor_;
  std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace client_core::runtime
