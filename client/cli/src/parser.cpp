/*
 * Turns an argument vector into either a tree of matches or an exit with a status and the text for
 * each stream. The parser walks the words once, descending the command tree as subcommands appear
 * and storing option values at the current level, while the global options go to the overall
 * result. Required subcommands and options are checked only after the last word. Help, usage and
 * error texts are generated from the same command specs that drive the matching, so a change to a
 * spec alters both.
 */
#include "client_cli/parser.hpp"

#include <algorithm>

#include "client_cli/text.hpp"
#include "contract_utils/text.hpp"

namespace client_cli {
namespace {

const OptionSpec kVerbose{"verbose", 'v', "verbose", "VERBOSE", ValueKind::Flag, false, true,
                          "Output debug logging messages."};
const OptionSpec kToken{"token", 't', "token", "TOKEN", ValueKind::Text, false, true,
                        "Authentication token to override other auth methods"};
// These two are accepted at every command level. take() recognises them by address rather than by
// id, so they must remain single objects and not be copied into a command's options.
const OptionSpec* const kGlobals[] = {&kVerbose, &kToken};

// Gives the form used in help and errors, such as "--token <TOKEN>" for a valued option and plain
// "--verbose" for a flag.
std::string display(const OptionSpec& o) {
  std::string s = std::string("--") + o.long_name;
  if (o.kind != ValueKind::Flag) s += std::string(" <") + o.value_name + ">";
  return s;
}

// "/usr/local/bin/oc" gives "oc". An empty vector, an empty first word or one ending in a slash
// falls back to kProgramName.
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return kProgramName;
  const auto slash = argv[0].find_last_of('/');
  std::string name = slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
  return name.empty() ? std::string(kProgramName) : name;
}

std::string usage(const std::vector<const CommandSpec*>& path, std::string_view program) {
  std::string s(program);
  // Entry 0 is the root command, which the program name already stands for, so the loop starts at
  // 1.
  for (std::size_t i = 1; i < path.size(); ++i) s += std::string(" ") + path[i]->name;
  const CommandSpec& c = *path.back();
  s += " [OPTIONS]";
  for (const auto& o : c.options)
    if (o.required) s += " " + display(o);
  // Square brackets appear only for the root when its subcommand is optional. Below the root the
  // subcommand is always shown as "<COMMAND>".
  if (!c.subcommands.empty()) s += c.subcommand_required || path.size() > 1 ? " <COMMAND>" : " [COMMAND]";
  return s;
}

// Aligns the right column to the longest left text plus two spaces: with lefts of 4 and 7
// characters, the shorter one is followed by 5 spaces. Widths are byte counts, so the left texts
// need to be ASCII to line up.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t w = 0;
  for (const auto& [left, _] : rows) w = std::max(w, left.size());
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) line += std::string(w - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
}

std::string help_text(const std::vector<const CommandSpec*>& path, std::string_view program) {
  const CommandSpec& c = *path.back();
  std::string out = std::string(c.about) + "\n\nUsage: " + usage(path, program) + "\n";
  if (!c.subcommands.empty()) {
    out += "\nCommands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : c.subcommands) rows.emplace_back(s.name, s.about);
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    append_rows(out, rows);
  }
  out += "\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  auto add = [&](const OptionSpec& o) {
    // Four spaces stand in for "-x, " when there is no short name, which keeps the long names in
    // one column.
    std::string left = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
    rows.emplace_back(left + display(o), o.help);
  };
  for (const auto& o : c.options) add(o);
  for (const auto* g : kGlobals) add(*g);
  rows.emplace_back("-h, --help", "Print help");
  if (path.size() == 1) rows.emplace_back("-V, --version", "Print version");
  append_rows(out, rows);
  return out;
}

ParseExit error_exit(const ParseError& e, std::string_view program) { return {2, "", usage_error_text(e, program)}; }

// The command's own options are searched before the globals, so a command that reuses a global
// name hides the global one at its level.
const OptionSpec* find_long(const CommandSpec& c, std::string_view name) {
  for (const auto& o : c.options)
    if (name == o.long_name) return &o;
  for (const auto* g : kGlobals)
    if (name == g->long_name) return g;
  return nullptr;
}

const OptionSpec* find_short(const CommandSpec& c, char name) {
  for (const auto& o : c.options)
    if (o.short_name == name) return &o;
  for (const auto* g : kGlobals)
    if (g->short_name == name) return g;
  return nullptr;
}

const CommandSpec* find_sub(const CommandSpec& c, std::string_view name) {
  for (const auto& s : c.subcommands)
    if (name == s.name) return &s;
  return nullptr;
}

std::string quoted(std::string_view s) { return "'" + safe_text(s) + "'"; }

// Meant for a single run, because run() moves the result out. It keeps a reference to argv, which
// must outlive it. path_ and chain_ grow together: chain_[n] points to the matches of the command
// in path_[n].
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& argv) : argv_(argv), program_(program_name(argv)) {}

  std::variant<Parsed, ParseExit> run() {
    const CommandSpec& root = command_tree();
    parsed_.root.spec = &root;
    path_ = {&root};
    chain_ = {&parsed_.root};
    // With no words at all, the help text goes to the error stream with status 2, unlike a
    // requested help, which exits with 0.
    if (argv_.size() <= 1) return ParseExit{2, "", help_text(path_, program_)};
    // Tells a bare `oc workspace`, which prints that command's help, from `oc workspace -v`, which
    // gets the missing-subcommand error.
    bool took_since_command = false;
    for (i_ = 1; i_ < argv_.size(); ++i_) {
      const std::string& arg = argv_[i_];
      if (!contract_utils::is_valid_utf8(arg)) return fail("invalid UTF-8 was detected");
      took_since_command = true;
      std::optional<ParseExit> exit;
      // The length tests leave "--" and a lone "-" to the last branch, where "--" is refused and
      // "-" is treated as an ordinary word.
      if (arg.size() > 2 && arg.starts_with("--")) {
        exit = long_option(arg);
      } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
        exit = short_options(arg);
      } else {
        const CommandSpec& cur = *path_.back();
        if (cur.subcommands.empty() || arg == "--") {
          exit = fail("unexpected argument " + quoted(arg) + " found");
        } else if (arg == "help") {
          exit = help_command();
        } else if (const CommandSpec* sub = find_sub(cur, arg)) {
          // From here on, options are looked up in the new command and stored in its matches. The
          // parent's own options are no longer accepted, only the globals.
          path_.push_back(sub);
          chain_.back()->sub = std::make_unique<Matches>();
          chain_.push_back(chain_.back()->sub.get());
          chain_.back()->spec = sub;
          took_since_command = false;
        } else {
          exit = fail("unrecognized subcommand " + quoted(arg));
        }
      }
      if (exit) return std::move(*exit);
    }
    const CommandSpec& last = *path_.back();
    // The root is exempt, so `oc -v` parses successfully without a command.
    if (path_.size() > 1 && last.subcommand_required && !chain_.back()->sub) {
      if (!took_since_command) return ParseExit{2, "", help_text(path_, program_)};
      return fail("'" + usage_path() + "' requires a subcommand but one was not provided");
    }
    // Levels are checked from the outermost inwards, and the first one with gaps reports all its
    // missing options together.
    for (std::size_t level = 0; level < chain_.size(); ++level) {
      std::string missing;
      for (const auto& o : chain_[level]->spec->options)
        if (o.required && !chain_[level]->values.count(o.id)) missing += "\n  " + display(o);
      if (!missing.empty()) {
        // Cutting the path makes the usage line name the command that lacks the option, not a
        // deeper one.
        path_.resize(level + 1);
        return fail("the following required arguments were not provided:" + missing);
      }
    }
    return std::move(parsed_);
  }

 private:
  std::string usage_path() const {
    std::string s = program_;
    for (std::size_t i = 1; i < path_.size(); ++i) s += std::string(" ") + path_[i]->name;
    return s;
  }

  ParseExit fail(std::string message) { return error_exit(ParseError{std::move(message), path_}, program_); }

  std::optional<ParseExit> long_option(const std::string& arg) {
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--env-override=C=x=y" leaves the value "C=x=y". "--name=" gives
    // an empty value, which differs from having none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    if (body == "help" && !inline_value) return ParseExit{0, help_text(path_, program_), ""};
    if (body == "version" && path_.size() == 1 && !inline_value) return version();
    const OptionSpec* o = find_long(*path_.back(), body);
    if (!o) return fail("unexpected argument " + quoted("--" + std::string(body)) + " found");
    return take(*o, std::move(inline_value));
  }

  // Walks a cluster letter by letter. Flags may be chained, as in "-vv", but an option that takes
  // a value uses up the rest of the word, so "-vtB" is a flag followed by the token "B".
  std::optional<ParseExit> short_options(const std::string& arg) {
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const char c = arg[j];
      if (c == 'h') return ParseExit{0, help_text(path_, program_), ""};
      if (c == 'V' && path_.size() == 1) return version();
      const OptionSpec* o = find_short(*path_.back(), c);
      if (!o) {
        char32_t cp = 0;
        // Decodes the whole character so that the message does not cut a multi-byte one in half.
        // If decoding yields no length, one byte is quoted.
        const std::size_t len = contract_utils::decode_utf8(arg, j, cp);
        return fail("unexpected argument " + quoted("-" + arg.substr(j, len ? len : 1)) + " found");
      }
      if (o->kind == ValueKind::Flag) {
        if (j + 1 < arg.size() && arg[j + 1] == '=')
          return fail("unexpected value " + quoted(arg.substr(j + 2)) + " for " + quoted(display(*o)) + " found");
        if (auto e = take(*o, std::nullopt)) return e;
        continue;
      }
      std::string rest = arg.substr(j + 1);
      // "-tB" and "-t=B" both give "B", and "-t=" gives an empty value. Only a bare "-t" turns to
      // the next word.
      if (rest.starts_with("=")) rest.erase(0, 1);
      else if (rest.empty()) return take(*o, std::nullopt);
      return take(*o, std::move(rest));
    }
    return std::nullopt;
  }

  ParseExit version() { return ParseExit{0, std::string(kProgramName) + " " + kVersion + "\n", ""}; }

  std::optional<ParseExit> help_command() {
    std::vector<const CommandSpec*> target = path_;
    // Consumes all the remaining words as command names, so an option after `help` is reported as
    // an unrecognized subcommand.
    for (std::size_t j = i_ + 1; j < argv_.size(); ++j) {
      const CommandSpec* sub = find_sub(*target.back(), argv_[j]);
      if (!sub) {
        // The usage line of the error then shows the deepest command that was found.
        path_ = target;
        return fail("unrecognized subcommand " + quoted(argv_[j]));
      }
      target.push_back(sub);
    }
    return ParseExit{0, help_text(target, program_), ""};
  }

  // Stores one occurrence of an option, returning nothing on success and an exit on refusal. An
  // absent value means none was attached to the option, so the next word may be used.
  std::optional<ParseExit> take(const OptionSpec& o, std::optional<std::string> value) {
    Matches& m = *chain_.back();
    if (o.kind == ValueKind::Flag) {
      if (value) return fail("unexpected value " + quoted(*value) + " for " + quoted(display(o)) + " found");
      if (&o == &kVerbose) {
        ++parsed_.verbose;
        return std::nullopt;
      }
      if (m.values.count(o.id)) return fail("the argument " + quoted(display(o)) + " cannot be used multiple times");
      m.values[o.id].emplace_back(std::monostate{});
      return std::nullopt;
    }
    if (!value) {
      const bool next_is_value =
          i_ + 1 < argv_.size() && !(argv_[i_ + 1].size() > 1 && argv_[i_ + 1][0] == '-');
      if (!next_is_value) return fail("a value is required for " + quoted(display(o)) + " but none was supplied");
      // Moving i_ forward stops run() from reading the same word again as an argument. It also
      // skips the check there, which is why the UTF-8 test below is needed.
      value = argv_[++i_];
    }
    if (!contract_utils::is_valid_utf8(*value)) return fail("invalid UTF-8 was detected");
    // Handled before the repeat check, so a later token replaces an earlier one, whatever level
    // each was given at.
    if (&o == &kToken) {
      parsed_.token = std::move(*value);
      return std::nullopt;
    }
    if (!o.repeatable && m.values.count(o.id))
      return fail("the argument " + quoted(display(o)) + " cannot be used multiple times");
    Value v;
    switch (o.kind) {
      case ValueKind::Text:
        v = std::move(*value);
        break;
      case ValueKind::U32: {
        auto n = parse_u32(*value);
        if (!n) return fail("invalid value " + quoted(*value) + " for " + quoted(display(o)) + ": " + n.error());
        v = *n;
        break;
      }
      case ValueKind::Uuid: {
        auto u = Uuid::parse(*value);
        if (!u) return fail("invalid value " + quoted(*value) + " for " + quoted(display(o)) + ": " + u.error());
        v = *u;
        break;
      }
      case ValueKind::EnvPair: {
        auto p = parse_env_override(path_.back(), &o, *value);
        // Only the message is kept, since fail() attaches the full command path, while the helper
        // was given just the last command.
        if (!p) return fail(std::move(p.error().message));
        v = std::move(*p);
        break;
      }
      // Flags have already returned above; the case keeps the switch complete.
      case ValueKind::Flag:
        break;
    }
    // Appending keeps repeated values in command-line order.
    m.values[o.id].push_back(std::move(v));
    return std::nullopt;
  }

  const std::vector<std::string>& argv_;
  std::string program_;
  std::size_t i_ = 1;
  Parsed parsed_;
  std::vector<const CommandSpec*> path_;
  std::vector<Matches*> chain_;
};

}  // namespace

std::variant<Parsed, ParseExit> parse(const std::vector<std::string>& argv) { return Parser(argv).run(); }

// Accepts decimal digits with one optional leading '+'. Leading zeros do not mean octal: "010" is
// 10.
tl::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  std::uint64_t v = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    // Accumulation stops once the value passes 4294967295, so the 64-bit total cannot wrap however
    // long the text is. The scan goes on, so a stray character later in the text is reported as an
    // invalid digit rather than as a number that is too large.
    if (!too_large) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      too_large = v > 0xFFFFFFFFull;
    }
  }
  if (too_large) return tl::unexpected(std::string("number too large to fit in target type"));
  return static_cast<std::uint32_t>(v);
}

// Either pointer may be null: without a command the error has an empty path, and without an option
// the name is shown as "...".
tl::expected<EnvOverride, ParseError> parse_env_override(const CommandSpec* command, const OptionSpec* option,
                                                         std::string_view raw) {
  std::vector<const CommandSpec*> path;
  if (command) path.push_back(command);
  const std::string name = option ? display(*option) : std::string("...");
  if (raw.empty())
    return tl::unexpected(ParseError{"a value is required for '" + name + "' but none was supplied", path});
  if (!contract_utils::is_valid_utf8(raw)) return tl::unexpected(ParseError{"invalid UTF-8 was detected", path});
  const auto eq = raw.find('=');
  // The first '=' separates key from value, and both sides must be non-empty: "A==b" gives "A" and
  // "=b", while "a", "=a" and "a=" are refused.
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == raw.size())
    return tl::unexpected(ParseError{
        "invalid value " + quoted(raw) + " for '" + name + "': Expected `<KEY>=<value>`", path});
  return EnvOverride{std::string(raw.substr(0, eq)), std::string(raw.substr(eq + 1))};
}

std::string usage_error_text(const ParseError& e, std::string_view program) {
  std::vector<const CommandSpec*> path = e.path;
  // An error without a path gets the usage line of the root command.
  if (path.empty()) path.push_back(&command_tree());
  return "error: " + e.message + "\n\nUsage: " + usage(path, program) + "\n\nFor more information, try '--help'.\n";
}

}  // namespace client_cli
