#include "curl_multi.hpp"

#include "ostrel_backend_client/curl_transport.hpp"

#include <cerrno>
#include <chrono>

#include <asio/bind_executor.hpp>

#include "contract_utils/text.hpp"

namespace ostrel_backend_client::transport::detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// CURLE_TOO_LARGE of libcurl 8.6 and later (its headers before then lack the
// name): a buffer of libcurl's own reached its limit.
constexpr int kCurlTooLarge = 100;
// Whether this libcurl says so itself, rather than as out of memory.
bool curl_says_too_large() { return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080600; }

std::string multi_error_text(CURLMcode code) {
  return std::string("libcurl's multi interface failed: ") + curl_multi_strerror(code);
}

// The failures of a step that opens a descriptor: a socket, the resolver's,
// a file of roots or certificates.
bool opens_a_descriptor(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// libcurl's text of a transfer's failure. Its message may name only the step
// that failed ("Failed sending HTTP request"): memory that ran out says so,
// and so does the system's error of a descriptor that could not be opened,
// which libcurl leaves out ("Couldn't connect to server").
std::string curl_failure_text(CURLcode result, const char* errbuf, int system_error) {
  std::string out = !errbuf[0]                    ? std::string(curl_easy_strerror(result))
                    : result == CURLE_OUT_OF_MEMORY ? std::string(curl_easy_strerror(result)) + ": " + errbuf
                                                    : std::string(errbuf);
  if (system_error) out += ": " + contract_utils::os_error_text(system_error);
  return out;
}

}  // namespace

Multi::Multi(asio::io_context& io) : strand_(asio::make_strand(io)), timer_(strand_) {
  init_libraries();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::socket_cb);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::timer_cb);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi() {
  // Reached on the strand, once no transfer and no shutdown task holds it.
  // libcurl's clean-up still calls back (closing cached connections).
  stopped_ = true;
  sockets_.clear();
  if (multi_) curl_multi_cleanup(multi_);
}

void Multi::shutdown() {
  stopped_ = true;
  timer_.cancel();
  sockets_.clear();
}

// Nothing is thrown through libcurl: a watch or a timer that cannot be made
// for want of memory ends the transfers once libcurl has returned (settle).
int Multi::socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* m = static_cast<Multi*>(userp);
  try {
    m->on_socket(s, what);
  } catch (...) {
    m->unwatched_ = true;
  }
  return 0;
}

int Multi::timer_cb(CURLM*, long timeout_ms, void* userp) {
  auto* m = static_cast<Multi*>(userp);
  try {
    m->on_timer(timeout_ms);
  } catch (...) {
    m->unwatched_ = true;
  }
  return 0;
}

void Multi::settle(CURLMcode rc) noexcept {
  check_done();
  call_errno_ = 0;  // the drive's, for the transfers that ended in it only
  if (rc == CURLM_OK && !unwatched_) return;
  const bool unwatched = unwatched_;
  while (!active_.empty()) {
    auto t = active_.begin()->second;
    remove(*t);
    if (rc != CURLM_OK)
      t->on_multi_error(rc);
    else
      t->on_done(CURLE_OUT_OF_MEMORY, unwatched);
  }
  // A watch that the removals could not drop concerns no transfer.
  unwatched_ = false;
}

void Multi::on_socket(curl_socket_t s, int what) {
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

void Multi::arm(curl_socket_t s, Watch& w) {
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

CURLMcode Multi::drive(curl_socket_t s, int flags) {
  int running = 0;
  errno = 0;
  const CURLMcode rc = curl_multi_socket_action(multi_, s, flags, &running);
  call_errno_ = errno;
  return rc;
}

void Multi::on_ready(curl_socket_t s, std::uint64_t gen, std::error_code ec, int flag) {
  auto it = sockets_.find(s);
  if (it == sockets_.end() || it->second->generation != gen) return;
  Watch& w = *it->second;
  if (flag == CURL_CSELECT_IN)
    w.read_pending = false;
  else
    w.write_pending = false;
  if (ec == asio::error::operation_aborted || stopped_) return;
  settle(drive(s, ec ? CURL_CSELECT_ERR : flag));
  it = sockets_.find(s);
  if (it == sockets_.end() || it->second->generation != gen) return;
  try {
    arm(s, *it->second);
  } catch (...) {
    unwatched_ = true;
    settle();
  }
}

void Multi::on_timer(long timeout_ms) {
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
      self->settle(self->drive(CURL_SOCKET_TIMEOUT, 0));
    }
  }));
}

void Multi::add(std::shared_ptr<Transfer> t) {
  if (t->abandoned()) return;
  if (stopped_) {
    t->on_done(CURLE_ABORTED_BY_CALLBACK);
    return;
  }
  if (!multi_) {  // curl_multi_init fails only for want of memory
    t->on_multi_error(CURLM_OUT_OF_MEMORY);
    return;
  }
  CURL* easy = t->easy();
  try {
    active_.emplace(easy, t);
  } catch (...) {
    t->on_done(CURLE_OUT_OF_MEMORY, true);
    return;
  }
  // libcurl asks for its timer from in here.
  if (const CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
    // The handle may be in already: the timer's update comes last.
    curl_multi_remove_handle(multi_, easy);
    active_.erase(easy);
    t->on_multi_error(rc);
    return;
  }
  t->set_added(true);
  settle();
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
    t->on_done(result, false, call_errno_);
  }
}

Transfer::Transfer(std::shared_ptr<Multi> multi, std::size_t max_body) : multi_(std::move(multi)), max_body_(max_body) {
  easy_ = curl_easy_init();
  errbuf_[0] = 0;
}

Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (headers_) curl_slist_free_all(headers_);
  if (resolve_) curl_slist_free_all(resolve_);
}

size_t Transfer::header_cb(char* data, size_t size, size_t n, void* userp) noexcept {
  auto* t = static_cast<Transfer*>(userp);
  try {
    return t->on_header(std::string_view(data, size * n)) ? size * n : 0;
  } catch (...) {
    t->head_out_of_memory_ = true;
    return 0;
  }
}

size_t Transfer::write_cb(char* data, size_t size, size_t n, void* userp) noexcept {
  auto* t = static_cast<Transfer*>(userp);
  try {
    return t->on_data(std::string_view(data, size * n)) ? size * n : 0;
  } catch (...) {
    t->done_.out_of_memory = true;
    return 0;
  }
}

void Transfer::on_done(CURLcode result, bool out_of_memory, int call_errno) noexcept {
  added_ = false;
  if (opens_a_descriptor(result) && (call_errno == EMFILE || call_errno == ENFILE)) system_error_ = call_errno;
  finished_ = true;
  done_.result = result;
  done_.body = std::move(body_);
  if (out_of_memory || head_out_of_memory_) done_.out_of_memory = true;
  try {
    if (multi_error_ != CURLM_OK)
      done_.error_detail = multi_error_text(multi_error_);
    else if (result != CURLE_OK)
      done_.error_detail = curl_failure_text(result, errbuf_, system_error_);
  } catch (...) {
  }
  if (!head_ready_) {
    fill_failure(result);
    head_ready_ = true;
  }
  fire();
}

void Transfer::on_multi_error(CURLMcode code) noexcept {
  multi_error_ = code;
  const bool out_of_memory = code == CURLM_OUT_OF_MEMORY;
  on_done(out_of_memory ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT, out_of_memory);
}

void Transfer::abandon() {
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

void Transfer::wait(bool for_done, std::unique_ptr<Waiter> w) {
  if (abandoned_) return w->complete(asio::error::operation_aborted);
  if (for_done ? finished_ : head_ready_) return w->complete({});
  waiting_for_done_ = for_done;
  waiter_ = std::move(w);
}

bool Transfer::on_header(std::string_view line) {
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
        if (!contract_utils::is_ascii_digit(line[i])) break;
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
  head_.headers.push_back({contract_utils::ascii_lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return true;
}

bool Transfer::on_data(std::string_view data) {
  if (body_.size() + data.size() > max_body_) {
    done_.too_large = true;
    return false;
  }
  body_.append(data);
  return true;
}

void Transfer::fill_failure(CURLcode result) noexcept {
  head_.head = false;
  head_.result = result;
  curl_off_t connect = 0, pretransfer = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  const bool request_sent = pretransfer > 0;
  try {
    if (head_too_large_)
      head_.error_detail = "the response head exceeds " + std::to_string(kMaxHeadBytes) + " bytes";
    else if (multi_error_ != CURLM_OK)
      head_.error_detail = multi_error_text(multi_error_);
    else if (head_out_of_memory_ || done_.out_of_memory)
      head_.error_detail = "out of memory while reading the response";
    else if (result == kCurlTooLarge && !errbuf_[0])
      // Before the head has ended, the buffer of the header line in progress.
      head_.error_detail = "a response header line is too large";
    else if (result == CURLE_OUT_OF_MEMORY && !errbuf_[0] && request_sent && !curl_says_too_large())
      // Before 8.6 libcurl refuses a header line over its limit as out of
      // memory, without a word: nothing here tells the two apart, so the
      // text names both, memory first.
      head_.error_detail = "Out of memory, or a response header line longer than libcurl's limit of 100 KiB "
                           "(which libcurl before 8.6 reports the same way)";
    else if (result == CURLE_OK || result == CURLE_PARTIAL_FILE)
      // Ended before the head did: libcurl takes what came for a whole
      // answer ("No error"), or counts the announced body as missing.
      head_.error_detail = "the connection closed before the answer's head was complete";
    else
      head_.error_detail = curl_failure_text(result, errbuf_, system_error_);
  } catch (...) {
    head_.error_detail.clear();  // libcurl's own text for the code stands in
  }
  head_.connected = connect > 0 || pretransfer > 0;
  head_.request_sent = request_sent;
}

void Transfer::fire() noexcept {
  if (!waiter_) return;
  if (waiting_for_done_ ? !finished_ : !head_ready_) return;
  auto w = std::move(waiter_);
  w->complete({});
}

Owner::~Owner() {
  if (t_ && t_->multi().forked_away()) {
    (void)new std::shared_ptr<Transfer>(std::move(t_));  // the parent's transfer, left as it is
    return;
  }
  if (t_) {
    auto& strand = t_->multi().strand();
    asio::post(strand, [t = std::move(t_)] { t->abandon(); });
  }
}

}  // namespace ostrel_backend_client::transport::detail
