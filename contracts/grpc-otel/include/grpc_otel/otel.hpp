#pragma once
// The telemetry layer in front of a gRPC channel: every call runs in one INFO
// span "RPC request" (target grpc_otel) with the RPC fields of the
// OpenTelemetry conventions. Spans are reported, when they end, as one log
// event of that name whose fields are the recorded values plus span.id,
// span.parent and the span's status. Metadata values are never recorded: the
// authorization header travels there.
//
// Where the status is read: a status that comes with zero messages counts as
// one in the response headers (the gRPC library does not tell trailers-only
// answers apart), so it is recorded; a status after messages is not. The span
// therefore ends at the first frame of the body, or when the body is dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protos_common/rpc.hpp"

namespace grpc_otel {

namespace rpc = protos_common::rpc;

inline constexpr std::string_view kTarget = "grpc_otel";
inline constexpr std::string_view kSpanName = "RPC request";

// The trace context propagator; none is installed in this system, and then
// nothing is extracted from or injected into requests.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual std::vector<std::string> fields() const = 0;
  // The parent span found in the headers, or the failure's text.
  virtual tl::expected<std::uint64_t, std::string> extract(const rpc::Metadata& headers) const = 0;
  virtual void inject(std::uint64_t span_id, const std::vector<std::pair<std::string, std::string>>& baggage,
                      rpc::Metadata& headers) const = 0;
};
void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> p);

// Gives baggage pairs for the span a call belongs to; none exist here.
class BaggageSource {
 public:
  virtual ~BaggageSource() = default;
  virtual std::vector<std::pair<std::string, std::string>> baggage(std::uint64_t current_span) const = 0;
};

struct OtelConfig {
  std::string service_name = "ostrel-zurud-client";
  std::shared_ptr<const std::vector<std::shared_ptr<const BaggageSource>>> baggage_sources =
      std::make_shared<const std::vector<std::shared_ptr<const BaggageSource>>>();
};

class OtelService : public rpc::Service {
 public:
  OtelService(rpc::ServicePtr inner, OtelConfig config) : inner_(std::move(inner)), config_(std::move(config)) {}
  asio::awaitable<rpc::CallResult> call(rpc::Request request) override;
  std::optional<std::string> poll_ready() override { return inner_->poll_ready(); }

 private:
  rpc::ServicePtr inner_;
  OtelConfig config_;
};

// Parses an X-Forwarded-Port value: visible ASCII and tabs, decimal, one
// leading "+" allowed, at most 65535.
std::optional<std::uint16_t> parse_forwarded_port(std::string_view v);

}  // namespace grpc_otel
