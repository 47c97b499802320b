#pragma once
// A small span facility with an OpenTelemetry-shaped context: spans carry a
// name, level, target and ordered fields, a trace/span id pair, a parent,
// and a status. An installed SpanSink decides which spans are enabled and
// receives each one when it closes; without a sink nothing is recorded.
//
// The process-wide text-map propagator writes a span's context into request
// headers; none is installed by default, so nothing is added unless the host
// asks for it (W3C trace context is provided).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_env/log.hpp"

namespace http_service {

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  bool sampled = true;

  bool valid() const;
  std::string trace_id_hex() const;
  std::string span_id_hex() const;
};

struct SpanField {
  std::string name;
  std::optional<std::string> value;  // empty until recorded
};

enum class SpanStatus { Unset, Error };

struct SpanRecord {
  std::string name;
  log_env::log::Level level = log_env::log::Level::Info;
  std::string target;
  std::vector<SpanField> fields;
  SpanContext context;
  SpanContext parent;  // invalid when the span is a root
  SpanStatus status = SpanStatus::Unset;
  std::string status_description;

  const std::optional<std::string>* field(std::string_view name) const;
};

class SpanSink {
 public:
  virtual ~SpanSink() = default;
  virtual bool enabled(log_env::log::Level level, std::string_view target) const = 0;
  virtual void on_close(const SpanRecord& span) = 0;
};

// Installs (or with nullptr removes) the process-wide span sink.
void set_span_sink(std::shared_ptr<SpanSink> sink);
std::shared_ptr<SpanSink> span_sink();

// A span being recorded; closing (or destroying) it hands it to the sink.
class Span {
 public:
  Span() = default;  // disabled
  // Enabled only when a sink accepts the level and target.
  static Span start(std::string name, log_env::log::Level level, std::string target,
                    std::vector<SpanField> fields, const SpanContext& parent);
  Span(Span&&) noexcept;
  Span& operator=(Span&&) noexcept;
  ~Span();

  bool enabled() const { return sink_ != nullptr; }
  // An empty context when disabled.
  SpanContext context() const;
  void record(std::string_view field, std::string value);
  void set_error(std::string description);
  void close();

 private:
  std::shared_ptr<SpanSink> sink_;
  SpanRecord record_;
};

// Keeps every closed span; for tests.
class CaptureSpanSink : public SpanSink {
 public:
  bool enabled(log_env::log::Level, std::string_view) const override { return true; }
  void on_close(const SpanRecord& span) override;
  std::vector<SpanRecord> spans() const;

 private:
  mutable std::mutex mu_;
  std::vector<SpanRecord> spans_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Appends the context's headers (lower-case names) to `out`.
  virtual void inject(const SpanContext& context, std::vector<std::pair<std::string, std::string>>& out) const = 0;
};

// "traceparent: 00-<trace>-<span>-<flags>"; nothing for an invalid context.
class W3cTraceContextPropagator : public TextMapPropagator {
 public:
  void inject(const SpanContext& context, std::vector<std::pair<std::string, std::string>>& out) const override;
};

void set_text_map_propagator(std::shared_ptr<TextMapPropagator> propagator);
std::shared_ptr<TextMapPropagator> text_map_propagator();

}  // namespace http_service
