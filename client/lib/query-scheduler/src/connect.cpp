/*
 * Opens the gRPC channel to a scheduler and builds the client over it. grpc_connect turns the
 * options into a channel configuration and repeats the connect until it succeeds or the time
 * window closes. assemble takes the connected service and wraps it from the inside out, so a
 * request passes tracing first, then the header rules, then the token step if there is a provider,
 * and reaches the channel last.
 */
#include <algorithm>

#include "client_core/log.hpp"
#include "contract_utils/try.hpp"
#include "grpc_otel/otel.hpp"
#include "grpc_transport/scheduler_channel.hpp"
#include "http_service/span.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"
#include "version_number/headers.hpp"

namespace ostrel_zurud::query_scheduler {
namespace {

// Takes "[::1]" to "::1"; a host without both brackets comes back unchanged.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

// The options are taken by value because the coroutine outlives the call expression: a reference
// could dangle while a connect is awaited.
asio::awaitable<Result<rpc::ServicePtr>> grpc_connect(ClientOptionsValue options) {
  const auto& uri = options.uri;
  if (!uri.has_scheme()) co_return tl::unexpected(ClientError::other("missing uri scheme"));
  grpc_transport::SchedulerChannelConfig config;
  config.scheme = ascii_lower(uri.scheme);
  config.host = strip_brackets(contract_utils::authority_host(uri.authority));
  const auto port = contract_utils::authority_port(uri.authority);
  if (!port) co_return tl::unexpected(ClientError::other("missing uri port"));
  config.port = *port;
  // The origin is parsed only for its error: a domain name that makes no valid URI ends the call
  // here, before any attempt.
  if (options.domain_name) {
    const std::string origin = config.scheme + "://" + *options.domain_name + ":" + std::to_string(*port);
    OZ_CO_CHECK_MAP(contract_utils::parse_uri(origin), ClientError::other);
    config.domain_name = options.domain_name;
  }
  if (options.tls_options) {
    config.tls_options = true;
    config.insecure = options.tls_options->insecure;
    config.ca_cert = options.tls_options->ca_cert;
  }
  config.user_agent = version_number::user_agent(version_number::version_headers());
  // Prepared once and outside the retry, so a configuration error such as an unusable CA is
  // returned at once instead of being repeated until the deadline.
  OZ_CO_TRY_MAP(channel, grpc_transport::prepare_scheduler_channel(config), ClientError::grpc_transport);

  const std::string host = config.host;
  const std::uint16_t p = config.port;
  // Captures by reference are valid because the retry is awaited in this same frame, which keeps
  // channel, host and p alive. Each attempt gets a span of its own.
  auto attempt = [&]() -> asio::awaitable<Result<rpc::ServicePtr>> {
    auto span = http_service::Span::start("grpc connect", client_core::log::Level::Info, std::string(kTarget),
                                       {{"server.address", host}, {"server.port", std::to_string(p)}}, {});
    OZ_CO_TRY_MAP(connected, co_await channel->connect(), ClientError::grpc_transport);
    co_return std::move(*connected);
  };
  auto report = [](const ClientError& e, contract_utils::retry::Duration elapsed) {
    client_core::log::warn(kTarget, "Retrying",
                           {{"error", e.text()},
                            {"elapsed_ms",
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())}});
  };
  auto now = [] { return std::chrono::steady_clock::now(); };
  // The answer comes from the state of the gRPC library; the error itself is ignored.
  auto final = [](const ClientError&) { return grpc_transport::library_failed(); };
  co_return co_await contract_utils::retry::retry_with_deadline(kConnectBackoff, kConnectWindow, attempt, report, now,
                                                                contract_utils::retry::sleep_for, final);
}

Result<SchedulerClient> assemble(const ClientOptionsValue& scheduler, rpc::ServicePtr channel,
                                 AccessTokenProvider provider) {
  std::vector<HeaderRule> versions;
  // While the version cell is empty the list stays empty, and no version header is sent.
  if (const auto* v = version_number::version_headers())
    for (const auto& h : version_number::request_headers(*v))
      versions.push_back({std::string(h.name), std::string(h.value), InsertMode::Override});
  std::vector<HeaderRule> extras;
  // These rules run after the version rules, so an extra header named like a version header finds
  // the name taken and is dropped.
  if (scheduler.extra_headers)
    for (const auto& [name, value] : *scheduler.extra_headers) extras.push_back({name, value, InsertMode::IfNotPresent});
  rpc::ServicePtr svc = std::move(channel);
  // The token step must sit inside RequestHeaders: an "authorization" among the extra headers is
  // then already in the metadata when GrpcAuthService looks, and the provider is not asked.
  if (provider) svc = std::make_shared<GrpcAuthService>(std::move(provider), std::move(svc));
  svc = std::make_shared<RequestHeaders>(std::move(versions), std::move(extras), std::move(svc));
  svc = std::make_shared<grpc_otel::OtelService>(std::move(svc), grpc_otel::OtelConfig{});
  return SchedulerClient{protos_client_compute::ClientServiceClient(svc, rpc::Limits{}), svc};
}

}  // namespace ostrel_zurud::query_scheduler
