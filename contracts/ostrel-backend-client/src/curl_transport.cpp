#include "ostrel_backend_client/curl_transport.hpp"

#include <unistd.h>

#include <cctype>
#include <mutex>
#include <unordered_map>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "ostrel_backend_client/redirect.hpp"


namespace ostrel_backend_client::transport {

using http_service::HttpClientError;
using http_service::ChainError;
using http_service::FailureClass;
using http_service::Headers;
using http_service::Method;
using http_service::Outcome;
using http_service::Request;
using http_service::Response;

namespace detail {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A completion handler waiting for a transfer's state to change; type-erased
// so that the transfer can hold whichever handler the awaiting side gave.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
class WaiterImpl : public Waiter {
 public:
  explicit WaiterImpl(Handler h) : handler_(std::move(h)) {}
  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    // Always posted: resuming the awaiting coroutine inline would run it
    // inside libcurl's callbacks.
    asio::post(ex, [h = std::move(handler_), ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

class Transfer;

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(asio::io_context& io) : strand_(asio::make_strand(io)), timer_(strand_) {
    global_init();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  // True in a process forked from the one that made this pool: its
  // connections are that process's (a clean-up here would send their TLS
  // close and read what the parent is owed), and its strand runs there.
  bool forked_away() const { return ::getpid() != owner_; }

  ~Multi() {
    // Reached on the strand, once no transfer and no shutdown task holds it.
    // libcurl's clean-up still calls back (closing cached connections).
    stopped_ = true;
    sockets_.clear();
    if (multi_) curl_multi_cleanup(multi_);
  }

  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

  // Strand only.
  void add(std::shared_ptr<Transfer> t);
  void remove(Transfer& t);
  void shutdown() {
    stopped_ = true;
    timer_.cancel();
    sockets_.clear();
  }

 private:
  struct Watch {
    explicit Watch(asio::posix::stream_descriptor d) : desc(std::move(d)) {}
    asio::posix::stream_descriptor desc;
    int what = 0;
    bool read_pending = false;
    bool write_pending = false;
    std::uint64_t generation = 0;
  };

  static int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
    static_cast<Multi*>(userp)->on_socket(s, what);
    return 0;
  }
  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    static_cast<Multi*>(userp)->on_timer(timeout_ms);
    return 0;
  }

  void on_socket(curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
      sockets_.erase(s);
      return;
    }
    auto it = sockets_.find(s);
    if (it == sockets_.end()) {
      // A duplicate keeps the poller's registration valid even though
      // libcurl owns and closes the original descriptor.
      const int fd = ::dup(s);
      if (fd < 0) return;
      auto w = std::make_unique<Watch>(asio::posix::stream_descriptor(strand_, fd));
      w->generation = ++generation_;
      it = sockets_.emplace(s, std::move(w)).first;
    }
    it->second->what = what;
    arm(s, *it->second);
  }

  void arm(curl_socket_t s, Watch& w) {
    if (stopped_) return;
    std::weak_ptr<Multi> weak = weak_from_this();
    if ((w.what & CURL_POLL_IN) && !w.read_pending) {
      w.read_pending = true;
      w.desc.async_wait(asio::posix::stream_descriptor::wait_read,
                        asio::bind_executor(strand_, [weak, s, gen = w.generation](std::error_code ec) {
                          if (auto self = weak.lock()) self->on_ready(s, gen, ec, CURL_CSELECT_IN);
                        }));
    }
    if ((w.what & CURL_POLL_OUT) && !w.write_pending) {
      w.write_pending = true;
      w.desc.async_wait(asio::posix::stream_descriptor::wait_write,
                        asio::bind_executor(strand_, [weak, s, gen = w.generation](std::error_code ec) {
                          if (auto self = weak.lock()) self->on_ready(s, gen, ec, CURL_CSELECT_OUT);
                        }));
    }
  }

  void on_ready(curl_socket_t s, std::uint64_t gen, std::error_code ec, int flag) {
    auto it = sockets_.find(s);
    if (it == sockets_.end() || it->second->generation != gen) return;
    Watch& w = *it->second;
    if (flag == CURL_CSELECT_IN)
      w.read_pending = false;
    else
      w.write_pending = false;
    if (ec == asio::error::operation_aborted || stopped_) return;
    int running = 0;
    curl_multi_socket_action(multi_, s, ec ? CURL_CSELECT_ERR : flag, &running);
    check_done();
    it = sockets_.find(s);
    if (it != sockets_.end() && it->second->generation == gen) arm(s, *it->second);
  }

  void on_timer(long timeout_ms) {
    if (stopped_) return;
    timer_.cancel();
    if (timeout_ms < 0) return;
    std::weak_ptr<Multi> weak = weak_from_this();
    // Never re-entered from inside libcurl: even a zero time-out goes
    // through the timer.
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait(asio::bind_executor(strand_, [weak](std::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        if (self->stopped_) return;
        int running = 0;
        curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        self->check_done();
      }
    }));
  }

  void check_done();

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  const pid_t owner_ = ::getpid();
  CURLM* multi_ = nullptr;
  bool stopped_ = false;
  std::uint64_t generation_ = 0;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// What the awaiting side learns when the head arrived or the transfer ended
// first; written once on the strand before the waiter is completed.
struct HeadSnapshot {
  bool head = false;
  std::uint16_t status = 0;
  Headers headers;
  CURLcode result = CURLE_OK;
  bool connected = false;
  bool request_sent = false;
  std::string error_detail;
};

struct DoneSnapshot {
  CURLcode result = CURLE_OK;
  bool too_large = false;
  std::string body;
  std::string error_detail;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Multi> multi, std::size_t max_body) : multi_(std::move(multi)), max_body_(max_body) {
    easy_ = curl_easy_init();
    errbuf_[0] = 0;
  }
  ~Transfer() {
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
    if (resolve_) curl_slist_free_all(resolve_);
  }

  CURL* easy() { return easy_; }
  Multi& multi() { return *multi_; }
  char* errbuf() { return errbuf_; }
  std::string& request_body() { return request_body_; }
  void set_headers(curl_slist* list) { headers_ = list; }
  curl_slist* headers() const { return headers_; }
  void set_resolve(curl_slist* list) { resolve_ = list; }

  static size_t header_cb(char* data, size_t size, size_t n, void* userp) {
    return static_cast<Transfer*>(userp)->on_header(std::string_view(data, size * n)) ? size * n : 0;
  }
  static size_t write_cb(char* data, size_t size, size_t n, void* userp) {
    return static_cast<Transfer*>(userp)->on_data(std::string_view(data, size * n)) ? size * n : 0;
  }

  // Strand only, below.
  void set_added(bool v) { added_ = v; }
  bool added() const { return added_; }
  bool abandoned() const { return abandoned_; }

  void on_done(CURLcode result) {
    added_ = false;
    finished_ = true;
    done_.result = result;
    done_.body = std::move(body_);
    done_.error_detail = errbuf_;
    if (!head_ready_) {
      fill_failure(result);
      head_ready_ = true;
    }
    fire();
  }

  void abandon() {
    if (abandoned_) return;
    abandoned_ = true;
    if (added_) multi_->remove(*this);
    if (!finished_) {
      finished_ = true;
      done_.result = CURLE_ABORTED_BY_CALLBACK;
      if (!head_ready_) {
        fill_failure(CURLE_ABORTED_BY_CALLBACK);
        head_ready_ = true;
      }
    }
    if (waiter_) {
      auto w = std::move(waiter_);
      w->complete(asio::error::operation_aborted);
    }
  }

  void wait(bool for_done, std::unique_ptr<Waiter> w) {
    if (abandoned_) return w->complete(asio::error::operation_aborted);
    if (for_done ? finished_ : head_ready_) return w->complete({});
    waiting_for_done_ = for_done;
    waiter_ = std::move(w);
  }

  // Read by the awaiting side after its waiter completed.
  const HeadSnapshot& head() const { return head_; }
  DoneSnapshot& done() { return done_; }

 private:
  bool on_header(std::string_view line) {
    if (head_ready_) return true;  // trailers
    head_bytes_ += line.size();
    if (head_bytes_ > kMaxHeadBytes) {
      head_too_large_ = true;
      return false;
    }
    if (line.substr(0, 5) == "HTTP/") {
      head_ = HeadSnapshot{};
      const auto sp = line.find(' ');
      int status = 0;
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (!std::isdigit(static_cast<unsigned char>(line[i]))) break;
          status = status * 10 + (line[i] - '0');
        }
      }
      head_.status = static_cast<std::uint16_t>(status);
      return true;
    }
    if (trim(line).empty()) {
      if (head_.status >= 100 && head_.status < 200) return true;  // interim answer; the real head follows
      head_.head = true;
      head_ready_ = true;
      head_.connected = head_.request_sent = true;
      fire();
      return true;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;
    head_.headers.push_back({lower(std::string(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return true;
  }

  bool on_data(std::string_view data) {
    if (body_.size() + data.size() > max_body_) {
      done_.too_large = true;
      return false;
    }
    body_.append(data);
    return true;
  }

  void fill_failure(CURLcode result) {
    head_.head = false;
    head_.result = result;
    if (head_too_large_)
      head_.error_detail = "the response head exceeds " + std::to_string(kMaxHeadBytes) + " bytes";
    else if (result == CURLE_OUT_OF_MEMORY)
      // libcurl's own refusal of a giant header line reads as "Out of memory".
      head_.error_detail = "a response header line is too large";
    else
      head_.error_detail = errbuf_;
    curl_off_t connect = 0, pretransfer = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    head_.connected = connect > 0 || pretransfer > 0;
    head_.request_sent = pretransfer > 0;
  }

  void fire() {
    if (!waiter_) return;
    if (waiting_for_done_ ? !finished_ : !head_ready_) return;
    auto w = std::move(waiter_);
    w->complete({});
  }

  // Interim answers and redirects count too; a peer cannot grow it forever.
  static constexpr std::size_t kMaxHeadBytes = 256u << 10;

  std::shared_ptr<Multi> multi_;
  std::size_t max_body_;
  std::size_t head_bytes_ = 0;
  bool head_too_large_ = false;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  std::string request_body_;
  std::string body_;
  bool added_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
  bool head_ready_ = false;
  bool waiting_for_done_ = false;
  HeadSnapshot head_;
  DoneSnapshot done_;
  std::unique_ptr<Waiter> waiter_;
};

void Multi::add(std::shared_ptr<Transfer> t) {
  if (t->abandoned()) return;
  if (stopped_) {
    t->on_done(CURLE_ABORTED_BY_CALLBACK);
    return;
  }
  CURL* easy = t->easy();
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    t->on_done(CURLE_FAILED_INIT);
    return;
  }
  t->set_added(true);
  active_.emplace(easy, std::move(t));
}

void Multi::remove(Transfer& t) {
  curl_multi_remove_handle(multi_, t.easy());
  t.set_added(false);
  active_.erase(t.easy());  // may release the transfer's last strand-side reference
}

void Multi::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) {
      curl_multi_remove_handle(multi_, easy);
      continue;
    }
    auto t = it->second;
    curl_multi_remove_handle(multi_, easy);
    active_.erase(it);
    t->on_done(result);
  }
}

namespace {

// Waits on the strand until the head arrived (or the transfer ended), or
// until the whole transfer ended. Cancellation abandons the transfer.
template <class Token>
auto async_wait_transfer(std::shared_ptr<Transfer> t, bool for_done, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [t, for_done](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          std::weak_ptr<Transfer> weak = t;
          slot.assign([weak](asio::cancellation_type) {
            if (auto tt = weak.lock()) {
              Multi& m = tt->multi();
              asio::post(m.strand(), [tt] { tt->abandon(); });
            }
          });
        }
        std::unique_ptr<Waiter> w = std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler));
        asio::post(t->multi().strand(), [t, for_done, w = std::move(w)]() mutable { t->wait(for_done, std::move(w)); });
      },
      token);
}

// The transfer belongs to exactly one owner on the awaiting side; releasing
// it abandons whatever is still running.
class Owner {
 public:
  explicit Owner(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  Owner(Owner&&) noexcept = default;
  Owner& operator=(Owner&&) noexcept = default;
  ~Owner() {
    if (t_ && t_->multi().forked_away()) {
      (void)new std::shared_ptr<Transfer>(std::move(t_));  // the parent's transfer, left as it is
      return;
    }
    if (t_) {
      auto& strand = t_->multi().strand();
      asio::post(strand, [t = std::move(t_)] { t->abandon(); });
    }
  }
  const std::shared_ptr<Transfer>& get() const { return t_; }

 private:
  std::shared_ptr<Transfer> t_;
};

std::string curl_detail(CURLcode code, const std::string& detail) {
  return detail.empty() ? std::string(curl_easy_strerror(code)) : detail;
}

class CurlBody : public http_service::Body {
 public:
  CurlBody(Owner owner, std::string url, std::size_t max_body)
      : owner_(std::move(owner)), url_(std::move(url)), max_body_(max_body) {}

  asio::awaitable<tl::expected<std::string, HttpClientError>> read_all() override {
    std::error_code ec;
    co_await async_wait_transfer(owner_.get(), true, asio::redirect_error(asio::use_awaitable, ec));
    auto& done = owner_.get()->done();
    if (ec) co_return tl::unexpected(body_error("the request was cancelled"));
    if (done.too_large)
      co_return tl::unexpected(body_error("the response body exceeds " + std::to_string(max_body_) + " bytes"));
    if (done.result != CURLE_OK) co_return tl::unexpected(body_error(curl_detail(done.result, done.error_detail)));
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
  auto fail = [&](std::string msg) {
    curl_url_cleanup(u);
    return tl::unexpected(std::move(msg));
  };
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail("relative URL without a base");
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  Origin o;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) o.scheme = lower(scheme);
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) o.host = lower(host);
  if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) o.port = port;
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
  const bool sent = cls == FailureClass::Connect ? false : head.request_sent;
  return ChainError{{std::move(e)}, cls, sent};
}

// What one hop sends: the request as the redirects so far have changed it.
struct Attempt {
  Method method;
  std::string url;
  std::optional<std::string> body;
  Headers headers;
};

// The request refused before any connection: a build error, a URL that is not
// absolute http(s), a header that cannot be sent. Never echoes a header value:
// it may be a credential.
std::optional<ChainError> check_request(const Request& request, const Headers& defaults) {
  if (request.build_error) return builder_error(request.url, *request.build_error);
  if (auto origin = origin_of(request.url); !origin) return builder_error(request.url, origin.error());
  for (const auto& h : request.headers) {
    if (!http_service::is_valid_header_name(h.name)) return builder_error(request.url, "invalid HTTP header name");
    if (!http_service::is_valid_header_value(h.value)) return builder_error(request.url, "invalid HTTP header value");
  }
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
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(http_service::method_name(a.method)).c_str());
      break;
  }
  if (a.body) {
    t.request_body() = *a.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body().data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body().size()));
  } else if (a.method == Method::Post) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
}

// The roots a peer is checked against: given PEM roots, else exactly the
// configured files (the compiled-in ones do not add to them); or no check at
// all when the caller turned verification off.
void set_roots(CURL* e, const TransportSettings& settings) {
  if (settings.ca_pem) {
    curl_blob blob{const_cast<char*>(settings.ca_pem->data()), settings.ca_pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    if (settings.ca.file) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca.file->c_str());
    if (settings.ca.dir) curl_easy_setopt(e, CURLOPT_CAPATH, settings.ca.dir->c_str());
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
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A zero budget means no time-out at all.
  if (bounded) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
  set_roots(e, settings);
  if (!settings.resolve.empty()) {
    curl_slist* resolve = nullptr;
    for (const auto& r : settings.resolve) resolve = curl_slist_append(resolve, r.c_str());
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
  return ChainError{{std::move(err)}, FailureClass::Other, true};
}

// Turns the attempt into the next hop's: the resolved location, the method of
// the rule, and no credential for another origin.
std::optional<ChainError> follow(Attempt& a, const NextHop& hop, const std::string& location, const Origin& first) {
  auto next = resolve_location(a.url, location);
  auto next_origin = next ? origin_of(*next) : tl::expected<Origin, std::string>(tl::unexpected(next.error()));
  if (!next_origin) return redirect_error(a.url, next_origin.error());
  // The credential stays with the origin it was given for.
  if (!(*next_origin == first)) {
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
  a.url = std::move(*next);
  return std::nullopt;
}

}  // namespace
}  // namespace detail

CurlTransport::CurlTransport(TransportSettings settings, asio::io_context& io)
    : settings_(std::move(settings)), multi_(std::make_shared<detail::Multi>(io)) {}

CurlTransport::~CurlTransport() {
  if (multi_->forked_away()) {
    (void)new std::shared_ptr<detail::Multi>(std::move(multi_));  // the parent's pool, left as it is
    return;
  }
  auto& strand = multi_->strand();
  asio::post(strand, [m = std::move(multi_)] { m->shutdown(); });
}

asio::awaitable<Outcome> CurlTransport::send(Request request) {
  using namespace detail;
  if (auto refused = check_request(request, settings_.default_headers)) co_return tl::unexpected(std::move(*refused));
  const auto budget = request.timeout ? *request.timeout : settings_.total_timeout;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const Origin first_origin = *origin_of(request.url);
  Attempt a{request.method, std::move(request.url), std::move(request.body), std::move(request.headers)};

  for (int hop = 0;; ++hop) {
    auto t = std::make_shared<Transfer>(multi_, settings_.max_body_bytes);
    if (!t->easy()) co_return tl::unexpected(builder_error(a.url, "could not create a transfer"));
    set_up_handle(*t, settings_, a, deadline, budget.count() > 0);

    Owner owner(t);
    asio::post(multi_->strand(), [t] { t->multi().add(t); });
    std::error_code ec;
    co_await async_wait_transfer(t, false, asio::redirect_error(asio::use_awaitable, ec));
    const HeadSnapshot& head = t->head();
    if (ec) {
      HttpClientError err{HttpClientError::Kind::Request, a.url, 0, "the request was cancelled"};
      co_return tl::unexpected(ChainError{{std::move(err)}, FailureClass::Other, head.request_sent});
    }
    if (!head.head) co_return tl::unexpected(failure_error(a.url, head));

    const std::string* location = http_service::find_header(head.headers, "location");
    const auto next = next_hop(head.status, a.method, location ? std::optional<std::string_view>(*location) : std::nullopt);
    if (!next) {
      Response r;
      r.status = head.status;
      r.headers = head.headers;
      r.url = a.url;
      r.body = std::make_unique<CurlBody>(std::move(owner), a.url, settings_.max_body_bytes);
      co_return r;
    }
    if (hop + 1 > settings_.max_redirects) co_return tl::unexpected(redirect_error(a.url, "too many redirects"));
    if (auto failed = follow(a, *next, *location, first_origin)) co_return tl::unexpected(std::move(*failed));
    // The owner abandons the redirect's transfer.
  }
}

}  // namespace ostrel_backend_client::transport
