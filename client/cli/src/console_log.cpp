/*
 * Turns a filter text into directives and prints the log events on the command's output. Setting
 * up reads the filter from the environment, falls back to debug for everything, and offers a
 * ConsoleSink to the logger, which accepts it only if none is installed yet. The sink answers from
 * its filter whether a level is enabled for a target; its write step adds the time to the
 * formatted event and indents continuation lines.
 */
#include "client_cli/console_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "client_cli/text.hpp"
#include "client_core/env.hpp"
#include "contract_utils/text.hpp"

namespace client_cli {
namespace {

using client_core::log::Level;

// Ignores case. The word off also gives nothing here, so callers have to test for it separately to
// tell it from a misspelt level.
std::optional<Level> level_of(std::string_view s) {
  const std::string l = contract_utils::ascii_lower(s);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  return std::nullopt;
}

bool is_off(std::string_view s) { return contract_utils::ascii_lower(s) == "off"; }

// Refusing the empty string is what rejects =debug, and refusing spaces rejects a text such as "a
// b=debug".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(contract_utils::is_ascii_alnum(c) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// A target is under a directive's when equal or below it ("a::b" under "a").
bool under(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  // The separator check keeps names that merely share a beginning apart: client_cli::workspace_aws
  // is not under client_cli::workspace, because _aws follows instead of a double colon.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The four-letter names carry a leading space so that every level takes five columns.
const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Keeps only the fraction of the second; the six-digit format below retains its leading zeros,
  // so 42 microseconds print as .000042.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // Converts to UTC, which the Z at the end of the text promises.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

}  // namespace

// The longest matching target decides, and of two equally long ones the later does. With
// warn,client_cli=debug, a debug event of client_cli::workspace passes while one of
// client_core::context does not. An event that matches no directive is off, as is one whose
// directive has no level.
bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives)
    if ((d.target.empty() || under(target, d.target)) && (!best || d.target.size() >= best->target.size())) best = &d;
  return best && best->level && level >= *best->level;
}

// Accepts comma-separated items of the form target=level, a bare level or a bare target. One
// malformed item discards the whole text, and so does a text without any item.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter f;
  std::size_t start = 0;
  bool any = false;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Moving past the end stops the loop after the last item: for "a,b", start goes 0, 2, 4
    // against a size of 3.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    LogFilter::Directive d;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      const auto value = item.substr(eq + 1);
      const auto level = level_of(value);
      if ((!level && !is_off(value)) || !valid_target(item.substr(0, eq))) return std::nullopt;
      d.target = std::string(item.substr(0, eq));
      // Empty when the value is off, which LogFilter::enabled reads as nothing allowed for this
      // target.
      d.level = level;
    } else if (is_off(item)) {
      d.level = std::nullopt;
    } else if (auto level = level_of(item)) {
      d.level = level;
    } else if (valid_target(item)) {
      // Levels are tried first, so a bare debug is never taken for a target. A bare target enables
      // everything below it, down to trace.
      d.target = std::string(item);
      d.level = Level::Trace;
    } else {
      return std::nullopt;
    }
    f.directives.push_back(std::move(d));
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

bool ConsoleSink::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

std::string ConsoleSink::format(const client_core::log::Event& e) const {
  std::string line;
  if (colour_) line += level_colour(e.level);
  line += level_name(e.level);
  if (colour_) line += "\x1b[0m";
  line += " ";
  line += colour_ ? "\x1b[2m" + e.target + ":\x1b[0m" : e.target + ":";
  line += " " + safe_text(e.message);
  for (const auto& f : e.fields) line += " " + f.name + "=" + safe_text(f.value);
  return line;
}

void ConsoleSink::write(const client_core::log::Event& e) {
  std::string line = (colour_ ? "\x1b[2m" + now_text() + "\x1b[0m " : now_text() + " ") + format(e);
  // Lines with breaks stay one event: continuation lines are indented.
  std::string out;
  for (char c : line) {
    out += c;
    if (c == '\n') out += "    ";
  }
  (void)output_->out(out + "\n");
}

// The installed sink keeps a pointer to the output, so the output has to live as long as the sink
// does.
Result<Unit> set_up_debug_logging(Output& output) {
  LogFilter filter;
  if (auto v = client_core::env::var(kLogFilterVariable)) {
    if (auto parsed = parse_log_filter(*v)) filter = std::move(*parsed);
  }
  // Covers both an unset variable and one that did not parse; the empty target matches every
  // event.
  if (filter.directives.empty()) filter.directives.push_back({"", Level::Debug});
  const auto no_colour = client_core::env::var("NO_COLOR");
  // An empty NO_COLOR counts as unset and leaves colours on.
  const bool colour = !(no_colour && !no_colour->empty());
  // If a sink is already in place it keeps its own filter, and the user is told how to raise the
  // level instead.
  if (client_core::log::try_set_output(std::make_shared<ConsoleSink>(&output, std::move(filter), colour)))
    return output.out("Logging level set to DEBUG\n");
  return output.out(std::string("Logging already initialized; set ") + kLogFilterVariable +
                    "=debug to raise the level\n");
}

}  // namespace client_cli
