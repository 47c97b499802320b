#pragma once
// The console output of --verbose: one line per event on the command line's
// standard output, filtered by directives ("level", "target=level",
// comma-separated; the most specific target wins).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_cli/output.hpp"
#include "client_core/log.hpp"

namespace client_cli {

inline constexpr const char* kLogFilterVariable = "OSTREL_ZURUD_LOG";

struct LogFilter {
  struct Directive {
    std::string target;  // empty: every target
    std::optional<client_core::log::Level> level;  // none: off
  };
  std::vector<Directive> directives;
  bool enabled(client_core::log::Level level, std::string_view target) const;
};

// None when a directive does not parse.
std::optional<LogFilter> parse_log_filter(std::string_view text);

class ConsoleSink final : public client_core::log::Sink {
 public:
  ConsoleSink(Output* output, LogFilter filter, bool colour)
      : output_(output), filter_(std::move(filter)), colour_(colour) {}
  bool enabled(client_core::log::Level level, std::string_view target) const override;
  void write(const client_core::log::Event& e) override;
  // The line of one event, without the time stamp; for tests.
  std::string format(const client_core::log::Event& e) const;

 private:
  Output* output_;
  LogFilter filter_;
  bool colour_;
};

// --verbose: installs the console output unless one exists, and prints
// which happened.
Result<Unit> set_up_debug_logging(Output& output);

}  // namespace client_cli
