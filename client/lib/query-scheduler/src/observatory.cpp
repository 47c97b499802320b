/*
 * Builds the HTTP client for the observatory and fetches the details of one query through it.
 * make_observatory_client turns the options into transport settings, a base URL and a chain of
 * layers, without sending anything. get_query_details sends its request down that chain, through
 * tracing, the token step if there is a provider, and libcurl. It sorts failures into kinds of
 * ClientError, which query_details_failure turns into the line to show.
 */
#include "ostrel_zurud/query_scheduler/observatory.hpp"

#include <arpa/inet.h>

#include "client_core/runtime.hpp"
#include "contract_utils/try.hpp"
#include "grpc_transport/channel.hpp"
#include "http_service/otel_middleware.hpp"
#include "ostrel_backend_client/curl_transport.hpp"

namespace ostrel_zurud::query_scheduler {
namespace {

// "a.b.c.d:port" or "[v6]:port": the address as given.
bool is_socket_address(std::string_view authority) {
  // The last colon is the one before the port: "[::1]:9000" has others inside the address.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return false;
  for (char c : authority.substr(colon + 1))
    if (c < '0' || c > '9') return false;
  // The length is tested first, so stoul sees at most five digits and cannot throw for overflow;
  // 65536 is then refused by value.
  if (authority.substr(colon + 1).size() > 5 || std::stoul(std::string(authority.substr(colon + 1))) > 65535)
    return false;
  // Copied because inet_pton needs a terminated string, which a string_view does not promise.
  std::string host(authority.substr(0, colon));
  unsigned char buf[16];
  // Brackets select IPv6. A bare "::1:80" is tried as IPv4 and fails.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

}  // namespace

// A null provider leaves out the token step, so requests go without a token.
Result<ObservatoryClient> make_observatory_client(const ClientOptionsValue& options, AccessTokenProvider provider) {
  namespace transport = ostrel_backend_client::transport;
  transport::TransportSettings settings;
  // The observatory answers when it can: no limit of ours on an attempt.
  settings.connect_timeout = std::chrono::milliseconds(0);
  settings.total_timeout = std::chrono::milliseconds(0);
  if (options.tls_options) {
    // With insecure set, a given CA is neither checked nor loaded.
    if (options.tls_options->insecure) {
      settings.insecure = true;
    } else if (options.tls_options->ca_cert) {
      // Gives these failures the shape of an HTTP client that could not be built, so callers see
      // an HttpTransportError.
      auto builder_error = [](std::string cause) {
        return tl::unexpected(ClientError::http_transport(
            {client_core::error::HttpClientError::Kind::Builder, std::nullopt, 0, std::move(cause)}));
      };
      // Judged here, as the scheduler's is: libcurl would refuse it only at
      // the first request.
      if (auto n = grpc_transport::count_pem_certificates(*options.tls_options->ca_cert); !n)
        return builder_error("invalid CA certificate: " + n.error());
      // libcurl takes one source of roots: the given CA goes with the usual ones.
      auto roots = grpc_transport::resolve_ca_roots();
      if (!roots) return builder_error("cannot load the trusted roots: " + roots.error());
      std::string pem = *options.tls_options->ca_cert;
      // Without the line break the END line of the given CA and the first line of the usual roots
      // would run together, and the PEM text would not parse.
      if (!pem.empty() && pem.back() != '\n') pem += '\n';
      settings.ca_pem = pem + *roots;
    }
  }
  const auto& uri = options.uri;
  std::string host(contract_utils::authority_host(uri.authority));
  const std::string scheme = ascii_lower(uri.scheme);
  const auto given_port = contract_utils::authority_port(uri.authority);
  // Without a port, https gets 443 and any other scheme 80.
  const std::uint16_t port = given_port ? *given_port : (scheme == "https" ? 443 : 80);
  if (options.domain_name) {
    if (!uri.has_authority()) return tl::unexpected(ClientError::other("URI has no authority"));
    if (!is_socket_address(uri.authority))
      return tl::unexpected(
          ClientError::other("URI host must be an IP address when `domain_name` is set, got: " + uri.authority));
    host = ascii_lower(*options.domain_name);
    std::string address(contract_utils::authority_host(uri.authority));
    settings.resolve.push_back(host + ":" + std::to_string(port) + ":" + address);
  }
  if (options.extra_headers)
    for (const auto& [name, value] : *options.extra_headers) settings.default_headers.push_back({name, value});

  ObservatoryClient c;
  std::string base = scheme + "://" + ascii_lower(host);
  // The default port of the scheme is not written, as URL serialisation does.
  const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (!default_port) base += ":" + std::to_string(port);
  base += uri.path_and_query;
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.base_url = std::move(base);

  std::shared_ptr<http_service::HttpService> http = std::make_shared<transport::CurlTransport>(std::move(settings), client_core::runtime::runtime().io());
  // The token step wraps the transport and tracing wraps both, so a request refused for its token
  // still passes through the tracing layer.
  if (provider) http = std::make_shared<ObservatoryAuthMiddleware>(std::move(provider), std::move(http));
  c.http = std::make_shared<http_service::OtelMiddleware>(std::move(http), http_service::OtelSettings{});
  return c;
}

// The members are copied into the coroutine's frame before they are awaited, so the call can
// finish even if this object is destroyed meanwhile.
asio::awaitable<http_service::Outcome> ObservatoryAuthMiddleware::send(http_service::Request request) {
  auto next = next_;
  // Only the request's own headers count: the default headers come later.
  if (http_service::find_header(request.headers, "authorization")) co_return co_await next->send(std::move(request));
  auto provider = provider_;
  auto header = co_await access_token_header(provider);
  if (!header) {
    http_service::ChainError err;
    // As a GeneralError the text survives as a MiddlewareError in get_query_details, and
    // query_details_failure shows it alone.
    err.value.value = client_core::error::GeneralError{header.error().text(), {}};
    co_return tl::unexpected(std::move(err));
  }
  http_service::set_header(request.headers, "authorization", std::move(*header));
  co_return co_await next->send(std::move(request));
}

// Client and id are taken by value so that they live as long as the coroutine.
asio::awaitable<Result<api_models::observatory::QueryDetailModel>> get_query_details(ObservatoryClient client,
                                                                                     contract_utils::Uuid id) {
  using client_core::error::HttpClientError;
  http_service::Request req;
  req.method = http_service::Method::Get;
  req.url = client.base_url + "/api/v1/query/" + id.to_string();
  auto http = client.http;
  auto outcome = co_await http->send(std::move(req));
  if (!outcome) {
    // A failure of the HTTP client itself becomes an HttpTransportError; whatever else a layer
    // reports stays a MiddlewareError.
    auto& value = outcome.error().value;
    if (auto* failed = std::get_if<HttpClientError>(&value.value))
      co_return tl::unexpected(ClientError::http_transport(std::move(*failed)));
    co_return tl::unexpected(ClientError::middleware(std::move(value)));
  }
  // Anything outside 200 to 299 is an error, and its body is not read.
  if (outcome->status < 200 || outcome->status > 299)
    co_return tl::unexpected(ClientError::status(outcome->status, outcome->url, {}));
  OZ_CO_TRY_MAP(body, co_await outcome->body->read_all(), ClientError::http_transport);
  // A body that does not decode is reported as a Decode failure with the URL; the decoder's own
  // error is not passed on.
  auto detail = json_reader::decode(*body, api_models::observatory::read_query_detail);
  if (!detail)
    co_return tl::unexpected(
        ClientError::http_transport(HttpClientError{HttpClientError::Kind::Decode, outcome->url, 0, std::nullopt}));
  co_return std::move(*detail);
}

std::string query_details_failure(const ClientError& e) {
  using client_core::error::GeneralError;
  switch (e.kind()) {
    case ClientError::Kind::HttpTransportError: return e.http_error().line();
    case ClientError::Kind::StatusError:
      return "Request failed with status: " + http_service::status_text(e.status_error().status);
    case ClientError::Kind::MiddlewareError:
      if (const auto* own = std::get_if<GeneralError>(&e.middleware_error().value)) return own->message;
      // std::get throws if the value is not an HttpClientError, so a further alternative would
      // need its own branch before this line.
      return std::get<client_core::error::HttpClientError>(e.middleware_error().value).line();
    default: return e.text();
  }
}

}  // namespace ostrel_zurud::query_scheduler
