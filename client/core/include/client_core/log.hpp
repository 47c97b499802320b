#pragma once
// Structured log events with targets and levels. The module installs no
// output; the command line installs a console output with --verbose, and
// tests install a capture sink.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client_core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& e) = 0;
};

// Installs (or with nullptr removes) the process-wide output.
void set_output(std::shared_ptr<Sink> sink);
// Installs the output only when none exists; false (and nothing changed)
// when one does.
bool try_set_output(std::shared_ptr<Sink> sink);
bool has_output();

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  event(Level::Debug, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  event(Level::Warn, target, message, std::move(fields));
}

// Keeps every event at or above a level; for tests.
class CaptureSink : public Sink {
 public:
  explicit CaptureSink(Level min = Level::Trace) : min_(min) {}
  bool enabled(Level level, std::string_view) const override { return level >= min_; }
  void write(const Event& e) override;
  std::vector<Event> events() const;

 private:
  Level min_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace client_core::log
