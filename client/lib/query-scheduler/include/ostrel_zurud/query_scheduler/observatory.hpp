#pragma once
// The observatory of a cluster: the HTTP service of query details. Its
// options are judged before the scheduler is contacted.

#include <memory>
#include <optional>
#include <string>

#include "api_models/observatory/query_detail.hpp"
#include "http_service/http.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"

namespace ostrel_zurud::query_scheduler {

struct ObservatoryClient {
  // scheme://host[:port][/path] without trailing "/"; with a domain name the
  // host is that name, lower case, while connections go to the address of
  // the options' URI.
  std::string base_url;
  // Telemetry, then (with a provider) the bearer, then libcurl without retry
  // or time-out; the options' extra headers are its default headers.
  std::shared_ptr<http_service::HttpService> http;
};

// Adds "authorization" to a request that carries none; a token that cannot
// be had fails the request before it is sent, with the error's text.
class ObservatoryAuthMiddleware : public http_service::HttpService {
 public:
  ObservatoryAuthMiddleware(AccessTokenProvider provider, std::shared_ptr<http_service::HttpService> next)
      : provider_(std::move(provider)), next_(std::move(next)) {}
  asio::awaitable<http_service::Outcome> send(http_service::Request request) override;

 private:
  AccessTokenProvider provider_;
  std::shared_ptr<http_service::HttpService> next_;
};

// Options that cannot reach an observatory are an Other error (a URI without
// authority, a host that is no IP address beside `domain_name`); a CA
// certificate or trusted roots that cannot be read, the HTTP client's builder
// error.
Result<ObservatoryClient> make_observatory_client(const ClientOptionsValue& options, AccessTokenProvider provider);

// GET <base>/api/v1/query/<id>. A failure is the REST failure as it came:
// the HTTP client's error (sending, reading or decoding the body), a layer's
// own error (a MiddlewareError), or a StatusError for an answer outside 2xx,
// whose body is not read.
asio::awaitable<Result<api_models::observatory::QueryDetailModel>> get_query_details(ObservatoryClient client,
                                                                                     contract_utils::Uuid id);

// A failed get_query_details in one line: the HTTP client's description of
// its error, a layer's own message, or "Request failed with status: " and the
// status ("404 Not Found").
std::string query_details_failure(const ClientError& e);

}  // namespace ostrel_zurud::query_scheduler
