#include "client_cli/commands.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include "client_cli/run.hpp"
#include "client_core/context/context.hpp"
#include "commands_test_support.hpp"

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

}  // namespace
