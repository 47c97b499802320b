#pragma once
// The multi-handle loop under CurlTransport: one libcurl multi handle per
// transport, driven on a strand of the caller's io_context through the
// sockets and the timer libcurl asks for, and the transfers it runs, each
// collecting the head and the body of its answer for the awaiting side.
// Building the requests and following redirects is curl_transport.cpp's.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <curl/curl.h>

#include "http_service/http.hpp"

namespace ostrel_backend_client::transport::detail {

// A completion handler waiting for a transfer's state to change; type-erased
// so that the transfer can hold whichever handler the awaiting side gave.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Never throws: a completion that cannot be posted runs in place.
  virtual void complete(std::error_code ec) noexcept = 0;
};

template <class Handler>
class WaiterImpl : public Waiter {
 public:
  explicit WaiterImpl(Handler h) : handler_(std::move(h)) {}
  void complete(std::error_code ec) noexcept override {
    auto ex = asio::get_associated_executor(handler_);
    // Posted: resuming the awaiting coroutine inline would run it inside
    // libcurl's callbacks. Only when there is no memory to post it does it
    // run here, as a wait that never ends would be worse.
    std::shared_ptr<Handler> h;
    try {
      h = std::make_shared<Handler>(std::move(handler_));
      asio::post(ex, [h, ec] { resume(*h, ec); });
      return;
    } catch (...) {
    }
    resume(h ? *h : handler_, ec);
  }

 private:
  static void resume(Handler& h, std::error_code ec) {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  }

  Handler handler_;
};

class Transfer;

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(asio::io_context& io);
  ~Multi();

  // True in a process forked from the one that made this pool: its
  // connections are that process's (a clean-up here would send their TLS
  // close and read what the parent is owed), and its strand runs there.
  bool forked_away() const { return ::getpid() != owner_; }

  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

  // Strand only.
  void add(std::shared_ptr<Transfer> t);
  void remove(Transfer& t);
  void shutdown();

 private:
  struct Watch {
    explicit Watch(asio::posix::stream_descriptor d) : desc(std::move(d)) {}
    asio::posix::stream_descriptor desc;
    int what = 0;
    bool read_pending = false;
    bool write_pending = false;
    std::uint64_t generation = 0;
  };

  static int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int timer_cb(CURLM*, long timeout_ms, void* userp);
  void on_socket(curl_socket_t s, int what);
  void arm(curl_socket_t s, Watch& w);
  void on_ready(curl_socket_t s, std::uint64_t gen, std::error_code ec, int flag);
  void on_timer(long timeout_ms);
  // One socket action, with errno as the call left it (0 before it) kept
  // for the transfers that end in it: libcurl's texts of a descriptor it
  // could not open leave out the system's error.
  CURLMcode drive(curl_socket_t s, int flags);
  // After each call into libcurl: the transfers that ended, and every one
  // when the call failed (`rc`) or a watch or the timer could not be set up
  // for want of memory. libcurl does not say which transfers a failed call
  // concerns, and one whose socket or timer it lost on the way would never
  // be driven again: so every transfer the call could have driven (a socket
  // action runs each one whose time has come) ends with its error. A retry
  // of the call would bet on libcurl's state after a failure it does not
  // describe. Never throws.
  void settle(CURLMcode rc = CURLM_OK) noexcept;
  void check_done();

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  const pid_t owner_ = ::getpid();
  CURLM* multi_ = nullptr;
  bool stopped_ = false;
  // A watch or the timer that libcurl asked for could not be made.
  bool unwatched_ = false;
  std::uint64_t generation_ = 0;
  int call_errno_ = 0;  // of the last drive
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// What the awaiting side learns when the head arrived or the transfer ended
// first; written once on the strand before the waiter is completed.
struct HeadSnapshot {
  bool head = false;
  std::uint16_t status = 0;
  http_service::Headers headers;
  CURLcode result = CURLE_OK;
  bool connected = false;
  bool request_sent = false;
  std::string error_detail;
};

struct DoneSnapshot {
  CURLcode result = CURLE_OK;
  bool too_large = false;
  // The body, or the head before it, found no memory.
  bool out_of_memory = false;
  std::string body;
  std::string error_detail;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Multi> multi, std::size_t max_body);
  ~Transfer();

  CURL* easy() { return easy_; }
  Multi& multi() { return *multi_; }
  char* errbuf() { return errbuf_; }
  std::string& request_body() { return request_body_; }
  void set_headers(curl_slist* list) { headers_ = list; }
  curl_slist* headers() const { return headers_; }
  void set_resolve(curl_slist* list) { resolve_ = list; }

  // libcurl's callbacks: nothing may be thrown through libcurl, so a
  // failed allocation ends the transfer there, as an error that says so.
  static size_t header_cb(char* data, size_t size, size_t n, void* userp) noexcept;
  static size_t write_cb(char* data, size_t size, size_t n, void* userp) noexcept;

  // Strand only, below.
  void set_added(bool v) { added_ = v; }
  bool added() const { return added_; }
  bool abandoned() const { return abandoned_; }

  // Never throws. `out_of_memory`: the transfer was ended for want of
  // memory, which its error then says. `call_errno`: errno as the call into
  // libcurl that ended it left it; where it says the descriptors ran out and
  // the failure is of a step that opens one, the error says so.
  void on_done(CURLcode result, bool out_of_memory = false, int call_errno = 0) noexcept;
  // Never throws: ends the transfer with the error of a call of libcurl's
  // multi interface that concerned it.
  void on_multi_error(CURLMcode code) noexcept;
  void abandon();
  void wait(bool for_done, std::unique_ptr<Waiter> w);

  // Read by the awaiting side after its waiter completed.
  const HeadSnapshot& head() const { return head_; }
  DoneSnapshot& done() { return done_; }

 private:
  bool on_header(std::string_view line);
  bool on_data(std::string_view data);
  void fill_failure(CURLcode result) noexcept;
  void fire() noexcept;

  // Interim answers and redirects count too; a peer cannot grow it forever.
  static constexpr std::size_t kMaxHeadBytes = 256u << 10;

  std::shared_ptr<Multi> multi_;
  std::size_t max_body_;
  std::size_t head_bytes_ = 0;
  bool head_too_large_ = false;
  bool head_out_of_memory_ = false;
  CURLMcode multi_error_ = CURLM_OK;
  int system_error_ = 0;  // EMFILE or ENFILE where a descriptor could not be opened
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
  ~Owner();
  const std::shared_ptr<Transfer>& get() const { return t_; }

 private:
  std::shared_ptr<Transfer> t_;
};

}  // namespace ostrel_backend_client::transport::detail
