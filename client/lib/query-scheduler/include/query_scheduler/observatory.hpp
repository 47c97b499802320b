#pragma once
// The observatory of a cluster: the HTTP service of query details. Its
// options are judged before the scheduler is contacted.

#include <memory>
#include <optional>
#include <string>

#include "api_models/observatory/query_detail.hpp"
#include "http_otel/http.hpp"
#include "query_scheduler/client.hpp"

namespace ostrel_zurud::query_scheduler {

struct ObservatoryClient {
  // scheme://host[:port][/path] without trailing "/"; with a domain name the
  // host is that name, lower case, while connections go to the address of
  // the options' URI.
  std::string base_url;
  // Telemetry, then (with a provider) the bearer, then libcurl without retry
  // or time-out; the options' extra headers are its default headers.
  std::shared_ptr<http_otel::HttpService> http;
};

// Adds "authorization" to a request that carries none; a token that cannot
// be had fails the request before it is sent, with the error's text.
class ObservatoryAuthMiddleware : public http_otel::HttpService {
 public:
  ObservatoryAuthMiddleware(AccessTokenProvider provider, std::shared_ptr<http_otel::HttpService> next)
      : provider_(std::move(provider)), next_(std::move(next)) {}
  asio::awaitable<http_otel::Outcome> send(http_otel::Request request) override;

 private:
  AccessTokenProvider provider_;
  std::shared_ptr<http_otel::HttpService> next_;
};

struct ObservatoryError {
  bool value_error = false;  // a ValueError with `message`, else client_error
  std::string message;
  std::optional<ClientError> client_error;
};

tl::expected<ObservatoryClient, ObservatoryError> make_observatory_client(const ClientOptionsValue& options,
                                                                          AccessTokenProvider provider);

// A detail record's time as RFC 3339 text in UTC with "+00:00" (the fraction
// in 3, 6 or 9 digits, only when there is one; a leap second as :60).
std::string utc_text(const json_reader::DateTime& t);

// GET <base>/api/v1/query/<id>. The error is the RuntimeError text: the
// HTTP client's or a middleware's, "Request failed with status: 404 Not
// Found", or "error decoding response body for url (...)".
asio::awaitable<tl::expected<api_models::observatory::QueryDetailModel, std::string>> get_query_details(
    ObservatoryClient client, contract_utils::Uuid id);

}  // namespace ostrel_zurud::query_scheduler
