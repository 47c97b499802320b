/*
 * Feeds word lists to the parser and checks either the exit it produces or the typed command
 * record extracted from the matches. Small helpers prepend a program path and unwrap the expected
 * outcome, recording a test failure if the other outcome appears. The tests cover exit statuses
 * and streams, help text, global options, value conversion and the records of individual commands.
 * The last one skips parsing and hands extraction matches that do not fit the command tree.
 */
#include "client_cli/parser.hpp"

#include <gtest/gtest.h>

namespace {

using namespace client_cli;

std::variant<Parsed, ParseExit> parse_words(std::vector<std::string> words) {
  // The parser skips the first word as the program, and its last path component gives the "oc"
  // seen in the expected usage lines.
  words.insert(words.begin(), "/usr/local/bin/oc");
  return parse(words);
}

// Parses and extracts in one step. A refusal is recorded as a failure along with the parser's
// error text, and an empty record is returned because the helper cannot abort its caller.
Cli cli_of(std::vector<std::string> words) {
  auto p = parse_words(words);
  if (auto* e = std::get_if<ParseExit>(&p)) {
    ADD_FAILURE() << "refused: " << e->err;
    return {};
  }
  auto c = extract(std::get<Parsed>(p));
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : Cli{};
}

// The counterpart for words that should end in help, version or an error: here a successful parse
// is the failure.
ParseExit exit_of(std::vector<std::string> words) {
  auto p = parse_words(words);
  if (auto* e = std::get_if<ParseExit>(&p)) return *e;
  ADD_FAILURE() << "accepted";
  return {};
}

ComputeCommand::Start start_of(std::vector<std::string> words) {
  // The command and its workspace option go in front, so callers list only the options under test.
  // The name "ws" turns up later in the expected workspace reference.
  words.insert(words.begin(), {"compute", "start", "-w", "ws"});
  auto c = cli_of(words);
  return std::get<ComputeCommand::Start>(std::get<ComputeArgs>(c.command->command).command);
}

TEST(Parser, StatusesAndStreamsOfHelpVersionAndErrors) {
  struct Case {
    std::vector<std::string> words;
    int status;
    bool on_stdout;
    std::string starts;
  };
  // Expected texts are prefixes, so help bodies may grow without touching the table. Note the
  // neighbouring outcomes: `workspace` alone prints help with status 2, whereas `workspace -v`
  // gets an error, and -V works at the root but is unknown under `compute`.
  const Case cases[] = {
      {{}, 2, false, "Command line interface for Ostrel Zurud\n\nUsage: oc [OPTIONS] [COMMAND]"},
      {{"--version"}, 0, true, "oc 0.12.0\n"},
      {{"-V"}, 0, true, "oc 0.12.0\n"},
      {{"-v", "-V"}, 0, true, "oc 0.12.0\n"},
      {{"--help"}, 0, true, "Command line interface for Ostrel Zurud\n"},
      {{"help", "workspace"}, 0, true, "Manage Ostrel Zurud workspaces\n"},
      {{"workspace", "help", "aws", "connect"}, 0, true, "Connect an AWS account to a workspace\n"},
      {{"workspace", "create", "-h"}, 0, true, "Create a workspace\n"},
      {{"workspace"}, 2, false, "Manage Ostrel Zurud workspaces\n"},
      {{"workspace", "aws"}, 2, false, "Manage the AWS connection of a workspace\n"},
      {{"compute"}, 2, false, "Manage Ostrel Zurud compute clusters\n"},
      {{"compute", "-V"}, 2, false, "error: unexpected argument '-V' found"},
      {{"compute", "list", "--version"}, 2, false, "error: unexpected argument '--version' found"},
      {{"workspace", "-w", "x", "delete"}, 2, false, "error: unexpected argument '-w' found"},
      {{"compute", "start", "-w", "a", "--wait", "--wait"}, 2, false,
       "error: the argument '--wait' cannot be used multiple times"},
      {{"organization", "delete", "-n", "a", "-n", "b"}, 2, false,
       "error: the argument '--name <NAME>' cannot be used multiple times"},
      {{"compute", "start", "-w", "a", "--wait=false"}, 2, false, "error: unexpected value 'false' for '--wait' found"},
      {{"organization", "delete"}, 2, false,
       "error: the following required arguments were not provided:\n  --name <NAME>\n\nUsage: oc organization delete"},
      {{"compute", "stop", "-w", "a"}, 2, false,
       "error: the following required arguments were not provided:\n  --id <ID>"},
      {{"compute", "start", "-i", "x"}, 2, false, "error: unexpected argument '-i' found"},
      {{"nope"}, 2, false, "error: unrecognized subcommand 'nope'"},
      {{"workspace", "-v"}, 2, false, "error: 'oc workspace' requires a subcommand but one was not provided"},
      {{"login", "extra"}, 2, false, "error: unexpected argument 'extra' found"},
      {{"compute", "start", "-w"}, 2, false, "error: a value is required for '--workspace-name <WORKSPACE_NAME>'"},
      {{"-t"}, 2, false, "error: a value is required for '--token <TOKEN>'"},
      {{"login", "\xff"}, 2, false, "error: invalid UTF-8 was detected"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    SCOPED_TRACE(joined);
    auto e = exit_of(c.words);
    EXPECT_EQ(e.status, c.status);
    // Picks the stream that should hold the text; the last check requires the other one to be
    // empty.
    const std::string& text = c.on_stdout ? e.out : e.err;
    EXPECT_EQ(text.substr(0, c.starts.size()), c.starts);
    EXPECT_TRUE((c.on_stdout ? e.err : e.out).empty());
  }
}

// Compares a whole error text, so the blank lines, the usage line and the closing hint are all
// fixed. The directory part of "./bin/mycli" must not show, and `<COMMAND>` appears because a
// command below the root is named.
TEST(Parser, UsageNamesTheProgramFileAndErrorsEndWithAHint) {
  auto e = parse({"./bin/mycli", "compute", "-V"});
  const auto& err = std::get<ParseExit>(e).err;
  EXPECT_EQ(err,
            "error: unexpected argument '-V' found\n\nUsage: mycli compute [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  // An empty vector is no arguments at all.
  EXPECT_EQ(std::get<ParseExit>(parse({})).status, 2);
}

TEST(Parser, HelpListsCommandsOptionsAndValueNames) {
  auto help = exit_of({"compute", "start", "--help"}).out;
  // The pieces with four leading spaces belong to options without a short name, whose long names
  // must still line up with the others.
  for (const char* piece : {"Usage: oc compute start [OPTIONS] --workspace-name <WORKSPACE_NAME>",
                            "-c, --cpus <CPUS>", "-n, --instance-type <INSTANCE_TYPE>", "    --cluster-size <CLUSTER_SIZE>",
                            "-e, --env-override <ENV_OVERRIDE>", "    --wait", "-v, --verbose", "Output debug logging messages.",
                            "-t, --token <TOKEN>"})
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  const auto size_line = help.find("--cluster-size");
  // "[default: 1]" is 12 characters long, so this takes the last 12 before the line break and
  // shows that the default closes the option's line.
  EXPECT_EQ(help.substr(help.find('\n', size_line) - 12, 12), "[default: 1]");
  // The version option is listed at the root only, and the root help is checked for it below.
  EXPECT_EQ(help.find("--version"), std::string::npos);
  EXPECT_EQ(help.find("TEXT"), std::string::npos);
  auto root = exit_of({"help"}).out;
  // Compares positions to fix the order of the command rows, with the generated help row last. The
  // spaces around "help" keep the search from matching "--help".
  const auto auth = root.find("authenticate"), sa = root.find("service-account"), hp = root.find("  help ");
  EXPECT_TRUE(auth < sa && sa < hp);
  EXPECT_NE(root.find("-V, --version"), std::string::npos);
}

TEST(Parser, GlobalOptionsAtEveryLevel) {
  for (const auto& words : std::vector<std::vector<std::string>>{{"-v", "workspace", "list"},
                                                                 {"workspace", "list", "-v"},
                                                                 {"workspace", "-v", "list"}}) {
    auto c = cli_of(words);
    EXPECT_TRUE(c.verbose);
    EXPECT_FALSE(c.token);
  }
  EXPECT_EQ(cli_of({"compute", "list", "--token", "T"}).token, "T");
  EXPECT_EQ(cli_of({"--token", "T", "compute", "list"}).token, "T");
  // Three tokens, given at three levels and in three spellings, show that the last one wins.
  EXPECT_EQ(cli_of({"-t", "A", "compute", "-tB", "list", "--token=C"}).token, "C");
  // The flag may be repeated within a word and across words, and the record still holds a plain
  // true.
  EXPECT_TRUE(cli_of({"-vv", "-v", "login"}).verbose);
  // Options without a command are accepted at the root, leaving the command empty.
  auto none = cli_of({"-v"});
  EXPECT_TRUE(none.verbose);
  EXPECT_FALSE(none.command.has_value());
}

TEST(Parser, UnsignedValues) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  // Covers both sides of the 32-bit limit, 4294967295 and 4294967296, and a 23-digit number that
  // would not fit 64 bits either. "010" must read as decimal 10. "-1" is refused even before
  // conversion, because it looks like an option.
  const Case cases[] = {{"0", 0u},     {"+4", 4u},          {"4294967295", 4294967295u}, {"010", 10u},
                        {"-1", {}},    {"4294967296", {}},   {"0x10", {}},               {" 4", {}},
                        {"", {}},      {"+", {}},            {"4 ", {}},                 {"1.5", {}},
                        {"99999999999999999999999", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    auto p = parse_words({"compute", "start", "-w", "a", "--cpus", c.text, "--memory", "1"});
    if (c.value) {
      auto start = start_of({"--cpus", c.text, "--memory", "1"});
      EXPECT_EQ(start.cpus, c.value);
    } else {
      // Only the status is checked here, since the refusals carry different messages.
      ASSERT_TRUE(std::holds_alternative<ParseExit>(p));
      EXPECT_EQ(std::get<ParseExit>(p).status, 2);
    }
  }
  // Searching backwards from position 0 can match only at the very start, so the comparison with 0
  // is a prefix test.
  EXPECT_EQ(std::get<ParseExit>(parse_words({"compute", "start", "-w", "a", "--cpus", "x1"})).err.rfind(
                "error: invalid value 'x1' for '--cpus <CPUS>': invalid digit found in string\n", 0),
            0u);
}

TEST(Parser, UuidValuesInFourForms) {
  const std::string id = "0b7c2d9e-3f41-4a5b-8c6d-7e8f9a0b1c2d";
  // Hyphenated, bare upper-case, braced and URN spellings must all parse to the same id, which
  // prints back in lower case with hyphens.
  for (const std::string& form : {id, std::string("0B7C2D9E3F414A5B8C6D7E8F9A0B1C2D"), "{" + id + "}",
                                 "urn:uuid:" + id}) {
    auto c = cli_of({"compute", "stop", "-w", "a", "--id", form});
    EXPECT_EQ(std::get<ComputeCommand::Stop>(std::get<ComputeArgs>(c.command->command).command).id.to_string(), id);
  }
  auto e = exit_of({"compute", "details", "-w", "a", "-i", "123"});
  EXPECT_EQ(e.status, 2);
  // The check stops after the colon, as the rest of the message comes from the Uuid parser.
  EXPECT_EQ(e.err.rfind("error: invalid value '123' for '--id <ID>': ", 0), 0u) << e.err;
}

TEST(Parser, EnvOverrides) {
  // Mixes the separate, attached and '=' spellings. Order is kept and the key "A" stays in twice,
  // so parsing does not merge duplicates; only the first '=' splits a pair.
  auto s = start_of({"-e", "A=1", "--env-override", "B=2", "-eA==b", "--env-override=C=x=y"});
  EXPECT_EQ(s.env_override, (std::vector<EnvOverride>{{"A", "1"}, {"B", "2"}, {"A", "=b"}, {"C", "x=y"}}));
  struct Refused {
    std::string text;
    std::string message;
  };
  // Each text is refused both by the direct call and through the command line. The empty one
  // reaches the pair parser as a real value, because an empty next word counts as a value, and it
  // is reported there as missing.
  const Refused refused[] = {
      {"", "a value is required for '--env-override <ENV_OVERRIDE>' but none was supplied"},
      {"a", "invalid value 'a' for '--env-override <ENV_OVERRIDE>': Expected `<KEY>=<value>`"},
      {"=a", "invalid value '=a' for '--env-override <ENV_OVERRIDE>': Expected `<KEY>=<value>`"},
      {"a=", "invalid value 'a=' for '--env-override <ENV_OVERRIDE>': Expected `<KEY>=<value>`"},
      {"a=\xc3", "invalid UTF-8 was detected"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    // Both pointers are null, so this also covers a call without a command or an option.
    auto direct = parse_env_override(nullptr, nullptr, r.text);
    ASSERT_FALSE(direct.has_value());
    auto e = exit_of({"compute", "start", "-w", "a", "-e", r.text});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err.rfind("error: " + r.message, 0), 0u) << e.err;
  }
  EXPECT_EQ(parse_env_override(nullptr, nullptr, "").error().message,
            "a value is required for '...' but none was supplied");
}

TEST(Parser, RecordsOfEveryCommand) {
  auto start = start_of({});
  EXPECT_EQ(start.workspace, (WorkspaceRef{std::nullopt, "ws"}));
  // With no --cluster-size given, the record holds the default of 1, while the other numeric
  // options stay empty.
  EXPECT_EQ(start.cluster_size, 1u);
  EXPECT_TRUE(start.env_override.empty());
  EXPECT_FALSE(start.wait || start.cpus || start.memory || start.storage || start.instance_type);
  auto full = start_of({"-c", "2", "-m", "8", "-n", "m5", "-s", "100", "--cluster-size", "3", "--wait", "-o", "org"});
  EXPECT_EQ(full.instance_type, "m5");
  EXPECT_EQ(full.storage, 100u);
  EXPECT_EQ(full.cluster_size, 3u);
  EXPECT_TRUE(full.wait);
  EXPECT_EQ(full.workspace.organization_name, "org");

  auto setup = cli_of({"organization", "setup"});
  EXPECT_FALSE(std::get<OrganizationCommand::Setup>(std::get<OrganizationArgs>(setup.command->command).command).name);
  // The spaces inside and around the name must survive, as option values are not trimmed.
  auto spaced = cli_of({"organization", "setup", "--name", " a b "});
  EXPECT_EQ(std::get<OrganizationCommand::Setup>(std::get<OrganizationArgs>(spaced.command->command).command).name,
            " a b ");

  auto create = cli_of({"workspace", "create", "-w", "w", "--connect-aws"});
  const auto& cr = std::get<WorkspaceCommand::Create>(std::get<WorkspaceArgs>(create.command->command).command);
  EXPECT_TRUE(cr.connect_aws);
  EXPECT_FALSE(cr.no_verify);
  auto verify = cli_of({"workspace", "verify", "-w", "w"});
  EXPECT_TRUE(std::holds_alternative<WorkspaceCommand::Verify>(std::get<WorkspaceArgs>(verify.command->command).command));
  // The aws command has subcommands of its own, so its record wraps a second command variant that
  // has to be opened as well.
  auto connect = cli_of({"workspace", "aws", "connect", "-w", "w", "--no-verify"});
  const auto& aws = std::get<WorkspaceCommand::Aws>(std::get<WorkspaceArgs>(connect.command->command).command);
  EXPECT_TRUE(std::get<WorkspaceAwsCommand::Connect>(aws.args.command).no_verify);
  auto list = cli_of({"compute", "list"});
  const auto& cl = std::get<ComputeCommand::List>(std::get<ComputeArgs>(list.command->command).command);
  EXPECT_FALSE(cl.organization_name || cl.workspace_name);
  auto sa = cli_of({"service-account", "create", "-w", "w", "-n", "ci"});
  const auto& sc = std::get<ServiceAccountCommand::Create>(std::get<ServiceAccountArgs>(sa.command->command).command);
  EXPECT_EQ(sc.name, "ci");
  EXPECT_FALSE(sc.description);
  EXPECT_TRUE(std::holds_alternative<Commands::Authenticate>(cli_of({"authenticate"}).command->command));
}

// Builds matches by hand in shapes the parser refuses, so that extraction's own error texts are
// reached.
TEST(Extraction, MatchesThatDoNotFitTheTreeGiveTheFixedTexts) {
  Parsed p;
  p.root.spec = &command_tree();
  p.root.sub = std::make_unique<Matches>();
  // The indices here and below depend on the order of the command tree, so reordering its rows
  // means changing them too.
  p.root.sub->spec = &command_tree().subcommands[4];  // compute
  EXPECT_EQ(extract(p).error(), "a subcommand is required but one was not provided");
  p.root.sub->sub = std::make_unique<Matches>();
  // A real command placed under the wrong parent: `setup` belongs to organization, not to compute.
  p.root.sub->sub->spec = &command_tree().subcommands[2].subcommands[1];  // organization setup
  EXPECT_EQ(extract(p).error(), "the subcommand 'setup' wasn't recognized");
  p.root.sub->sub->spec = &command_tree().subcommands[4].subcommands[2];  // compute stop, nothing given
  // The message uses the name with an underscore, not the "--workspace-name" form the parser
  // shows.
  EXPECT_EQ(extract(p).error(), "the following required argument was not provided: workspace_name");
}

}  // namespace
