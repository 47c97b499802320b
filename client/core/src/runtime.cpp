#include "client_core/runtime.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include "client_core/env.hpp"
#include "client_core/log.hpp"
#include "contract_utils/text.hpp"
#include "contract_utils/thread.hpp"
#include "ostrel_backend_client/curl_transport.hpp"
#include "process_life/process_life.hpp"

namespace client_core::runtime {
namespace {

// process life: none, a thread's own marks, which the child's one thread keeps as the forking thread had them
thread_local bool t_driving = false;
thread_local bool t_worker = false;
// process life: the signal checks
std::atomic<SignalChecker> g_checker{nullptr};
std::atomic<bool> g_checks_stopped{false};
std::atomic<std::thread::id> g_checks_go_on{};  // the one thread whose checks outlive the stop
std::atomic<int> g_checks_running{0};

// process life: the runtime and its workers
// The process that started the runtime (0: none yet), and whether this one
// is a fork of it.
std::atomic<pid_t> g_owner{0};
std::atomic<bool> g_forked{false};

PyErrBox run_check(SignalChecker checker) {
  g_checks_running.fetch_add(1);
  const bool stopped = g_checks_stopped.load() && g_checks_go_on.load() != std::this_thread::get_id();
  PyErrBox e = stopped ? nullptr : checker();
  g_checks_running.fetch_sub(1);
  return e;
}

// --- the end of the process -------------------------------------------------

// process life: the runtime and its workers
// The runtime once its workers run; what the exit handler stops.
std::atomic<Runtime*> g_started{nullptr};

// Taken at the process's exit alone, by the thread that runs it and by each
// worker as it leaves the runtime for good, for steps in memory (the exit's
// wait for the workers lets go of it). A child of a process that had a
// runtime never takes it (its exit step ends it first); one of a process
// that had none may start its own and take it at its exit. A fork takes it,
// so that the copy is free whichever the child is: it is never held long.
struct ExitStop {
  process_life::Mutex mu;
  std::condition_variable_any cv;
  bool begun = false;
  std::size_t waiting = 0;  // workers that left the runtime for good
};
ExitStop& exit_stop() {
  // process life: the runtime and its workers
  return *OZ_AT_LOAD([] {
    auto* made = new ExitStop;  // used during exit, by threads that outlive every destructor
    // process life: the runtime and its workers
    process_life::lock_across_fork(process_life::Row::runtime, made->mu, made->cv);
    return made;
  }());
}

// Held across one attempt to start the runtime, so that of the calls that
// find none, one starts it and the others take what it made, or try again
// themselves after its failure. An attempt starts threads and reads files
// (the system's task limits, the TLS library's configuration), which a fork
// must not wait for: the child makes the lock anew, and one forked during an
// attempt is refused the runtime by the owner noted first.
process_life::Mutex& start_lock() {
  // process life: the runtime and its workers
  return *OZ_AT_LOAD([] {
    auto* made = new process_life::Mutex;  // taken by threads that outlive every destructor
    // process life: the runtime and its workers
    process_life::renew_in_child(process_life::Row::runtime, *made);
    return made;
  }());
}

constexpr std::chrono::seconds kExitStopLimit{2};

// Where a worker ends once the exit has stopped the runtime: it holds no
// lock and never returns, so the process ends around it.
[[noreturn]] void wait_for_the_end() {
  auto& s = exit_stop();
  {
    std::lock_guard lock(s.mu);
    ++s.waiting;
  }
  s.cv.notify_all();
  for (;;) ::pause();
}

void at_process_exit(int status) {
  if (g_forked.load()) {
    std::fflush(nullptr);
    ::_exit(status);
  }
  Runtime* rt = g_started.load();
  if (!rt) return;
  auto& s = exit_stop();
  std::unique_lock lock(s.mu);
  if (s.begun) return;  // an earlier registration ran already
  s.begun = true;
  rt->io().stop();
  // A worker calling exit itself never comes back to its loop.
  const std::size_t workers = rt->worker_count() - (t_worker ? 1 : 0);
  // A worker held up in a handler longer than this is left running.
  s.cv.wait_for(lock, kExitStopLimit, [&] { return s.waiting >= workers; });
}

// The checks counted here ran on threads the child does not have; waiting
// for them at exit would never end.
void signal_checks_in_child() { g_checks_running.store(0); }

void runtime_in_child() {
  if (g_owner.load() != 0) g_forked.store(true);
}

// Attached as the program is loaded, before anything can start the runtime.
[[maybe_unused]] const bool g_rows = [] {
  // process life: the signal checks
  process_life::attach(process_life::Row::signal_checks,
                       {.in_child = &signal_checks_in_child, .at_interpreter_exit = &stop_signal_checks});
  // process life: the runtime and its workers
  process_life::attach(process_life::Row::runtime, {.in_child = &runtime_in_child,
                                                    .at_interpreter_exit = &stop_workers_at_exit,
                                                    .at_process_exit = &at_process_exit});
  return true;
}();

constexpr const char* kWorkerSetting = "OSTREL_ZURUD_WORKER_THREADS";

struct WorkerCount {
  std::size_t n = 0;
  bool from_setting = false;  // else one per processor
};

// "the 1000 worker threads that OSTREL_ZURUD_WORKER_THREADS asks for": the
// count, and where it came from, which is what the user changes.
std::string counted(std::string_view n, bool from_setting) {
  return "the " + std::string(n) + " worker threads " +
         (from_setting ? std::string("that ") + kWorkerSetting + " asks for"
                       : std::string("(one per processor; ") + kWorkerSetting + " sets another count)");
}
std::string counted(const WorkerCount& count) { return counted(std::to_string(count.n), count.from_setting); }

// The first of the system's limits on the tasks it runs at once (every
// thread of every process is one) that `n` threads alone exceed: no start
// could fit them, and trying would take every task the machine has left
// from its other processes before the refusal came.
std::optional<std::string> system_task_limit_below(std::size_t n) {
  for (const char* name : {"pid_max", "threads-max"}) {
    std::FILE* f = std::fopen((std::string("/proc/sys/kernel/") + name).c_str(), "re");
    if (!f) continue;
    unsigned long long limit = 0;
    const bool read = std::fscanf(f, "%llu", &limit) == 1;
    std::fclose(f);
    if (read && n > limit) return "kernel." + std::string(name) + " is " + std::to_string(limit);
  }
  return std::nullopt;
}

tl::expected<WorkerCount, std::string> worker_setting() {
  auto v = env::var(kWorkerSetting);
  if (!v) {
    const unsigned n = std::thread::hardware_concurrency();
    return WorkerCount{n == 0 ? 1 : n, false};
  }
  std::size_t n = 0;
  const auto* end = v->data() + v->size();
  auto [ptr, ec] = std::from_chars(v->data(), end, n);
  if (!v->empty() && ec == std::errc::result_out_of_range && ptr == end) {
    // A whole number past what a count holds here: more than any system runs.
    constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
    std::string_view digits = *v;
    digits.remove_prefix(digits.find_first_not_of('0'));
    const auto limit = system_task_limit_below(kMost).value_or("a count here is at most " + std::to_string(kMost));
    return tl::unexpected(counted(digits, true) + " are more than this system can run at once (" + limit + ")");
  }
  if (v->empty() || ec != std::errc() || ptr != end)
    return tl::unexpected(std::string(kWorkerSetting) + " must be an unsigned whole number, found " +
                          contract_utils::quote_debug(*v));
  if (n == 0) return tl::unexpected(std::string(kWorkerSetting) + " must not be 0");
  return WorkerCount{n, true};
}

// On a worker, where nothing may escape: a report that cannot be made (no
// memory for it) is dropped.
void report_task_failure(const char* what) noexcept {
  try {
    if (what) {
      log::event(log::Level::Error, "client_core::runtime", "task failed with an exception", {{"error", what}});
    } else {
      log::event(log::Level::Error, "client_core::runtime", "task failed with an exception");
    }
  } catch (...) {
  }
}

bool random_bit() {
  // process life: none, a thread's own random source
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

}  // namespace

bool forked_child() { return g_forked.load(std::memory_order_relaxed); }

std::string fork_refusal_text() {
  return "ostrel_zurud cannot be used after fork: this process (pid " + std::to_string(::getpid()) +
         ") was forked from process " + std::to_string(g_owner.load()) +
         " after ostrel_zurud had started its network threads there, and a forked process has neither "
         "those threads nor connections of its own. Use multiprocessing's \"spawn\" or \"forkserver\" "
         "start method, or fork before ostrel_zurud is first used.";
}

void refuse_in_forked_child() {
  if (forked_child()) throw ForkedProcess(fork_refusal_text());
}

// Starts every worker or none: a start that the system refuses part way
// stops and joins the workers it started, so that the process keeps no
// thread of a runtime it cannot have, and has their room back for its own.
class Start {
 public:
  static tl::expected<Runtime*, std::string> runtime() {
    // First: a child forked from here on is refused, whatever the attempt
    // has made by then.
    g_owner.store(::getpid());
    auto started = start();
    // No thread of it is left: a child may start its own.
    if (!started) g_owner.store(0);
    return started;
  }

 private:
  static tl::expected<Runtime*, std::string> start() {
    auto count = worker_setting();
    if (!count) return tl::unexpected(count.error());
    if (auto limit = system_task_limit_below(count->n))
      return tl::unexpected(counted(*count) + " are more than this system can run at once (" + *limit + ")");
    std::unique_ptr<Runtime> rt;
    try {
      rt.reset(new Runtime);
      // The event loop takes its descriptors (an epoll set, an eventfd, a
      // timerfd) at its first timer, wherever that is made: made here, a
      // process without them fails the runtime's start, not the work that
      // happened to come first, which would raise them as the panic.
      asio::steady_timer first_timer(rt->io());
    } catch (const std::bad_alloc&) {
      return tl::unexpected(std::string("no memory for the runtime"));
    } catch (const std::system_error& e) {
      return tl::unexpected("its event loop could not be made: " + contract_utils::os_error_text(e.code().value()));
    }
    rt->workers_ = count->n;
    Runtime* const r = rt.get();
    // libcurl and the TLS library set up first, so that their clean-up is
    // registered before the exit's stop and runs after it. Armed before any
    // worker starts, so that no exit can come while one runs unstopped; once,
    // since an attempt may come at every call (an exit with no runtime has
    // nothing to stop).
    ostrel_backend_client::transport::init_libraries();
    // process life: none, a mark that the exit's stop is registered; a child inherits the registration with it
    // at first use: after the libraries' clean-up; a child forked from the owner's note on is refused the runtime
    static const bool armed = (process_life::arm_process_exit(), true);
    (void)armed;
    std::vector<std::thread> workers;
    // process life: the runtime and its workers
    const auto refused = contract_utils::start_threads(workers, count->n, [r] { work(r); });
    if (!refused) {
      // process life: the runtime and its workers
      for (std::thread& t : workers) t.detach();
      g_started.store(r);
      return rt.release();
    }
    r->given_up_.store(true);
    r->io_.stop();
    for (std::thread& t : workers) t.join();
    const std::size_t started = workers.size();
    return tl::unexpected((started == 0 ? std::string("none of ") : "only " + std::to_string(started) + " of ") +
                          counted(*count) + " could start: " + refused->text());
  }

  // A worker's life: the runtime's handlers until the process's exit stops
  // the runtime, then the end of the process; or, once the start is given
  // up, back to be joined.
  static void work(Runtime* rt) {
    t_driving = true;
    t_worker = true;
    for (;;) {
      try {
        rt->io_.run();
        if (rt->given_up_.load()) return;
        wait_for_the_end();
      } catch (const std::exception& e) {
        report_task_failure(e.what());
      } catch (...) {
        report_task_failure(nullptr);
      }
    }
  }
};

tl::expected<Runtime*, std::string> try_runtime() {
  refuse_in_forked_child();
  // A runtime that started is kept for the process's life (its workers
  // outlive every static destructor); a failure is never kept: the next
  // call tries again, once descriptors, memory or tasks are free.
  if (Runtime* rt = g_started.load()) return rt;
  return process_life::blocking("the runtime's start", []() -> tl::expected<Runtime*, std::string> {
    std::lock_guard lock(start_lock());
    if (Runtime* rt = g_started.load()) return rt;  // started meanwhile
    return Start::runtime();
  });
}

Runtime& runtime() {
  auto rt = try_runtime();
  if (!rt) throw Unavailable("the process runtime failed to initialize: " + rt.error());
  return **rt;
}

bool drives_runtime() { return t_driving; }

void set_signal_checker(SignalChecker checker) { g_checker.store(checker); }

PyErrBox check_signals_now() {
  process_life::may_run_handlers("a signal check");
  const SignalChecker checker = g_checker.load();
  return checker ? run_check(checker) : nullptr;
}

void stop_signal_checks() {
  g_checks_go_on.store(std::this_thread::get_id());
  g_checks_stopped.store(true);
  while (g_checks_running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void stop_workers_at_exit() {
  if (g_started.load() && !g_forked.load()) process_life::arm_process_exit();
}

namespace detail {

DrivingMark::DrivingMark() {
  if (t_driving)
    throw Panic(
        "Cannot start a runtime from within a runtime. This happens because a function (like `block_on`) "
        "attempted to block the current thread while the thread is being used to drive asynchronous tasks.");
  t_driving = true;
}

DrivingMark::~DrivingMark() { t_driving = false; }

asio::io_context& here_context() {
  // process life: none, the thread's own context for its life
  thread_local auto* io = new asio::io_context(1);  // the thread's own for its life; a work left waiting keeps it
  return *io;
}

PyErrBox drive_here(asio::io_context& io, WaitState& w, asio::cancellation_signal& cancel) {
  const SignalChecker checker = g_checker.load();
  for (;;) {
    io.restart();
    const std::size_t ran = io.run_for(kSignalCheckInterval);
    if (w.is_done()) return nullptr;
    // Nothing ran here for a whole slice: the work waits for what a thread
    // or a connection of the parent's would do. What a child does itself
    // (its own client's answers and refusals) never waits that long.
    if (ran == 0) throw ForkedProcess(fork_refusal_text());
    if (!checker) continue;
    if (PyErrBox e = run_check(checker)) {
      cancel.emit(asio::cancellation_type::all);
      // What the cancelled work still does before it ends, it does here.
      io.restart();
      while (!w.is_done() && io.run_one_for(kSignalCheckInterval) != 0) {
      }
      return e;
    }
  }
}

PyErrBox wait_racing_signals(WaitState& w) {
  const SignalChecker checker = g_checker.load();
  auto next_check = std::chrono::steady_clock::now();  // the first check is due at once
  for (;;) {
    // Neither branch is favoured: a fresh coin decides which is examined first.
    const bool work_first = random_bit();
    if (work_first) {
      std::lock_guard lock(w.mu_);
      if (w.done_) return nullptr;
    }
    if (checker && std::chrono::steady_clock::now() >= next_check) {
      if (PyErrBox e = run_check(checker)) return e;
      next_check = std::chrono::steady_clock::now() + kSignalCheckInterval;
    }
    std::unique_lock lock(w.mu_);
    if (w.done_) return nullptr;
    if (checker) {
      w.cv_.wait_until(lock, next_check, [&] { return w.done_; });
    } else {
      w.cv_.wait(lock, [&] { return w.done_; });
    }
    if (w.done_ && !checker) return nullptr;
  }
}

}  // namespace detail
}  // namespace client_core::runtime
