/*
 * Wraps each send in a client span: the URL is split into fields, the span is started and its
 * context put into the request headers, then the next service runs and its outcome completes the
 * span. The order matters, because the request is moved into the next service and can no longer be
 * changed or read afterwards.
 */
#include "http_service/otel_middleware.hpp"

#include "contract_utils/text.hpp"
#include "contract_utils/uri.hpp"

namespace http_service {

namespace {
constexpr std::string_view kTarget = "http_otel";

// Expects a lower-case scheme, as split_url passes it; an unknown one gives no port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts out;
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    out.scheme = contract_utils::ascii_lower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    const auto end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    const auto host = contract_utils::authority_host(authority);
    if (!host.empty()) out.host = std::string(host);
    out.port = contract_utils::authority_port(authority);
    if (!out.port) out.port = default_port(out.scheme);
  }
  const auto q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (out.path.empty()) out.path = "/";
  // A trailing '?' gives an empty query, which differs from none at all.
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  return out;
}

OtelMiddleware::OtelMiddleware(std::shared_ptr<HttpService> next, OtelSettings settings)
    : next_(std::move(next)), settings_(std::move(settings)) {}

asio::awaitable<Outcome> OtelMiddleware::send(Request request) {
  const auto parts = split_url(request.url);
  const std::string method(method_name(request.method));
  std::string name = settings_.span_name ? *settings_.span_name : method + " " + parts.path;

  std::vector<SpanField> fields;
  fields.push_back({"otel.kind", "client"});
  fields.push_back({"otel.name", std::move(name)});
  if (settings_.peer_service) fields.push_back({"peer.service", *settings_.peer_service});
  fields.push_back({"http.request.method", method});
  fields.push_back({"url.full", request.url});
  fields.push_back({"url.scheme", parts.scheme});
  fields.push_back({"url.path", parts.path});
  if (parts.query) fields.push_back({"url.query", *parts.query});
  if (parts.host) fields.push_back({"server.address", *parts.host});
  if (parts.port) fields.push_back({"server.port", std::to_string(*parts.port)});
  // Listed without values because the answer is not known yet; the ones that apply are recorded
  // after the send.
  fields.push_back({"http.response.status_code", std::nullopt});
  fields.push_back({"error.type", std::nullopt});
  fields.push_back({"exception.message", std::nullopt});

  Span span = Span::start("http_request", log_env::log::Level::Info, std::string(kTarget), std::move(fields),
                          request.parent_span);

  if (settings_.propagate) {
    if (auto propagator = text_map_propagator()) {
      std::vector<std::pair<std::string, std::string>> extra;
      propagator->inject(span.context(), extra);
      // set_header replaces a header of the same name, so trace headers already on the request
      // give way to this span's.
      for (auto& [k, v] : extra) set_header(request.headers, std::move(k), std::move(v));
    }
  }
  // Layers below record their own spans under this attempt's span.
  if (span.enabled()) request.parent_span = span.context();

  // If the awaitable is destroyed while waiting here, the span's destructor still hands the
  // attempt to the sink, without a status code.
  Outcome outcome = co_await next_->send(std::move(request));

  if (outcome) {
    const auto status = outcome->status;
    span.record("http.response.status_code", std::to_string(status));
    // Only 4xx and 5xx mark the span as failed; the response itself still goes back as a success
    // of the chain.
    if (status >= 400 && status <= 599) {
      span.record("error.type", std::to_string(status));
      span.set_error(status_text(status));
    }
  } else {
    const auto text = outcome.error().text();
    span.record("error.type", "_OTHER");
    span.record("exception.message", text);
    span.set_error(text);
  }
  span.close();
  co_return outcome;
}

}  // namespace http_service
