#pragma once
// The process runtime (one io_context run by a pool of worker threads) and
// the blocking bridge through which Python threads wait for network work.
//
// block_on starts the work on the runtime with a cancellation slot and waits
// on a condition in 100 ms slices; between slices the signal checker (installed
// by the binding layer) takes the interpreter lock and runs the Python signal
// handlers. An exception from a handler ends the wait at once, cancels the
// work and is handed back in place of the work's result.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <tl/expected.hpp>

#include "client_core/error.hpp"

namespace client_core::runtime {

class Runtime {
 public:
  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  std::size_t worker_count() const { return workers_; }

 private:
  friend class Start;
  Runtime() : guard_(io_.get_executor()) {}
  asio::io_context io_;
  // Keeps the workers' run() from returning: the runtime is never shut down.
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::size_t workers_ = 0;
  // Set when not every worker could start: those that did leave, and are joined.
  std::atomic<bool> given_up_{false};
};

// Thrown on the calling thread by everything that needs the runtime when
// this process cannot have it: the call's attempt to start it failed (a
// worker thread that could not be started, as under an address-space limit),
// or ForkedProcess below.
// Nothing broke, so the binding layer turns it into an exception with its
// text, not a panic.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown on the calling thread by everything that needs the runtime in a
// process forked from the one that started it. A fork copies no thread: the
// child has none of the workers, and the connections it inherited are the
// parent's, which the child must neither use nor close.
class ForkedProcess : public Unavailable {
 public:
  using Unavailable::Unavailable;
};

// True in a process forked (at any depth) from the one whose runtime was
// started: every runtime-bound object here, a channel, a task, a client, is
// that process's, and is neither used nor torn down here.
bool forked_child();
// The text every refusal there gives, naming both processes.
std::string fork_refusal_text();
// Throws ForkedProcess in such a process.
void refuse_in_forked_child();

// What a blocking wait does in such a process.
enum class InForkedChild {
  // ForkedProcess at once: the work needs the parent's threads.
  Refuse,
  // The work runs on the calling thread instead: a work that touches only
  // what this process made itself (the control-plane client it builds for
  // itself, whose every request is refused at once). A wait of the work for
  // anything else would never end; it ends in ForkedProcess once nothing has
  // run for a signal-check interval.
  RunHere,
};

// Keeps `value` for the rest of the process without ever running its
// destructor: what a forked child holds of its parent's runtime is let go of
// this way, since tearing it down would touch the parent's connections and
// locks that threads which do not exist here may hold.
template <class T>
void abandon(T&& value) {
  (void)new std::decay_t<T>(std::forward<T>(value));
}

// The process runtime, built on first use (worker count from
// OSTREL_ZURUD_WORKER_THREADS, else the processor count) and kept for the
// process's life. A failed build is the failure of the call that tried it
// alone: the next call tries again (one attempt at a time). A build fails on
// a bad setting, on a count above the tasks the system runs at once, when no
// descriptor is free for the event loop, and when the system refuses a
// worker (no room for its stack, no task left), after the workers started
// until then have been stopped and joined: no thread of it is left. Throws
// ForkedProcess in a process forked from one whose runtime had started, or
// was starting; one forked from a process without a runtime starts its own.
tl::expected<Runtime*, std::string> try_runtime();
// As try_runtime, but a failure is thrown (Unavailable).
Runtime& runtime();

// True on a worker thread of the runtime and inside a blocking wait.
bool drives_runtime();

// Returns the pending Python exception after running the signal handlers, or
// null. Installed once by the binding layer; without one a wait only ends
// when its work completes.
using SignalChecker = PyErrBox (*)();
void set_signal_checker(SignalChecker checker);
// The check once, on the calling thread, for a wait of its own that is not a
// work of the runtime's (a save waiting for another process's): null without
// a checker, and on every thread but the interpreter's main one, where
// handlers do not run.
PyErrBox check_signals_now();
// Stops every later signal check on every thread but the calling one and
// waits until those in progress there are done (the caller must not hold
// the interpreter lock). For the interpreter's exit, called on the thread
// that then finalizes it: a check elsewhere would take the lock on a thread
// the interpreter unwinds by force, while the finalizing thread is the one
// where signals are handled, and a wait there still ends on Ctrl-C.
void stop_signal_checks();

// The end of the process. Library clean-ups run as exit handlers: the TLS
// library's and libcurl's tear down state that a worker inside a request
// still uses. The handler registered here (when the runtime starts, and
// again by each call, so that it also runs before the handlers registered
// since) stops the workers first: each finishes the handler it is in, then
// waits for the end without returning to the runtime, so none is inside
// those libraries once they are torn down. The handler waits up to 2 s for
// them; a worker held up in a handler longer than that is left running.
// Work still pending then never completes.
//
// A process forked from one whose runtime had started ends right there with
// its exit status: its libraries' state is its parent's, with locks held by
// threads the child does not have, and their clean-up could wait for ever.
void stop_workers_at_exit();

inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

namespace detail {

class WaitState {
 public:
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool is_done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  friend PyErrBox wait_racing_signals(WaitState& w);
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Waits until the work finished (null) or a signal handler raised (the exception).
PyErrBox wait_racing_signals(WaitState& w);

// A forked child's waits: the calling thread's own io_context, and the same
// wait with that thread running the work (InForkedChild::RunHere).
asio::io_context& here_context();
PyErrBox drive_here(asio::io_context& io, WaitState& w, asio::cancellation_signal& cancel);

// Marks the thread as driving the runtime for one wait; refuses (Panic) a
// thread that carries the mark already.
class DrivingMark {
 public:
  DrivingMark();
  ~DrivingMark();
  DrivingMark(const DrivingMark&) = delete;
  DrivingMark& operator=(const DrivingMark&) = delete;
};

template <class T>
struct Wait : WaitState {
  std::optional<T> value;
  std::exception_ptr error;
  asio::cancellation_signal cancel;
};

}  // namespace detail

// The interrupt that ended a wait in place of the work.
using Interrupt = PyErrBox;

template <class T>
using BlockResult = tl::expected<T, Interrupt>;

// Runs `work` to completion for a blocking caller (whose interpreter lock the
// caller has released, or holds on purpose). Refused (Panic) on a thread that
// already drives the runtime. When interrupted, the work is cancelled on its
// strand and left to unwind on the workers; it owns what it touches. In a
// forked child, `child` says what happens (ForkedProcess by default).
template <class T>
BlockResult<T> block_on(asio::awaitable<T> work, InForkedChild child = InForkedChild::Refuse) {
  static_assert(!std::is_void_v<T>, "give a value type such as client_core::Unit");
  detail::DrivingMark mark;
  const bool here = child == InForkedChild::RunHere && forked_child();
  asio::io_context& io = here ? detail::here_context() : runtime().io();
  auto strand = asio::make_strand(io);
  auto st = std::make_shared<detail::Wait<T>>();
  asio::co_spawn(
      strand,
      [st, w = std::move(work)]() mutable -> asio::awaitable<void> { st->value.emplace(co_await std::move(w)); },
      asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e) {
        st->error = e;
        st->finish();
      }));
  if (here) {
    if (Interrupt interrupt = detail::drive_here(io, *st, st->cancel)) return tl::unexpected(std::move(interrupt));
  } else if (Interrupt interrupt = detail::wait_racing_signals(*st)) {
    asio::post(strand, [st] { st->cancel.emit(asio::cancellation_type::all); });
    return tl::unexpected(std::move(interrupt));
  }
  if (st->error) std::rethrow_exception(st->error);
  return std::move(*st->value);
}

}  // namespace client_core::runtime
