#pragma once
// The command tree of `oc` and its parser.
//
// The tree is data: every command with its about text, its options in
// order, and its subcommands, declared once in the rows of its command
// group (src/command_group.hpp), which also carry each command's
// extraction and runner. Parsing turns an argument vector into matches (or
// into the text and status of help, version and usage errors); extraction
// follows the rows to turn the matches into the records of args.hpp.
//
// Rules: -v/--verbose and -t/--token are accepted at every level (-v may
// repeat, the last -t wins); every other option belongs to the command that
// declares it and may be given once (--env-override any number of times);
// -V/--version exists on the root only; -h/--help everywhere, and a `help`
// subcommand under every command with subcommands. A value is taken from
// "--name=value", "-nvalue", or the next argument unless that one starts
// with "-". A command group given nothing at all shows its help as a usage
// error.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "client_cli/args.hpp"

namespace client_cli {

enum class ValueKind { Flag, Text, U32, Uuid, EnvPair };

struct OptionSpec {
  const char* id;
  char short_name;  // 0: none
  const char* long_name;
  const char* value_name;  // shown as <NAME>; unused for flags
  ValueKind kind;
  bool required = false;
  bool repeatable = false;
  const char* help = "";
};

struct CommandSpec {
  const char* name;
  const char* about;
  std::vector<OptionSpec> options;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
};

inline constexpr const char* kProgramName = "oc";
// What `oc --version` prints: the command line's own version, fixed here as
// part of its interface. It is not the package's version, which lives in
// pyproject.toml (the module reads it from the installed distribution); the
// two are not kept in step.
inline constexpr const char* kVersion = "0.12.0";

// The whole tree, built once from the rows of the command groups.
const CommandSpec& command_tree();

// A parse error: its message and the command whose usage goes with it.
struct ParseError {
  std::string message;
  std::vector<const CommandSpec*> path;  // root first
};

using Value = std::variant<std::monostate, std::string, std::uint32_t, Uuid, EnvOverride>;

struct Matches {
  const CommandSpec* spec = nullptr;
  std::map<std::string, std::vector<Value>, std::less<>> values;  // by option id
  std::unique_ptr<Matches> sub;
};

struct Parsed {
  Matches root;
  unsigned verbose = 0;
  std::optional<std::string> token;
};

// Help, version and usage errors: what to print where, and the status.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// argv[0]'s file name names the program in usage lines ("oc" when empty).
std::variant<Parsed, ParseExit> parse(const std::vector<std::string>& argv);

// Option value readers, as the parser uses them.
tl::expected<std::uint32_t, std::string> parse_u32(std::string_view text);
// `command` and `option` only shape the error texts; either may be null.
tl::expected<EnvOverride, ParseError> parse_env_override(const CommandSpec* command, const OptionSpec* option,
                                                         std::string_view raw);

// Records from matches; fails with the extraction texts when the matches do
// not fit the tree.
tl::expected<Cli, std::string> extract(const Parsed& parsed);

// The parser's texts, for printing parse errors found later (extraction).
std::string usage_error_text(const ParseError& e, std::string_view program);

namespace compute {
using client_cli::parse_env_override;
}

}  // namespace client_cli
