/*
 * Sends an HTTP request through libcurl as a coroutine and gives back either a response whose body
 * is still to be read, or an error that says how far the request got. send() validates the
 * request, then gives each hop a fresh Transfer, posts it to the strand of the shared Multi and
 * waits for the response head. A final answer passes the transfer's Owner on to a CurlBody, while
 * a redirect rewrites the Attempt in follow() and goes round again. The deadline and the first
 * origin are fixed before the loop, so all hops share one time budget and credentials are compared
 * with where the request started.
 */
#include "ostrel_backend_client/curl_transport.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "contract_utils/text.hpp"
#include "curl_multi.hpp"
#include "ostrel_backend_client/redirect.hpp"

// Builds each hop's request on a transfer of the multi-handle loop
// (curl_multi.hpp), classifies its failures and follows the redirects.
namespace ostrel_backend_client::transport {

using http_service::HttpClientError;
using http_service::ChainError;
using http_service::FailureClass;
using http_service::Headers;
using http_service::Method;
using http_service::Outcome;
using http_service::Request;
using http_service::Response;

void init_libraries() {
  // process life: none, libcurl's set-up, made once as the runtime starts: a child forked during it is refused the runtime
  static constinit std::once_flag once;
  // Concurrent callers wait here until the first one has finished the set-up; later calls return
  // at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace detail {

namespace {

// The text libcurl left for this transfer is more specific than the generic one for the code, so
// the latter only fills in when there is none.
std::string curl_detail(CURLcode code, const std::string& detail) {
  return detail.empty() ? std::string(curl_easy_strerror(code)) : detail;
}

// Holds the Owner, so the transfer outlives send() until the body is read or dropped. The size
// limit kept here only words the error; the Transfer was given the same limit when it was made.
class CurlBody : public http_service::Body {
 public:
  CurlBody(Owner owner, std::string url, std::size_t max_body)
      : owner_(std::move(owner)), url_(std::move(url)), max_body_(max_body) {}

  asio::awaitable<tl::expected<std::string, HttpClientError>> read_all() override {
    std::error_code ec;
    // True waits for the end of the transfer, where send() passes false to stop at the head.
    // Cancellation arrives in ec instead of as an exception.
    co_await async_wait_transfer(owner_.get(), true, asio::redirect_error(asio::use_awaitable, ec));
    auto& done = owner_.get()->done();
    if (ec) co_return tl::unexpected(body_error("the request was cancelled"));
    // The two flags are tested before the result code, because libcurl reports a write callback
    // that refuses data only as a general write error, which would hide the real cause.
    if (done.too_large)
      co_return tl::unexpected(body_error("the response body exceeds " + std::to_string(max_body_) + " bytes"));
    if (done.out_of_memory) co_return tl::unexpected(body_error("out of memory while reading the response body"));
    if (done.result != CURLE_OK) co_return tl::unexpected(body_error(curl_detail(done.result, done.error_detail)));
    // Moved out to spare a copy of a large body, so a second read_all() cannot count on finding
    // it.
    co_return std::move(done.body);
  }

 private:
  HttpClientError body_error(std::string cause) const {
    return HttpClientError{HttpClientError::Kind::Body, url_, 0, std::move(cause)};
  }
  Owner owner_;
  std::string url_;
  std::size_t max_body_;
};

// The last field is false because these errors arise before the hop's request is handed to the
// loop.
ChainError builder_error(const std::string& url, std::string cause) {
  HttpClientError e{HttpClientError::Kind::Builder, url, 0, std::move(cause)};
  return ChainError{{std::move(e)}, FailureClass::Other, false};
}

// scheme, host (lower case) and effective port of an absolute http(s) URL.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

tl::expected<Origin, std::string> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  // Every error return after this point goes through fail, which releases the URL handle; the
  // success path releases it itself.
  auto fail = [&](std::string msg) {
    curl_url_cleanup(u);
    return tl::unexpected(std::move(msg));
  };
  // With no flags libcurl does not guess a scheme, so "example.com/x" is refused here.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail("relative URL without a base");
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  Origin o;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) o.scheme = contract_utils::ascii_lower(scheme);
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) o.host = contract_utils::ascii_lower(host);
  if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) o.port = port;
  // The strings are already copied into o. Freeing them before the checks leaves fail with only
  // the handle to release; a part that was not found is still null, which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  if (o.scheme != "http" && o.scheme != "https") return fail("URL scheme is not allowed");
  if (o.host.empty()) return fail("empty host");
  curl_url_cleanup(u);
  return o;
}

tl::expected<std::string, std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  bool ok = curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK;
  char* text = nullptr;
  if (ok && curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
  else ok = false;
  curl_free(text);
  curl_url_cleanup(u);
  if (!ok) return tl::unexpected(std::string("invalid redirect location"));
  return out;
}

ChainError failure_error(const std::string& url, const HeadSnapshot& head) {
  FailureClass cls = FailureClass::Other;
  // Codes that mean no usable connection was made, TLS set-up included, count as Connect; whatever
  // is not listed stays Other.
  switch (head.result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      cls = FailureClass::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // Before the connection stood this is the connect time-out.
      cls = head.connected ? FailureClass::Timeout : FailureClass::Connect;
      break;
    default: break;
  }
  std::string cause = curl_detail(head.result, head.error_detail);
  if (head.result == CURLE_ABORTED_BY_CALLBACK) cause = "the request was cancelled";
  HttpClientError e{HttpClientError::Kind::Request, url, 0, std::move(cause)};
  // A connect failure cannot have delivered the request, so it overrides the transfer's own flag.
  const bool sent = cls == FailureClass::Connect ? false : head.request_sent;
  return ChainError{{std::move(e)}, cls, sent};
}

// What one hop sends: the request as the redirects so far have changed it.
struct Attempt {
  Method method;
  std::string url;
  // Unset means no body, which is not the same as an empty one: header_list() and
  // set_method_and_body() treat a POST without a body specially.
  std::optional<std::string> body;
  Headers headers;
};

// The request refused before any connection: a build error, a URL that is not
// absolute http(s), a header that cannot be sent. Never echoes a header value:
// it may be a credential.
std::optional<ChainError> check_request(const Request& request, const Headers& defaults) {
  if (request.build_error) return builder_error(request.url, *request.build_error);
  // send() dereferences origin_of() on this same URL without a check and relies on this test
  // having passed.
  if (auto origin = origin_of(request.url); !origin) return builder_error(request.url, origin.error());
  for (const auto& h : request.headers) {
    if (!http_service::is_valid_header_name(h.name)) return builder_error(request.url, "invalid HTTP header name");
    if (!http_service::is_valid_header_value(h.value)) return builder_error(request.url, "invalid HTTP header value");
  }
  // The defaults are checked in full for each request, even those that the request overrides.
  for (const auto& h : defaults)
    if (!http_service::is_valid_header_value(h.value) || !http_service::is_valid_header_name(h.name))
      return builder_error(request.url, "invalid HTTP header value");
  return std::nullopt;
}

// The request's headers, then the defaults it does not override, in libcurl's
// list; "Expect:" keeps libcurl from waiting for a 100 answer.
curl_slist* header_list(const Attempt& a, const Headers& defaults) {
  curl_slist* list = nullptr;
  auto add_header = [&](const std::string& name, const std::string& value) {
    // "name;" is libcurl's spelling of a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // libcurl copies the line, so the local string may go. The returned pointer must be kept, as
    // the first append creates the list.
    list = curl_slist_append(list, line.c_str());
  };
  for (const auto& h : a.headers) add_header(h.name, h.value);
  for (const auto& h : defaults)
    if (!http_service::find_header(a.headers, h.name)) add_header(h.name, h.value);
  list = curl_slist_append(list, "Expect:");
  // libcurl would announce a form body that is not there.
  if (!a.body && a.method == Method::Post && !http_service::find_header(a.headers, "content-type"))
    list = curl_slist_append(list, "Content-Type:");
  return list;
}

void set_method_and_body(Transfer& t, const Attempt& a) {
  CURL* e = t.easy();
  switch (a.method) {
    case Method::Get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
    case Method::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
    case Method::Post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
    case Method::Put:
    case Method::Delete:
    case Method::Patch:
      // This changes only the method word, and libcurl copies it, so the temporary string is
      // enough. Whether a body goes out depends on the fields set below.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(http_service::method_name(a.method)).c_str());
      break;
  }
  if (a.body) {
    // libcurl keeps only a pointer to POSTFIELDS, so the bytes must live in the transfer. They are
    // copied, not moved, because a redirect that keeps the body sends it again from the Attempt.
    t.request_body() = *a.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body().data());
    // The explicit size lets a body contain zero bytes, where libcurl would otherwise stop at the
    // first.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body().size()));
  } else if (a.method == Method::Post) {
    // Without any fields set, libcurl would ask its read callback for the body of a POST.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
}

// The roots a peer is checked against: given PEM roots, else exactly the
// configured files (the compiled-in ones do not add to them); or no check at
// all when the caller turned verification off.
void set_roots(CURL* e, const TransportSettings& settings) {
  if (settings.ca_pem) {
    // NOCOPY makes libcurl refer to the PEM text in place, so the settings' string must stay put
    // while the handle can use it. The blob struct itself may be a local.
    curl_blob blob{const_cast<char*>(settings.ca_pem->data()), settings.ca_pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    if (settings.ca.file) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca.file->c_str());
    if (settings.ca.dir) curl_easy_setopt(e, CURLOPT_CAPATH, settings.ca.dir->c_str());
    // The half that was not configured is cleared: with a file but no directory, CAINFO is the
    // file and CAPATH becomes null, so a compiled-in directory adds no roots.
    if (!settings.ca.system_default()) {
      if (!settings.ca.file) curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      if (!settings.ca.dir) curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
  }
  if (settings.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

// One hop's handle: no redirects of libcurl's own, the time left of the
// attempt's budget, exactly the configured roots.
void set_up_handle(Transfer& t, const TransportSettings& settings, const Attempt& a,
                   std::chrono::steady_clock::time_point deadline, bool bounded) {
  CURL* e = t.easy();
  curl_easy_setopt(e, CURLOPT_URL, a.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf());
  // Keeps libcurl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects must come back as ordinary answers, because follow() strips credentials and applies
  // the method rule.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps a proxy's answer to CONNECT out of header_cb, so its headers are not taken for the
  // server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // With a 30 s budget and 12 s spent on earlier hops, this hop gets 18000 ms. A deadline already
  // passed is raised to 1 ms, since 0 would switch libcurl's time-out off.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A zero budget means no time-out at all.
  if (bounded) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
  set_roots(e, settings);
  if (!settings.resolve.empty()) {
    curl_slist* resolve = nullptr;
    for (const auto& r : settings.resolve) resolve = curl_slist_append(resolve, r.c_str());
    // libcurl does not copy this list or the header list below, so the transfer holds both for as
    // long as the handle may read them.
    t.set_resolve(resolve);
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  }
  set_method_and_body(t, a);
  t.set_headers(header_list(a, settings.default_headers));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
}

ChainError redirect_error(const std::string& url, std::string cause) {
  HttpClientError err{HttpClientError::Kind::Redirect, url, 0, std::move(cause)};
  // True because a redirect error means at least one hop was sent and answered.
  return ChainError{{std::move(err)}, FailureClass::Other, true};
}

// Turns the attempt into the next hop's: the resolved location, the method of
// the rule, and no credential for another origin.
std::optional<ChainError> follow(Attempt& a, const NextHop& hop, const std::string& location, const Origin& first) {
  // Resolved against the hop just answered, not the first URL, so a relative location works after
  // several redirects.
  auto next = resolve_location(a.url, location);
  // origin_of() also refuses a redirect that leaves http and https.
  auto next_origin = next ? origin_of(*next) : tl::expected<Origin, std::string>(tl::unexpected(next.error()));
  if (!next_origin) return redirect_error(a.url, next_origin.error());
  // The credential stays with the origin it was given for.
  if (!(*next_origin == first)) {
    // The headers are erased from the Attempt itself, so they do not return: after A to B to A,
    // the last hop goes out without them. Names are compared exactly, in lower case.
    std::erase_if(a.headers, [](const http_service::Header& h) {
      return h.name == "authorization" || h.name == "cookie" || h.name == "proxy-authorization";
    });
  }
  a.method = hop.method;
  if (hop.drops_body) {
    a.body.reset();
    std::erase_if(a.headers, [](const http_service::Header& h) {
      return h.name == "content-type" || h.name == "content-length";
    });
  }
  // Changed last, because the errors above name the URL that sent the redirect.
  a.url = std::move(*next);
  return std::nullopt;
}

}  // namespace
}  // namespace detail

CurlTransport::CurlTransport(TransportSettings settings, asio::io_context& io)
    : settings_(std::move(settings)), multi_(std::make_shared<detail::Multi>(io)) {}

CurlTransport::~CurlTransport() {
  // In a forked child the pointer moves to a heap object that is not deleted, so this reference
  // never lets the pool's destructor run there.
  if (multi_->forked_away()) {
    (void)new std::shared_ptr<detail::Multi>(std::move(multi_));  // the parent's pool, left as it is
    return;
  }
  // Taken before the capture below empties multi_. The handler then keeps the Multi, and with it
  // the strand, alive until shutdown() has run in turn with the other work on the strand.
  auto& strand = multi_->strand();
  asio::post(strand, [m = std::move(multi_)] { m->shutdown(); });
}

asio::awaitable<Outcome> CurlTransport::send(Request request) {
  using namespace detail;
  if (auto refused = check_request(request, settings_.default_headers)) co_return tl::unexpected(std::move(*refused));
  const auto budget = request.timeout ? *request.timeout : settings_.total_timeout;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // Must come before the next line, which moves the URL away.
  const Origin first_origin = *origin_of(request.url);
  Attempt a{request.method, std::move(request.url), std::move(request.body), std::move(request.headers)};

  for (int hop = 0;; ++hop) {
    auto t = std::make_shared<Transfer>(multi_, settings_.max_body_bytes);
    if (!t->easy()) co_return tl::unexpected(builder_error(a.url, "could not create a transfer"));
    set_up_handle(*t, settings_, a, deadline, budget.count() > 0);

    // From here on, leaving the scope by any path, a destroyed coroutine included, drops the
    // Owner, unless it was moved into a body.
    Owner owner(t);
    // The handle is added on the strand, not on the caller's thread. The lambda holds its own
    // reference to the transfer until then.
    asio::post(multi_->strand(), [t] { t->multi().add(t); });
    std::error_code ec;
    co_await async_wait_transfer(t, false, asio::redirect_error(asio::use_awaitable, ec));
    const HeadSnapshot& head = t->head();
    if (ec) {
      HttpClientError err{HttpClientError::Kind::Request, a.url, 0, "the request was cancelled"};
      co_return tl::unexpected(ChainError{{std::move(err)}, FailureClass::Other, head.request_sent});
    }
    // The transfer ended before a complete head arrived, so its result code explains why.
    if (!head.head) co_return tl::unexpected(failure_error(a.url, head));

    const std::string* location = http_service::find_header(head.headers, "location");
    // An empty result means this answer is the final one. A hop is to be returned only when there
    // is a location, as the pointer is dereferenced below.
    const auto next = next_hop(head.status, a.method, location ? std::optional<std::string_view>(*location) : std::nullopt);
    if (!next) {
      Response r;
      r.status = head.status;
      r.headers = head.headers;
      r.url = a.url;
      r.body = std::make_unique<CurlBody>(std::move(owner), a.url, settings_.max_body_bytes);
      co_return r;
    }
    // With max_redirects at 2, hops 0 and 1 may redirect and a redirect from hop 2 fails (3 > 2),
    // so at most three requests go out. At 0 the first redirect is an error.
    if (hop + 1 > settings_.max_redirects) co_return tl::unexpected(redirect_error(a.url, "too many redirects"));
    if (auto failed = follow(a, *next, *location, first_origin)) co_return tl::unexpected(std::move(*failed));
    // The owner abandons the redirect's transfer.
  }
}

}  // namespace ostrel_backend_client::transport
