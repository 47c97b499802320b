// The root of the command tree, the two sign-in commands, and the walks of
// the tree that extraction and dispatch are.

#include "client_cli/text.hpp"
#include "command_group.hpp"
#include "process_life/at_load.hpp"

namespace client_cli {

Op<std::string> prompt(const CommandContext& ctx, std::string_view message) {
  OZ_CO_CHECK(ctx.out(message));
  auto line = co_await ctx.term->read_line();
  if (!line) co_return other(line.error());
  co_return std::string(trim_white_space(*line));
}

namespace {

Op<Unit> authenticate(const CommandContext& ctx, const Commands::Authenticate&) {
  OZ_CO_CHECK(co_await ctx.api->authenticate(std::nullopt, std::nullopt, true));
  co_return ctx.out("Successfully logged in.\n");
}

Op<Unit> login(const CommandContext& ctx, const Commands::Login&) {
  OZ_CO_CHECK(co_await ctx.api->login());
  co_return ctx.out("Successfully logged in.\n");
}

const CommandRow<Commands>& root() {
  const auto& tree = OZ_AT_LOAD([] {
    auto row = group<Commands>(
        kProgramName, "Command line interface for Ostrel Zurud",
        leaf("authenticate", "Authenticate with Ostrel Zurud", {}, no_options<Commands::Authenticate>, authenticate),
        leaf("login", "Login through the browser", {}, no_options<Commands::Login>, login),
        organization::row(), workspace::row(), compute::row(), service_account::row());
    // A command word is optional: without one the run says so.
    row.spec.subcommand_required = false;
    return row;
  }());
  return tree;
}

}  // namespace

const CommandSpec& command_tree() { return root().spec; }

tl::expected<Cli, std::string> extract(const Parsed& parsed) {
  Cli cli;
  cli.verbose = parsed.verbose > 0;
  cli.token = parsed.token;
  if (!parsed.root.sub) return cli;
  cli.command = OZ_TRY(root().extract(parsed.root));
  return cli;
}

Op<Unit> dispatch(const CommandContext& ctx, const Commands& cmd) { return root().run(ctx, cmd); }

}  // namespace client_cli
