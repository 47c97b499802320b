/*
 * Wraps a call in a span owned by a unique_ptr, and dropping that span is what writes the log
 * event. The call fills the span from the request, passes the request to the inner service, then
 * moves the span into the response body, which lets go of it at the first frame. When the
 * transport fails, the span is still a local of the call and is reported as the call returns.
 * Calls share the propagator slot, guarded by a lock, and the counter that gives out span ids.
 */
#include "grpc_otel/otel.hpp"

#include <atomic>
#include <mutex>

#include "contract_utils/try.hpp"
#include "log_env/log.hpp"
#include "process_life/process_life.hpp"

namespace grpc_otel {
namespace {

// process life: the trace context
// Nothing at fork or exit but the lock, which is held only to copy the slot
// or to replace it; a fork takes it, so a child's copy is free.
process_life::Mutex g_propagator_mu;
// Handed to its row as the program is loaded, before any call reads the slot.
[[maybe_unused]] const bool g_propagator_mu_at_load =
    // process life: the trace context
    (process_life::lock_across_fork(process_life::Row::trace_context, g_propagator_mu), true);
// Returns a reference into shared state, so a caller must hold g_propagator_mu for as long as it
// uses the result.
std::shared_ptr<const TextMapPropagator>& propagator_slot() {
  // process life: the trace context
  return *OZ_AT_LOAD(new std::shared_ptr<const TextMapPropagator>);
}
// Copies the pointer under the lock, so a propagator replaced during a call lives until that call
// lets go of it.
std::shared_ptr<const TextMapPropagator> propagator() {
  std::lock_guard lock(g_propagator_mu);
  return propagator_slot();
}

// process life: the trace context
std::atomic<std::uint64_t> g_next_span{1};

// Fields keep their declared order; an empty value is declared, not recorded.
class Span {
 public:
  Span(std::uint64_t parent, std::string service_name) : id_(g_next_span.fetch_add(1)), parent_(parent) {
    // Each name passed to record() has to be listed here, since record() ignores names it does not
    // find. The service and method stay "grpc" when the request does not name both.
    fields_ = {{"service_name", std::move(service_name)},
               {"otel.name", std::nullopt},
               {"otel.kind", "client"},
               {"rpc.system", "grpc"},
               {"rpc.service", "grpc"},
               {"rpc.method", "grpc"},
               {"rpc.grpc.status_code", std::nullopt},
               {"server.address", std::nullopt},
               {"server.port", std::nullopt}};
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() { end(); }

  std::uint64_t id() const { return id_; }
  void set_parent(std::uint64_t p) { parent_ = p; }
  void record(std::string_view name, std::string value) {
    // Names are unique in the list; a second match would receive a string already moved from.
    for (auto& [n, v] : fields_)
      if (n == name) v = std::move(value);
  }
  void set_status(bool error, std::string description) {
    error_ = error;
    description_ = std::move(description);
  }
  void end() {
    // The destructor also calls end(), so this flag keeps an explicit call from producing a second
    // event.
    if (ended_) return;
    ended_ = true;
    std::vector<log_env::log::Field> out;
    for (auto& [n, v] : fields_)
      if (v) out.push_back({n, *v});
    out.push_back({"span.id", std::to_string(id_)});
    out.push_back({"span.parent", std::to_string(parent_)});
    if (error_) {
      out.push_back({"otel.status_code", *error_ ? "Error" : "Ok"});
      if (*error_) out.push_back({"otel.status_description", description_});
    }
    log_env::log::event(log_env::log::Level::Info, kTarget, kSpanName, std::move(out));
  }

 private:
  std::uint64_t id_;
  std::uint64_t parent_;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields_;
  // Three states: empty means no status was seen and no otel.status_code is written, false means
  // Ok, true means Error.
  std::optional<bool> error_;
  std::string description_;
  bool ended_ = false;
};

// Code 14 with "try later" gives "14", Error and that text; code 5 without a message gives "5",
// Error and the description of code 5.
void record_status(Span& span, const rpc::Status& s) {
  span.record("rpc.grpc.status_code", std::to_string(s.code));
  if (s.ok()) {
    span.set_status(false, {});
    return;
  }
  // The header form of the message, when it is one a peer could send as is.
  // The library hands over an absent message as an empty one; either way the
  // code's own description says more.
  const std::string header = rpc::grpc_message_header_form(s.message);
  std::string description = !header.empty() && rpc::is_visible_ascii_or_tab(header)
                                ? header
                                : std::string(protos_common::rpc::code_description(s.code));
  span.set_status(true, std::move(description));
}

// Whichever of the three read methods first yields a frame ends the span. An empty result from the
// two that return an optional leaves it open.
class SpanBody : public rpc::Body {
 public:
  SpanBody(std::unique_ptr<rpc::Body> inner, std::unique_ptr<Span> span)
      : inner_(std::move(inner)), span_(std::move(span)) {}
  asio::awaitable<rpc::Frame> next() override {
    rpc::Frame f = co_await inner_->next();
    observe(f);
    co_return f;
  }
  std::optional<rpc::Frame> try_next() override {
    auto f = inner_->try_next();
    if (f) observe(*f);
    return f;
  }
  std::optional<rpc::Frame> next_received() override {
    auto f = inner_->next_received();
    if (f) observe(*f);
    return f;
  }

 private:
  void observe(const rpc::Frame& f) {
    if (!span_) return;
    // The status must be recorded before the reset, because the reset logs the span. A message as
    // first frame ends it with no status, and later frames find no span.
    if (f.is_end()) record_status(*span_, f.status);
    span_.reset();
  }
  std::unique_ptr<rpc::Body> inner_;
  // Declared after inner_, so it is destroyed first: a body dropped unread logs its span before
  // the inner body goes away.
  std::unique_ptr<Span> span_;
};

}  // namespace

// A null pointer switches propagation off, as call() tests for it.
void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> p) {
  std::lock_guard lock(g_propagator_mu);
  propagator_slot() = std::move(p);
}

std::optional<std::uint16_t> parse_forwarded_port(std::string_view v) {
  if (!rpc::is_visible_ascii_or_tab(v)) return std::nullopt;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Catches both an empty value and a lone "+"; in "++80" the second sign is refused by the digit
  // loop.
  if (v.empty()) return std::nullopt;
  // Leading zeros are allowed however many there are.
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checking at each digit keeps n small enough that the next multiplication cannot overflow: a
    // long run of nines stops at 99999, its fifth digit.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

asio::awaitable<rpc::CallResult> OtelService::call(rpc::Request req) {
  auto span = std::make_unique<Span>(req.parent_span, config_.service_name);
  if (req.authority) {
    std::string_view auth = *req.authority;
    std::string_view host = auth, port;
    // Brackets are handled first because the colons inside them belong to the address. For
    // "[::1]:50051" the bracket closes at index 4, so the host is "::1" and the port starts at
    // index 6. Without a closing bracket the rest is the host and there is no port.
    if (!auth.empty() && auth.front() == '[') {
      const auto close = auth.find(']');
      host = auth.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      if (close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':')
        port = auth.substr(close + 2);
    } else if (const auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    span->record("server.address", std::string(host));
    // The header's presence alone rules out the authority's port: "84a3" with authority port 443
    // records no port at all.
    if (const std::string* fwd = rpc::find(req.metadata, "x-forwarded-port")) {
      if (auto p = parse_forwarded_port(*fwd)) span->record("server.port", std::to_string(*p));
    } else if (!port.empty()) {
      span->record("server.port", std::string(port));
    }
  }
  if (!req.service.empty() && !req.method.empty()) {
    span->record("rpc.method", req.method);
    span->record("rpc.service", req.service);
    span->record("otel.name", req.service + "/" + req.method);
  }
  // A request that already carries one of the propagator's fields is read for its parent;
  // otherwise this span's id is written into it. A failed extraction only warns, and the span
  // keeps the parent it started with.
  if (auto prop = propagator()) {
    bool carries = false;
    for (const auto& f : prop->fields())
      if (rpc::find(req.metadata, f)) carries = true;
    if (carries) {
      auto parent = prop->extract(req.metadata);
      if (parent) span->set_parent(*parent);
      else log_env::log::warn(kTarget, "unable to set span parent: " + parent.error());
    } else {
      std::vector<std::pair<std::string, std::string>> baggage;
      for (const auto& src : *config_.baggage_sources) {
        // Asked for the caller's span, so this has to run before parent_span is overwritten below.
        auto b = src->baggage(req.parent_span);
        baggage.insert(baggage.end(), b.begin(), b.end());
      }
      prop->inject(span->id(), baggage, req.metadata);
    }
  }
  req.parent_span = span->id();
  // This copy keeps the inner service alive across the await, and no member is read after it.
  auto inner = inner_;
  OZ_CO_TRY(r, co_await inner->call(std::move(req)));  // a transport failure records nothing
  // Left as a local, the span would end when this coroutine returns, before a status in the body
  // could be seen.
  r->body = std::make_unique<SpanBody>(std::move(r->body), std::move(span));
  co_return r;
}

}  // namespace grpc_otel
