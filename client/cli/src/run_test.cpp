#include "client_cli/commands.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "client_cli/run.hpp"
#include "client_core/context/context.hpp"
#include "commands_test_support.hpp"
#include "oz_test/in_child.hpp"
#include "oz_test/no_room_for_threads.hpp"

namespace {

using namespace client_cli;
using namespace client_cli::test_support;

struct RunHarness : Harness {
  RunEnv env;
  std::optional<std::optional<std::string>> token_seen;
  bool fail_client = false;
  RunHarness() {
    env.terminal = term;
    env.terminal.output = &output;
    env.make_client = [this](std::optional<std::string> token) -> Result<std::shared_ptr<ControlPlaneApi>> {
      token_seen = token;
      if (fail_client) return tl::unexpected(ClientError::other("invalid API address: nope"));
      return std::shared_ptr<ControlPlaneApi>(api);
    };
  }
  RunOutcome go(std::vector<std::string> words) {
    words.insert(words.begin(), "oc");
    return run_sync(client_cli::run(words, env));
  }
};

TEST(Run, OutcomesOfAnInvocation) {
  RunHarness h;
  auto none = h.go({"-v", "--token", "T"});
  EXPECT_TRUE(std::holds_alternative<Unit>(none));
  EXPECT_EQ(h.out(), "No command provided. Use --help for usage.\n");
  EXPECT_FALSE(h.token_seen.has_value());

  RunHarness p;
  auto parse_error = p.go({"compute", "-V"});
  EXPECT_EQ(std::get<ExitNow>(parse_error).status, 2);
  EXPECT_TRUE(p.api->calls().empty());
  EXPECT_FALSE(p.token_seen.has_value());
  auto version = p.go({"--version"});
  EXPECT_EQ(std::get<ExitNow>(version).status, 0);
  EXPECT_EQ(p.out(), "oc 0.12.0\n");

  RunHarness f;
  f.api->on_list_organizations = [](std::optional<std::string>) -> Result<std::vector<am::OrganizationModel>> {
    return tl::unexpected(ClientError::other("outer", {"inner cause"}));
  };
  auto failed = f.go({"organization", "list", "-t", "TOKEN"});
  EXPECT_EQ(std::get<CommandError>(failed).message, "outer");
  EXPECT_EQ(f.token_seen, std::optional<std::string>("TOKEN"));

  RunHarness c;
  c.fail_client = true;
  EXPECT_EQ(std::get<CommandError>(c.go({"login"})).message, "invalid API address: nope");

  RunHarness l;
  l.api->on_login = []() -> Result<Unit> { return Unit{}; };
  EXPECT_TRUE(std::holds_alternative<Unit>(l.go({"login"})));
  EXPECT_EQ(l.out(), "Successfully logged in.\n");
  l.api->on_authenticate = [](std::optional<std::string> id, std::optional<std::string> secret, bool interactive) -> Result<Unit> {
    EXPECT_FALSE(id || secret);
    EXPECT_TRUE(interactive);
    return tl::unexpected(ClientError::other("Logging in has timed out, Please try again"));
  };
  EXPECT_EQ(std::get<CommandError>(l.go({"authenticate"})).message, "Logging in has timed out, Please try again");

  RunHarness e;
  e.api->on_list_organizations = [](std::optional<std::string>) -> Result<std::vector<am::OrganizationModel>> {
    return tl::unexpected(ClientError::status(500, "u", "bad\x1b[31m"));
  };
  const auto text = std::get<CommandError>(e.go({"organization", "list"})).message;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(Run, HelpAndVersionThatCannotBeWrittenFailAsACommandsOutputDoes) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help", "workspace"}, {"workspace", "list", "--help"},
        {"--version"}, {"-V"}}) {
    RunHarness h;
    h.output.break_stdout();
    const auto outcome = h.go(words);
    ASSERT_TRUE(std::holds_alternative<CommandError>(outcome)) << words[0];
    EXPECT_EQ(std::get<CommandError>(outcome).message, "Broken pipe (os error 32)");
    EXPECT_EQ(h.output.stderr_text(), "");
  }
  // A usage error goes to standard error and keeps its status.
  RunHarness u;
  u.output.break_stdout();
  EXPECT_EQ(std::get<ExitNow>(u.go({"compute", "-V"})).status, 2);
  EXPECT_NE(u.output.stderr_text(), "");
}

// SIGINT caught and dropped for as long as it lives, so that a test's own
// Ctrl-C that comes after the run has given the handler back ends nothing;
// and unblocked on the test's thread, which a runner may have started with
// it blocked, so that a Ctrl-C sent to the process is delivered.
struct SigintCaught {
  struct sigaction before {};
  sigset_t mask_before;
  SigintCaught() {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGINT, &quiet, &before);
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &sigint, &mask_before);
  }
  ~SigintCaught() {
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGINT, &before, nullptr);
  }
};

TEST(RunUntilCtrlC, TheRunsOwnOutcomeWinsAndSigintComesBack) {
  RunHarness h;
  bool interrupted = false;
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  auto outcome = run_sync(client_cli::run_until_ctrl_c({"oc", "--version"}, h.env, [&] { interrupted = true; }));
  EXPECT_FALSE(interrupted);
  ASSERT_TRUE(std::holds_alternative<ExitNow>(outcome));
  EXPECT_EQ(std::get<ExitNow>(outcome).status, 0);
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(RunUntilCtrlC, SigintDuringARequestEndsTheRun) {
  SigintCaught caught;  // a runner may have started the test with SIGINT ignored
  RunHarness h;
  h.orgs({});
  bool interrupted = false;
  h.env.terminal.read_line = [&]() -> asio::awaitable<tl::expected<std::string, std::string>> {
    raise(SIGINT);
    // Wait until the watch has seen it; the race cancels this pause.
    co_await client_core::context::pause(std::chrono::seconds(30));
    co_return std::string("late\n");
  };
  auto outcome = run_sync(client_cli::run_until_ctrl_c({"oc", "organization", "setup"}, h.env, [&] { interrupted = true; }));
  EXPECT_TRUE(interrupted);
  ASSERT_TRUE(std::holds_alternative<ExitNow>(outcome));
  EXPECT_EQ(std::get<ExitNow>(outcome).status, 130);
  EXPECT_EQ(h.api->count("create_organization"), 0u);
}

bool wait_until(const std::atomic<bool>& flag, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// SIGINT ignored when the run starts (a shell's background job): it stays
// ignored, the Ctrl-C meant for the foreground ends nothing, and the run goes
// on to its end.
TEST(RunUntilCtrlC, AnIgnoredSigintStaysIgnored) {
  struct sigaction ignore {}, before {}, during {}, after {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &before), 0);
  RunHarness h;
  h.orgs({});
  h.api->on_create_organization = [](std::string name) -> Result<am::OrganizationModel> { return org(name); };
  bool interrupted = false;
  h.env.terminal.read_line = [&]() -> asio::awaitable<tl::expected<std::string, std::string>> {
    sigaction(SIGINT, nullptr, &during);
    raise(SIGINT);
    // Time for a watch that saw it to end the run.
    co_await client_core::context::pause(std::chrono::milliseconds(300));
    co_return std::string("Acme\n");
  };
  const auto outcome =
      run_sync(client_cli::run_until_ctrl_c({"oc", "organization", "setup"}, h.env, [&] { interrupted = true; }));
  sigaction(SIGINT, nullptr, &after);
  sigaction(SIGINT, &before, nullptr);
  EXPECT_FALSE(interrupted);
  EXPECT_TRUE(std::holds_alternative<Unit>(outcome));
  EXPECT_EQ(h.api->count("create_organization"), 1u);
  EXPECT_EQ(during.sa_handler, SIG_IGN);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// A fault that unwinds out of the run (an allocation that fails while a file
// is read) ends the race at once and comes out of it as itself: the watch
// never turns it into a wait for a Ctrl-C.
TEST(RunUntilCtrlC, AFaultInTheRunEndsTheRaceAndComesOut) {
  struct Case {
    const char* where;
    std::vector<std::string> words;
    std::function<void(RunHarness&)> arm;
  };
  const Case cases[] = {
      {"while the client is made", {"oc", "organization", "list"},
       [](RunHarness& h) {
         h.env.make_client = [](std::optional<std::string>) -> Result<std::shared_ptr<ControlPlaneApi>> {
           throw std::bad_alloc();
         };
       }},
      {"inside a command's request", {"oc", "organization", "list"},
       [](RunHarness& h) {
         h.api->on_list_organizations = [](std::optional<std::string>) -> Result<std::vector<am::OrganizationModel>> {
           throw std::bad_alloc();
         };
       }},
  };
  SigintCaught caught;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    RunHarness h;
    c.arm(h);
    std::atomic<bool> interrupted{false}, ended{false};
    // A race the fault did not end is ended by a Ctrl-C after a while, so
    // that the test reports it instead of hanging.
    std::thread nudge([&] {
      if (!wait_until(ended, std::chrono::seconds(5))) ::kill(::getpid(), SIGINT);
    });
    bool faulted = false;
    try {
      const auto outcome = run_sync(client_cli::run_until_ctrl_c(c.words, h.env, [&] { interrupted = true; }));
      ADD_FAILURE() << "the run ended with an outcome of kind " << outcome.index() << ", not with its fault";
    } catch (const std::bad_alloc&) {
      faulted = true;
    }
    ended = true;
    nudge.join();
    EXPECT_TRUE(faulted);
    EXPECT_FALSE(interrupted.load());
  }
}

// The run holds its strand inside a system call that only a signal could
// end (here a read of a pipe nobody writes, restarted after the handler):
// the Ctrl-C still reaches the watch, which ends the process at once.
TEST(RunUntilCtrlC, CtrlCReachesARunHeldInASystemCall) {
  SigintCaught caught;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  RunHarness h;
  h.orgs({});
  std::atomic<bool> held{false}, interrupted{false};
  h.env.terminal.read_line = [&]() -> asio::awaitable<tl::expected<std::string, std::string>> {
    held = true;
    char c = 0;
    while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    co_return std::string("late\n");
  };
  std::thread runner([&] {
    (void)run_sync(client_cli::run_until_ctrl_c({"oc", "organization", "setup"}, h.env, [&] { interrupted = true; }));
  });
  ASSERT_TRUE(wait_until(held, std::chrono::seconds(20)));
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(wait_until(interrupted, std::chrono::seconds(10)));
  // Lets the run go on to its end, as the process's own end would not.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  runner.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

// More runs at once than any fixed table would hold: each is watched, and
// one Ctrl-C reaches every one of them.
TEST(RunUntilCtrlC, ManyRunsAtOnceAreEachWatched) {
  constexpr int kRuns = 80;
  SigintCaught caught;
  std::vector<std::unique_ptr<RunHarness>> harnesses;
  std::atomic<int> held{0}, interrupted{0};
  std::vector<RunOutcome> outcomes(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    auto& h = *harnesses.emplace_back(std::make_unique<RunHarness>());
    h.orgs({});
    h.env.terminal.read_line = [&]() -> asio::awaitable<tl::expected<std::string, std::string>> {
      held.fetch_add(1);
      co_await client_core::context::pause(std::chrono::seconds(30));  // the race cancels it
      co_return std::string("late\n");
    };
  }
  std::vector<std::thread> runners;
  for (int i = 0; i < kRuns; ++i)
    runners.emplace_back([&, i] {
      outcomes[i] = run_sync(client_cli::run_until_ctrl_c({"oc", "organization", "setup"}, harnesses[i]->env,
                                                          [&] { interrupted.fetch_add(1); }));
    });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held.load() + interrupted.load() < kRuns && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held.load(), kRuns);
  EXPECT_EQ(interrupted.load(), 0) << "runs ended before any Ctrl-C";
  ::kill(::getpid(), SIGINT);
  for (auto& t : runners) t.join();
  EXPECT_EQ(interrupted.load(), kRuns);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(std::holds_alternative<ExitNow>(outcome));
    EXPECT_EQ(std::get<ExitNow>(outcome).status, 130);
  }
  for (const auto& h : harnesses) {
    EXPECT_EQ(h->api->count("create_organization"), 0u);
    EXPECT_EQ(h->output.stderr_text(), "");
  }
}

// Every descriptor of the process taken, under a lowered limit, until it is
// destroyed.
struct AllDescriptorsTaken {
  struct rlimit before {};
  rlim_t limit = 0;
  std::vector<int> taken;
  AllDescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &before);
    struct rlimit lower = before;
    lower.rlim_cur = limit = std::min<rlim_t>(before.rlim_cur, 2048);
    ::setrlimit(RLIMIT_NOFILE, &lower);
    for (int fd; (fd = ::dup(2)) >= 0;) taken.push_back(fd);
  }
  ~AllDescriptorsTaken() {
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
  }
};

// No descriptor left for the watch's pipe, or no thread for the watch: a
// command ends as on a Ctrl-C, before anything of it runs, and standard
// error says that it was not one. Help and version need no watch and come
// out as ever.
TEST(RunUntilCtrlC, AWatchThatCannotBeSetUpSaysWhy) {
  struct Case {
    const char* what;
    bool no_thread;  // else no descriptor
    std::string cause;
  };
  const Case cases[] = {
      {"no descriptor", false, "Too many open files (os error 24; the process's limit is {limit} open files, RLIMIT_NOFILE)"},
      {"no thread", true, "Resource temporarily unavailable (os error 11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunHarness h;
    h.orgs({});
    bool interrupted = false;
    // A first run while all is left: the runtime starts, and the
    // sanitizers' checks of these calls (which need a pipe of their own) are made.
    const auto first =
        run_sync(client_cli::run_until_ctrl_c({"oc", "organization", "list"}, h.env, [&] { interrupted = true; }));
    ASSERT_TRUE(std::holds_alternative<Unit>(first));
    ASSERT_FALSE(interrupted);
    // The workers done with what the first run left them (a strand's last
    // release, say): a sanitizer's check on one of them while no descriptor
    // is free finds no pipe and reports the object as invalid.
    ASSERT_TRUE(oz_test::others_at_rest());
    const std::size_t calls = h.api->calls().size();
    RunOutcome outcome, version;
    std::string cause = c.cause;
    {
      std::optional<AllDescriptorsTaken> no_descriptor;
      std::optional<oz_test::NoRoomForThreads> no_thread;
      if (c.no_thread) {
        no_thread.emplace();
      } else {
        no_descriptor.emplace();
        cause.replace(cause.find("{limit}"), 7, std::to_string(no_descriptor->limit));
      }
      outcome = run_sync(client_cli::run_until_ctrl_c({"oc", "organization", "list"}, h.env, [&] { interrupted = true; }));
      version = run_sync(client_cli::run_until_ctrl_c({"oc", "--version"}, h.env, [] { ADD_FAILURE(); }));
    }
    EXPECT_TRUE(interrupted);
    ASSERT_TRUE(std::holds_alternative<ExitNow>(outcome));
    EXPECT_EQ(std::get<ExitNow>(outcome).status, 130);
    EXPECT_EQ(h.api->calls().size(), calls);
    EXPECT_EQ(h.output.stderr_text(), "error: the Ctrl-C watch could not be set up: " + cause + "\n");
    ASSERT_TRUE(std::holds_alternative<ExitNow>(version));
    EXPECT_EQ(std::get<ExitNow>(version).status, 0);
    EXPECT_TRUE(h.out().ends_with("oc 0.12.0\n")) << h.out();
  }
}

// The prompt's read of standard input runs on a thread of its own: one the
// system refuses fails the read, and so the command, with what happened.
TEST(StdinLineReader, AThreadThatCannotStartIsTheReadsError) {
  const LineReader read = stdin_line_reader();
  (void)client_core::runtime::runtime();  // its workers first
  tl::expected<std::string, std::string> got;
  {
    oz_test::NoRoomForThreads no_room;
    ASSERT_TRUE(no_room.ok());
    got = run_sync(read());
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the thread that reads standard input could not start: Resource temporarily unavailable (os error 11)");
}

}  // namespace
