/*
 * Keeps the process-wide span sink and header propagator, and carries a span from start to
 * delivery. Span::start asks the installed sink whether it wants the span; if there is none or it
 * declines, the span is inert and its later calls do nothing. Otherwise the span holds its record
 * and a share of that sink, and hands the record over once, on close or destruction. Replacing the
 * sink therefore affects only spans started afterwards.
 */
#include "http_service/span.hpp"

#include <algorithm>
#include <atomic>
#include <random>

#include "process_life/process_life.hpp"

namespace http_service {
namespace {

// One mutex guards both pointers. Getters copy the shared_ptr under the lock, so a caller can go
// on using an object that has since been replaced.
struct Cells {
  process_life::Mutex mu;
  std::shared_ptr<SpanSink> sink;
  std::shared_ptr<TextMapPropagator> propagator;
};
// Leaked on purpose: spans may close on worker threads during exit.
Cells& cells() {
  // process life: the span sink
  return *OZ_AT_LOAD(process_life::new_with_fork_lock(process_life::Row::spans, &Cells::mu));
}
// process life: the span sink
std::atomic<bool> g_has_sink{false};

// Spreads each 64-bit draw over eight bytes, lowest first, so 16 bytes take two draws; the bound
// on i + j cuts the last draw short for other sizes. An all-zero result is drawn again because
// valid() would reject it as an id.
template <std::size_t N>
void fill_random(std::array<std::uint8_t, N>& out) {
  // process life: none, a thread's own random source
  thread_local std::mt19937_64 gen{std::random_device{}()};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      auto v = gen();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  } while (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
}

// Two digits per byte with leading zeros kept, so 0x0c gives "0c" and the length is fixed at 2 *
// N.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

bool SpanContext::valid() const {
  auto nonzero = [](const auto& a) {
    for (auto b : a)
      if (b) return true;
    return false;
  };
  return nonzero(trace_id) && nonzero(span_id);
}
std::string SpanContext::trace_id_hex() const { return hex(trace_id); }
std::string SpanContext::span_id_hex() const { return hex(span_id); }

// Null means no such field; a pointer to an empty optional means declared without a value. The
// pointer leads into `fields` and is good only until that vector changes.
const std::optional<std::string>* SpanRecord::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

void set_span_sink(std::shared_ptr<SpanSink> sink) {
  auto& c = cells();
  std::lock_guard lock(c.mu);
  // Set under the same lock as the pointer, so two concurrent setters cannot leave flag and
  // pointer disagreeing.
  g_has_sink.store(sink != nullptr);
  c.sink = std::move(sink);
}

std::shared_ptr<SpanSink> span_sink() {
  // Skips the lock when no sink is installed. Relaxed order is enough because the pointer itself
  // is read under the mutex; a stale true merely yields null there.
  if (!g_has_sink.load(std::memory_order_relaxed)) return nullptr;
  auto& c = cells();
  std::lock_guard lock(c.mu);
  return c.sink;
}

Span Span::start(std::string name, log_env::log::Level level, std::string target, std::vector<SpanField> fields,
                 const SpanContext& parent) {
  Span s;
  auto sink = span_sink();
  if (!sink || !sink->enabled(level, target)) return s;
  s.sink_ = std::move(sink);
  s.record_.name = std::move(name);
  s.record_.level = level;
  s.record_.target = std::move(target);
  s.record_.fields = std::move(fields);
  s.record_.parent = parent;
  // A valid parent passes on its trace id and sampling choice; without one a new trace begins. The
  // span id below is new either way.
  if (parent.valid()) {
    s.record_.context.trace_id = parent.trace_id;
    s.record_.context.sampled = parent.sampled;
  } else {
    fill_random(s.record_.context.trace_id);
  }
  fill_random(s.record_.context.span_id);
  return s;
}

Span::Span(Span&& o) noexcept : sink_(std::move(o.sink_)), record_(std::move(o.record_)) { o.sink_.reset(); }

// Closes the span held so far, since overwriting it would lose its record. The self check keeps a
// self-move from ending the span early.
Span& Span::operator=(Span&& o) noexcept {
  if (this != &o) {
    close();
    sink_ = std::move(o.sink_);
    record_ = std::move(o.record_);
    o.sink_.reset();
  }
  return *this;
}

Span::~Span() { close(); }

SpanContext Span::context() const { return sink_ ? record_.context : SpanContext{}; }

void Span::record(std::string_view field, std::string value) {
  if (!sink_) return;
  for (auto& f : record_.fields) {
    if (f.name == field) {
      f.value = std::move(value);
      return;
    }
  }
  // Undeclared names go to the end, after the declared order.
  record_.fields.push_back({std::string(field), std::move(value)});
}

void Span::set_error(std::string description) {
  if (!sink_) return;
  record_.status = SpanStatus::Error;
  record_.status_description = std::move(description);
}

void Span::close() {
  if (!sink_) return;
  // Emptying sink_ before the call makes a second close, such as the destructor's, return at once;
  // the local share keeps the sink alive during on_close.
  auto sink = std::move(sink_);
  sink_.reset();
  sink->on_close(record_);
}

void CaptureSpanSink::on_close(const SpanRecord& span) {
  std::lock_guard lock(mu_);
  spans_.push_back(span);
}

std::vector<SpanRecord> CaptureSpanSink::spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

void W3cTraceContextPropagator::inject(const SpanContext& context,
                                       std::vector<std::pair<std::string, std::string>>& out) const {
  // An inert span's default context adds no header. Otherwise the entry is appended without
  // looking for an existing traceparent.
  if (!context.valid()) return;
  out.emplace_back("traceparent",
                   "00-" + context.trace_id_hex() + "-" + context.span_id_hex() + (context.sampled ? "-01" : "-00"));
}

void set_text_map_propagator(std::shared_ptr<TextMapPropagator> propagator) {
  auto& c = cells();
  std::lock_guard lock(c.mu);
  c.propagator = std::move(propagator);
}

std::shared_ptr<TextMapPropagator> text_map_propagator() {
  auto& c = cells();
  std::lock_guard lock(c.mu);
  return c.propagator;
}

}  // namespace http_service
