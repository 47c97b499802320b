#include "client_cli/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client_cli/console_log.hpp"
#include "client_cli/parser.hpp"
#include "client_cli/text.hpp"
#include "client_core/auth/browser.hpp"
#include "client_core/client_control_plane/client.hpp"
#include "client_core/runtime.hpp"
#include "contract_utils/text.hpp"
#include "contract_utils/thread.hpp"
#include "contract_utils/try.hpp"
#include "process_life/process_life.hpp"
#include "version_number/headers.hpp"

namespace client_cli {
namespace {

// What the pipe of a run carries: SIGINT's byte, and the byte that ends the
// watch once the run is over.
constexpr char kInterruptByte = 1;
constexpr char kStopByte = 0;

// --- the runs in progress ----------------------------------------------------
//
// What the runs of this process share, all of it here. SIGINT's handler reads
// the slots: the write ends of the pipes of every run in progress, each as
// its descriptor plus one (0: a free slot), and writes one byte to each. A
// slot is cleared before its descriptors are closed, and the close waits for
// a handler still inside the loop, which may have read it. There are as many
// slots as runs have ever been in progress at once: a run takes a free one or
// adds one, and slots are never removed, so the handler walks the list
// without a lock. Runs may overlap (cli_main on several threads): the first
// installs the handler and keeps the disposition it replaced (the
// interpreter's), the last puts that back. A SIGINT that the first finds
// ignored stays ignored for all of them, as the interpreter leaves one it
// inherits: a shell starts a background job so, and the Ctrl-C typed for the
// foreground is not meant for it.
//
// Fork: a child starts with no run of its own. The runs are its parent's, on
// threads the child does not have: their slots are cleared, their pipes
// closed, and the disposition the first of them replaced is put back, so that
// a Ctrl-C of the child's is its own (the interpreter's KeyboardInterrupt)
// and never a byte on a pipe that its parent reads. The fork holds
// RunsInProgress::mu, so the copy has no run half registered or half gone.
// Exit: nothing; a run still in progress ends with the process.
struct RunSlot {
  std::atomic<int> write_end{0};  // what the handler reads
  std::atomic<int> read_end{0};   // only for the child's clean-up
  RunSlot* next = nullptr;        // set before the slot is in the list
};
// process life: the oc runs' signal slots
std::atomic<RunSlot*> g_run_slots{nullptr};  // the newest first; added to under RunsInProgress::mu
std::atomic<int> g_in_handler{0};

struct RunsInProgress {
  process_life::Mutex mu;
  int count = 0;                 // runs that hold a slot
  bool handling = false;         // on_sigint is SIGINT's handler (not while it was found ignored)
  struct sigaction replaced {};  // SIGINT's disposition before the first of them
};

void close_slot_in_child(RunSlot& slot) {
  for (std::atomic<int>* end : {&slot.write_end, &slot.read_end})
    if (const int fd = end->exchange(0) - 1; fd >= 0) ::close(fd);
}

// A slot is only ever taken once the record is made, so a child with slots
// to close has the record too.
void after_fork_in_child(RunsInProgress& runs) {
  // A handler that one of the parent's threads was inside never leaves it here.
  g_in_handler.store(0);
  for (RunSlot* slot = g_run_slots.load(); slot != nullptr; slot = slot->next) close_slot_in_child(*slot);
  if (runs.count == 0) return;
  if (runs.handling) ::sigaction(SIGINT, &runs.replaced, nullptr);
  runs.count = 0;
  runs.handling = false;
}

RunsInProgress& runs_in_progress() {
  // process life: the oc runs' signal slots
  return *OZ_AT_LOAD(process_life::new_with_fork_lock(
      process_life::Row::oc_runs, &RunsInProgress::mu,
      process_life::CellSteps<RunsInProgress>{.in_child = &after_fork_in_child}));
}

void on_sigint(int) {
  const int saved = errno;
  g_in_handler.fetch_add(1);
  for (RunSlot* slot = g_run_slots.load(); slot != nullptr; slot = slot->next) {
    const int fd = slot->write_end.load() - 1;
    if (fd < 0) continue;
    const char byte = kInterruptByte;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  g_in_handler.fetch_sub(1);
  errno = saved;
}

// A free slot for a run, or a new one; nullptr when none can be made. Under
// RunsInProgress::mu.
RunSlot* take_slot(int read_end, int write_end) {
  RunSlot* slot = g_run_slots.load();
  while (slot != nullptr && slot->write_end.load() != 0) slot = slot->next;
  if (slot == nullptr) {
    slot = new (std::nothrow) RunSlot;
    if (slot == nullptr) return nullptr;
    slot->next = g_run_slots.load();
    g_run_slots.store(slot);
  }
  slot->read_end.store(read_end + 1);
  slot->write_end.store(write_end + 1);
  return slot;
}

// A descriptor moved above the standard three: a write meant for standard
// output or standard error must never land in the pipe of the watch.
int above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int why = errno;
  ::close(fd);
  errno = why;
  return moved;
}

// SIGINT turned into a byte on a pipe of this run's own for as long as it
// lives; the action that was there before the first of the overlapping runs
// (the interpreter's) comes back after the last.
class SigintPipe {
 public:
  SigintPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      failure_ = errno;
      return;
    }
    read_fd_ = above_standard(fds[0]);
    if (read_fd_ < 0) failure_ = errno;
    write_fd_ = above_standard(fds[1]);
    if (write_fd_ < 0 && failure_ == 0) failure_ = errno;
    if (failure_ != 0) return;
    RunsInProgress& runs = runs_in_progress();
    std::lock_guard lock(runs.mu);
    slot_ = take_slot(read_fd_, write_fd_);
    if (slot_ == nullptr) {
      failure_ = ENOMEM;
      return;
    }
    if (runs.count == 0) {
      if (::sigaction(SIGINT, nullptr, &runs.replaced) != 0) {
        failure_ = errno;
        free_slot();
        return;
      }
      runs.handling = (runs.replaced.sa_flags & SA_SIGINFO) != 0 || runs.replaced.sa_handler != SIG_IGN;
      struct sigaction action {};
      // process life: the oc runs' signal slots
      action.sa_handler = &on_sigint;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      if (runs.handling && ::sigaction(SIGINT, &action, nullptr) != 0) {
        failure_ = errno;
        runs.handling = false;
        free_slot();
        return;
      }
    }
    ++runs.count;
    installed_ = true;
  }
  ~SigintPipe() {
    if (installed_) {
      RunsInProgress& runs = runs_in_progress();
      std::lock_guard lock(runs.mu);
      free_slot();
      if (--runs.count == 0 && runs.handling) {
        ::sigaction(SIGINT, &runs.replaced, nullptr);
        runs.handling = false;
      }
    }
    while (g_in_handler.load() > 0) std::this_thread::yield();
    stop_watch();
    if (write_fd_ >= 0) ::close(write_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  SigintPipe(const SigintPipe&) = delete;
  SigintPipe& operator=(const SigintPipe&) = delete;

  // The error number of what could not be set up; 0 when SIGINT is watched.
  int failure() const { return failure_; }

  // Starts the watch: a thread of its own that waits for the pipe, so that
  // a Ctrl-C is seen whatever call the run's strand, or every worker of the
  // runtime, is held in (an open, a file lock, a write to a full pipe,
  // restarted after the handler). It calls `interrupted` on that thread,
  // once; a wait that fails counts as a Ctrl-C. The error number when no
  // thread could be started, else 0.
  int watch(std::function<void()> interrupted) {
    // process life: the oc runs' signal slots
    auto started = contract_utils::start_thread([fd = read_fd_, interrupted = std::move(interrupted)] {
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        char bytes[64];
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        const std::string_view seen(bytes, static_cast<std::size_t>(n));
        if (seen.find(kInterruptByte) != std::string_view::npos) break;
        if (seen.find(kStopByte) != std::string_view::npos) return;
      }
      interrupted();
    });
    if (!started) return started.error().error_number;
    watcher_ = std::move(*started);
    return 0;
  }

 private:
  void free_slot() {
    slot_->read_end.store(0);
    slot_->write_end.store(0);
    slot_ = nullptr;
  }

  void stop_watch() {
    if (!watcher_.joinable()) return;
    const char byte = kStopByte;
    while (::write(write_fd_, &byte, 1) < 0 && (errno == EINTR || errno == EAGAIN)) std::this_thread::yield();
    watcher_.join();
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  RunSlot* slot_ = nullptr;
  bool installed_ = false;
  int failure_ = 0;
  std::thread watcher_;
};

// What the watch's thread tells the race once it has seen a Ctrl-C: the
// watch may start before the runtime the race will run on.
struct Pressed {
  std::mutex mu;
  bool seen = false;
  std::shared_ptr<asio::steady_timer> timer;  // the race's, once it waits
};

// The Ctrl-C watch of one run: SIGINT's pipe and its thread, which calls
// `on_interrupt` and then ends the race's wait. It stands from before the
// runtime is asked for until the run has ended.
class CtrlCWatch {
 public:
  explicit CtrlCWatch(std::function<void()> on_interrupt) {
    failure_ = pipe_.failure();
    if (failure_ != 0) return;
    failure_ = pipe_.watch([pressed = pressed_, on_interrupt = std::move(on_interrupt)] {
      if (on_interrupt) on_interrupt();
      std::lock_guard lock(pressed->mu);
      pressed->seen = true;
      // An expired timer also ends a wait that starts after this.
      if (auto timer = pressed->timer)
        asio::post(timer->get_executor(), [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
    });
  }
  // The error number of what could not be set up; 0 when SIGINT is watched.
  int failure() const { return failure_; }
  const std::shared_ptr<Pressed>& pressed() const { return pressed_; }

 private:
  std::shared_ptr<Pressed> pressed_ = std::make_shared<Pressed>();
  SigintPipe pipe_;  // after pressed_: its thread, which uses it, is joined first
  int failure_ = 0;
};

// The watch's side of the race: ends once the watch's thread has seen a
// Ctrl-C (or when the race cancels it).
asio::awaitable<void> ctrl_c(std::shared_ptr<Pressed> pressed) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(pressed->mu);
    if (pressed->seen) co_return;
    pressed->timer = timer;
  }
  asio::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The run ends as on a Ctrl-C, as it could not be ended by one; standard
// error says that none was pressed, or a script would believe one was.
RunOutcome watch_failed(RunEnv& env, int failure, const std::function<void()>& on_interrupt) {
  (void)env.terminal.output->err("error: the Ctrl-C watch could not be set up: " +
                                 contract_utils::os_error_text(failure) + "\n");
  if (on_interrupt) on_interrupt();
  return ExitNow{130};
}

// The run's outcome, or the fault that unwound out of it, in a box of its
// own: the race operator would merge a variant result with the other
// branch's alternatives, and it waits for a branch that succeeds, so a run
// that ended by throwing would leave it waiting for a Ctrl-C.
struct Finished {
  RunOutcome outcome;
  std::exception_ptr fault;
};

asio::awaitable<RunOutcome> run_command(Cli cli, RunEnv& env);

// Every awaited call here takes named values only (see try.hpp: GCC 12 and co_await).
asio::awaitable<Finished> boxed(Cli cli, RunEnv& env) {
  std::exception_ptr fault;
  try {
    RunOutcome outcome = co_await run_command(std::move(cli), env);
    co_return Finished{std::move(outcome), nullptr};
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended
  } catch (...) {
    fault = std::current_exception();
  }
  co_return Finished{Unit{}, std::move(fault)};
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

// On the watch's thread as on cli_main's. Nothing of the run's own waits in
// the C streams (its writes go to the descriptors); what another library
// left there goes out, unless a write of that library's holds its stream
// (blocked on a pipe nobody reads), which must not hold up the end.
void exit_interrupted() {
  for (std::FILE* f : {stdout, stderr}) {
    if (::ftrylockfile(f) != 0) continue;
    ::fflush_unlocked(f);
    ::funlockfile(f);
  }
  ::_exit(130);
}

namespace {

// A write of the parse's that failed: its text. One that a signal's handler
// ended is the calling thread's exception, which its call raises instead.
RunOutcome failed_write(ClientError e) { return CommandError{e.text()}; }

// The parse and what it decides on its own, on the calling thread: help,
// version, usage errors and an invocation without a command are the
// outcome already, and need neither a thread nor the runtime; else the
// command to run.
std::variant<RunOutcome, Cli> prepare(const std::vector<std::string>& args, Output& output) {
  auto parsed = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    // Help and version are output like any command's: one that cannot be
    // written fails the run. A usage error that cannot reach standard error
    // keeps its status, as there is nowhere left to say so; what a handler
    // raised is raised all the same.
    if (!exit->out.empty())
      if (auto r = output.out(exit->out); !r) return failed_write(std::move(r.error()));
    if (!exit->err.empty())
      if (auto r = output.err(exit->err); !r && process_life::call_has_raised())
        return failed_write(std::move(r.error()));
    return RunOutcome{ExitNow{exit->status}};
  }
  auto cli = extract(std::get<Parsed>(parsed));
  if (!cli) return RunOutcome{CommandError{cli.error()}};
  if (!cli->command) {
    if (auto r = output.out("No command provided. Use --help for usage.\n"); !r)
      return failed_write(std::move(r.error()));
    return RunOutcome{Unit{}};
  }
  return std::move(*cli);
}

// The command of a parsed invocation: logging, the run's client, dispatch.
asio::awaitable<RunOutcome> run_command(Cli cli, RunEnv& env) {
  Output& output = *env.terminal.output;
  if (cli.verbose)
    if (auto r = set_up_debug_logging(output); !r) co_return CommandError{r.error().text()};
  auto client = env.make_client(std::move(cli.token));
  if (!client) co_return CommandError{safe_text(client.error().text())};
  const CommandContext ctx{std::move(*client), &env.terminal};
  auto result = co_await dispatch(ctx, *cli.command);
  if (!result) co_return CommandError{safe_text(result.error().text())};
  co_return Unit{};
}

// The command raced with the watch that is already set up.
asio::awaitable<RunOutcome> race_with_ctrl_c(Cli cli, RunEnv& env, std::shared_ptr<Pressed> pressed) {
  using namespace asio::experimental::awaitable_operators;
  auto the_run = boxed(std::move(cli), env);
  auto the_watch = ctrl_c(std::move(pressed));
  auto outcome = co_await (std::move(the_run) || std::move(the_watch));
  if (auto* finished = std::get_if<Finished>(&outcome)) {
    if (finished->fault) std::rethrow_exception(finished->fault);
    co_return std::move(finished->outcome);
  }
  co_return ExitNow{130};
}

}  // namespace

asio::awaitable<RunOutcome> run(std::vector<std::string> args, RunEnv& env) {
  auto prepared = prepare(args, *env.terminal.output);
  if (auto* done = std::get_if<RunOutcome>(&prepared)) co_return std::move(*done);
  Cli cli = std::get<Cli>(std::move(prepared));
  RunOutcome outcome = co_await run_command(std::move(cli), env);
  co_return outcome;
}

asio::awaitable<RunOutcome> run_until_ctrl_c(std::vector<std::string> args, RunEnv& env,
                                             std::function<void()> on_interrupt) {
  auto prepared = prepare(args, *env.terminal.output);
  if (auto* done = std::get_if<RunOutcome>(&prepared)) co_return std::move(*done);
  CtrlCWatch watch(on_interrupt);
  if (watch.failure() != 0) co_return watch_failed(env, watch.failure(), on_interrupt);
  Cli cli = std::get<Cli>(std::move(prepared));
  std::shared_ptr<Pressed> pressed = watch.pressed();
  RunOutcome outcome = co_await race_with_ctrl_c(std::move(cli), env, std::move(pressed));
  co_return outcome;
}

LineReader stdin_line_reader() {
  return []() -> asio::awaitable<tl::expected<std::string, std::string>> {
    struct State {
      std::mutex mu;
      std::optional<tl::expected<std::string, std::string>> result;
    };
    auto state = std::make_shared<State>();
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // process life: none, a thread of one prompt, which holds only what it shares with it
    auto started = contract_utils::start_detached([state, timer, executor] {
      std::string line;
      tl::expected<std::string, std::string> r;
      for (;;) {
        char c = 0;
        const ssize_t n = ::read(0, &c, 1);
        if (n == 1) {
          line += c;
          if (c == '\n') break;
          continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        const int e = errno;
        r = tl::unexpected(contract_utils::os_error_text(e));
        break;
      }
      if (r && !contract_utils::is_valid_utf8(line)) r = tl::unexpected(std::string("stream did not contain valid UTF-8"));
      else if (r) r = std::move(line);
      {
        std::lock_guard lock(state->mu);
        state->result = std::move(r);
      }
      // A timer that has expired also ends a wait that starts after this.
      asio::post(executor, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
    });
    if (!started)
      co_return tl::unexpected("the thread that reads standard input could not start: " + started.error().text());
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(state->mu);
    if (state->result) co_return std::move(*state->result);
    co_return tl::unexpected(std::string("the read of standard input was cancelled"));
  };
}

void stand_in_for_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = ::open("/dev/null", O_PATH | O_CLOEXEC);
    if (got > 2) ::close(got);  // another thread has just taken the number
  }
}

namespace {

// What cli_entry gives for an outcome: the end of the process, a failed
// command's error, or nothing.
std::optional<CommandError> finish(RunOutcome outcome) {
  if (const auto* exit = std::get_if<ExitNow>(&outcome)) exit_now(exit->status);
  if (auto* failed = std::get_if<CommandError>(&outcome)) return std::move(*failed);
  return std::nullopt;
}

}  // namespace

std::optional<CommandError> cli_entry(std::vector<std::string> args) {
  stand_in_for_closed_standard_descriptors();
  RunEnv env;
  env.terminal.output = &StdOutput::process();
  env.terminal.read_line = stdin_line_reader();
  env.terminal.open_browser = [](std::string url) { return client_core::login::open_browser(std::move(url)); };
  if (const auto* h = version_number::version_headers()) {
    env.terminal.python_version = {h->python_version[0], h->python_version[1], h->python_version[2]};
    env.terminal.host_version = h->host_version;
  }
  // Help, version and usage errors are the parser's own: they end here,
  // before any thread, written as the caller's own writes.
  auto prepared = prepare(args, StdOutput::process());
  if (auto* done = std::get_if<RunOutcome>(&prepared)) return finish(std::move(*done));
  // The watch before the runtime: a process with room for one thread only
  // keeps it for the watch, and then the runtime's refusal, which names the
  // setting that asked for too many, is what the run says.
  std::function<void()> on_interrupt = [] { exit_interrupted(); };
  CtrlCWatch watch(on_interrupt);
  if (watch.failure() != 0) return finish(watch_failed(env, watch.failure(), on_interrupt));
  auto rt = client_core::runtime::try_runtime();
  if (!rt) return CommandError{"error: the asynchronous runtime could not be started: " + rt.error()};
  env.make_client = [](std::optional<std::string> token) -> Result<std::shared_ptr<ControlPlaneApi>> {
    auto client = OZ_TRY(client_core::client_control_plane::ControlPlaneClient::create());
    if (token) client->set_token_override(std::move(token));
    return std::shared_ptr<ControlPlaneApi>(std::move(client));
  };

  std::promise<RunOutcome> done;
  asio::co_spawn(asio::make_strand((*rt)->executor()),
                 race_with_ctrl_c(std::get<Cli>(std::move(prepared)), env, watch.pressed()),
                 [&done](std::exception_ptr e, RunOutcome outcome) {
                   if (e) done.set_exception(e);
                   else done.set_value(std::move(outcome));
                 });
  return finish(done.get_future().get());
}

}  // namespace client_cli
