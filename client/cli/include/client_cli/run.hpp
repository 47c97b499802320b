#pragma once
// One invocation of `oc`: parse, set up, build the run's own client,
// dispatch, and the race with Ctrl-C around all of it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "client_cli/commands.hpp"

namespace client_cli {

// The error of a failed command: only the outermost error's text; or, for
// a write of the parse's that a signal's handler ended, what it raised,
// which the caller raises as it is.
struct CommandError {
  std::string message;
  client_core::PyErrBox raised = nullptr;
};

// The process must end now with this status (help, version, usage errors,
// Ctrl-C); what there was to print has been printed.
struct ExitNow {
  int status = 0;
};

using RunOutcome = std::variant<Unit, CommandError, ExitNow>;

// Builds the run's client, with the --token override when one was given.
using ClientFactory =
    std::function<Result<std::shared_ptr<ControlPlaneApi>>(std::optional<std::string> token_override)>;

struct RunEnv {
  Terminal terminal;
  ClientFactory make_client;
};

asio::awaitable<RunOutcome> run(std::vector<std::string> args, RunEnv& env);

// `run`, raced with SIGINT: a Ctrl-C ends it with ExitNow{130} after calling
// `on_interrupt` (the process's own end, which does not return, in
// production). The arguments are parsed first: help, version, usage errors
// and an invocation without a command end without a watch (no thread, no
// signal handler). A watch that cannot be set up (no descriptor for its
// pipe, no thread) ends it as a Ctrl-C does, once standard error has said
// why. A SIGINT that is ignored when the run starts stays ignored. The
// previous SIGINT action is back when it returns.
asio::awaitable<RunOutcome> run_until_ctrl_c(std::vector<std::string> args, RunEnv& env,
                                             std::function<void()> on_interrupt);

// The whole command line for the module function: the process's streams,
// stdin, browser and versions, a ControlPlaneClient of its own, the run on
// the process runtime waited for on this thread. Help, version, usage errors
// and Ctrl-C end the process here; a failed command gives its error. Parsing
// starts no thread; a command starts the Ctrl-C watch, then the runtime.
// Until then, Ctrl-C is the interpreter's: a write of the parse's that a
// signal interrupts runs the interpreter's handlers on this thread, and one
// that raises ends the run with its exception (`raised`). Should the runtime
// fail to start (a bad OSTREL_ZURUD_WORKER_THREADS, more workers than the
// process has room for), the command fails with one "error: ..." line that
// says why, and no thread of it is left.
std::optional<CommandError> cli_entry(std::vector<std::string> args);

// The end of a run that Ctrl-C interrupted: the process ends with 130.
[[noreturn]] void exit_interrupted();

// Descriptors 0 to 2 that the process lacks get a stand-in for as long as it
// lives: a file opened as a path only, on which every read and write fails
// as on a closed descriptor. Without it, the first descriptors opened after
// (the runtime's, a socket, a file) would take their numbers, and a write
// meant for standard error would land in one. The module's import and every
// cli_entry call it.
void stand_in_for_closed_standard_descriptors();

// Standard input read byte by byte on a thread of its own, so that nothing
// past the line is consumed; the wait ends early when cancelled.
LineReader stdin_line_reader();

}  // namespace client_cli
