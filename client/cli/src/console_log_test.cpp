/*
 * Checks filter parsing and matching, the layout of a printed event, and the one-time installation
 * of the debug sink. The first two build their objects directly, while the last goes through the
 * environment and the global logger and therefore restores both at the end.
 */
#include "client_cli/console_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace client_cli;
using client_core::log::Level;

// Covers the level threshold, the choice of the longest target and the border between sibling
// names: turning client_cli::workspace off must leave client_cli::workspace_aws at info.
TEST(LogFilter, DirectivesAndTheMostSpecificTarget) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"debug", Level::Debug, "client_cli::workspace", true},
      {"debug", Level::Trace, "client_cli::workspace", false},
      {"warn,client_cli=debug", Level::Debug, "client_cli::workspace_aws", true},
      {"warn,client_cli=debug", Level::Debug, "client_core::context", false},
      {"warn,client_cli=debug", Level::Warn, "client_core::context", true},
      {"client_cli=debug", Level::Error, "client_core::context", false},
      {"info,client_cli::workspace=off", Level::Error, "client_cli::workspace", false},
      {"info,client_cli::workspace=off", Level::Info, "client_cli::workspace_aws", true},
      {"client_core", Level::Trace, "client_core::context", true},
      {"INFO", Level::Info, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = parse_log_filter(c.text);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled);
  }
  // A lone comma yields no directive at all, so it is refused just like the empty text.
  for (const char* bad : {"", "a=loud", "=debug", "a b=debug", ","}) EXPECT_FALSE(parse_log_filter(bad)) << bad;
}

TEST(ConsoleSink, OneLinePerEventWithFieldsAndEscapes) {
  CaptureOutput out;
  ConsoleSink plain(&out, *parse_log_filter("debug"), false);
  // The field value ends in a raw escape character, which must come out as visible text even when
  // colours are disabled.
  client_core::log::Event e{Level::Warn, "client_cli::workspace_aws", "Could not open browser", {{"error", "no\x1b"}}};
  EXPECT_EQ(plain.format(e), " WARN client_cli::workspace_aws: Could not open browser error=no\\u{1b}");
  ConsoleSink coloured(&out, *parse_log_filter("debug"), true);
  EXPECT_NE(coloured.format(e).find("\x1b[33m"), std::string::npos);
  plain.write(e);
  const auto line = out.stdout_text();
  EXPECT_EQ(line.back(), '\n');
  // A single break shows that the event took one line and that only write, not format, ends it.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// The variable's text contains spaces and is no valid filter, so the first call falls back to
// debug. The second finds the sink installed and prints only the notice.
TEST(DebugLogging, InstalledOnceThenTheNotice) {
  CaptureOutput out;
  ::setenv(kLogFilterVariable, "not a filter", 1);
  ::setenv("NO_COLOR", "1", 1);
  ASSERT_TRUE(set_up_debug_logging(out));
  ASSERT_TRUE(set_up_debug_logging(out));
  EXPECT_EQ(out.stdout_text(),
            "Logging level set to DEBUG\nLogging already initialized; set OSTREL_ZURUD_LOG=debug to raise the level\n");
  // Sent through the global logger to prove that the sink really was installed and lets debug
  // events through.
  client_core::log::debug("client_cli::test", "seen");
  EXPECT_NE(out.stdout_text().find("DEBUG client_cli::test: seen\n"), std::string::npos) << out.stdout_text();
  // The sink points at the local output, so it is removed before that object goes out of scope.
  client_core::log::set_output(nullptr);
  ::unsetenv(kLogFilterVariable);
  ::unsetenv("NO_COLOR");
}

}  // namespace
