// Calls into Python from the runtime's threads, each on a thread of its own
// that holds the interpreter lock, and their stop at the exit.
#include "ostrel_zurud/py/lock.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core_internal.hpp"
#include "ostrel_zurud/py/ref.hpp"
#include "ostrel_zurud/py/wait.hpp"
#include "process_life/process_life.hpp"

namespace ostrel_zurud::py {

using detail::t_gil_count;

namespace {

struct PythonCalls {
  process_life::Mutex mu;
  std::condition_variable_any cv;
  bool stopped = false;
  bool abandoned = false;  // the exit stopped waiting for those in progress
  int running = 0;
};
PythonCalls& python_calls() {
  // process life: the calls into Python from the runtime's threads
  return *OZ_AT_LOAD([] {
    auto* made = new PythonCalls;  // used by threads still running at exit
    // process life: the calls into Python from the runtime's threads
    process_life::lock_across_fork(process_life::Row::python_calls, made->mu, made->cv);
    return made;
  }());
}

struct PythonCall {
  std::function<void()> body;
  bool finished = false;  // both under python_calls().mu
  bool ran = false;
};

// The thread of one call. Nothing on its stack between the interpreter and
// the thread's start has a destructor that takes the lock: the interpreter
// may end the thread inside the body.
void run_python_call(void* raw) {
  std::unique_ptr<std::shared_ptr<PythonCall>> owned(static_cast<std::shared_ptr<PythonCall>*>(raw));
  PythonCall& call = **owned;
  bool ran = false;
  if (!must_leave_interpreter()) {
    const PyGILState_STATE state = PyGILState_Ensure();
    ++t_gil_count;
    try {
      call.body();
      ran = true;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The body reports its own failures; an escaped one only ends it.
    }
    drain_pending_releases();
    --t_gil_count;
    PyGILState_Release(state);
  }
  auto& calls = python_calls();
  {
    std::lock_guard lock(calls.mu);
    call.finished = true;
    call.ran = ran;
    --calls.running;
  }
  calls.cv.notify_all();
}

}  // namespace

bool call_in_python(std::function<void()> body) {
  auto& calls = python_calls();
  auto call = std::make_shared<PythonCall>(PythonCall{std::move(body)});
  {
    std::lock_guard lock(calls.mu);
    if (calls.stopped) return false;
    ++calls.running;
  }
  auto* arg = new std::shared_ptr<PythonCall>(call);
  if (PyThread_start_new_thread(&run_python_call, arg) == static_cast<unsigned long>(-1)) {
    delete arg;
    std::lock_guard lock(calls.mu);
    --calls.running;
    return false;
  }
  std::unique_lock lock(calls.mu);
  calls.cv.wait(lock, [&] { return call->finished || calls.abandoned; });
  return call->ran;
}

PyResult<void> stop_calls_into_python(std::chrono::steady_clock::time_point deadline) {
  auto& calls = python_calls();
  {
    std::lock_guard lock(calls.mu);
    calls.stopped = true;
  }
  auto returned = wait_until(deadline, [&](std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(calls.mu);
    return calls.cv.wait_until(lock, until, [&] { return calls.running == 0; });
  });
  {
    std::lock_guard lock(calls.mu);
    calls.abandoned = true;
  }
  calls.cv.notify_all();
  if (!returned) return tl::unexpected(std::move(returned.error()));
  return {};
}

}  // namespace ostrel_zurud::py
