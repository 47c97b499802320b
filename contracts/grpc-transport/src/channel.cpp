#include "grpc_transport/channel.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "channel_internal.hpp"
#include "contract_utils/text.hpp"
#include "library_threads.hpp"
#include "log_env/env.hpp"

namespace grpc_transport {
namespace {

struct Event {
  enum class Kind { Headers, Message, ReadEnd, Done } kind;
  bool ok = true;
  // As the library received it: the consumer joins it on its own thread, so
  // that the library's thread goes back to the connection at once.
  grpc::ByteBuffer message;
  rpc::Status status;
};

// A single-consumer queue of call events whose pop is an asio operation:
// the gRPC threads push, the awaiting coroutine resumes on its own executor.
// Cancelling a pending pop runs the cancel hook (TryCancel); the pop itself
// still completes with the event the cancelled call produces.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  explicit EventQueue(asio::any_io_executor fallback) : fallback_(std::move(fallback)) {}

  // Set once before the first pop.
  void set_on_cancel(std::function<void()> on_cancel) { on_cancel_ = std::move(on_cancel); }

  void push(Event e) {
    std::function<void(Event)> waiter;
    {
      std::lock_guard lock(mu_);
      if (!waiter_) {
        queue_.push_back(std::move(e));
        return;
      }
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    waiter(std::move(e));
  }

  // The next event when it is a message already queued; events before it
  // that carry nothing for the consumer (the headers) are dropped.
  std::optional<Event> try_pop_message() {
    std::lock_guard lock(mu_);
    while (!queue_.empty() && queue_.front().kind == Event::Kind::Headers) queue_.pop_front();
    if (queue_.empty() || queue_.front().kind != Event::Kind::Message) return std::nullopt;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

  // A plain function, not a coroutine (see try.hpp: GCC 12 and co_await).
  asio::awaitable<Event> pop() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Event)>(Initiation{shared_from_this()},
                                                                               asio::use_awaitable);
  }

 private:
  struct Initiation {
    std::shared_ptr<EventQueue> self;
    template <class Handler>
    void operator()(Handler handler) const {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto ex = asio::get_associated_executor(handler, self->fallback_);
      auto h = std::make_shared<Handler>(std::move(handler));
      std::function<void(Event)> complete = [h, ex](Event ev) mutable {
        asio::post(ex, [h, ev = std::move(ev)]() mutable { (*h)(std::move(ev)); });
      };
      std::unique_lock lock(self->mu_);
      if (!self->queue_.empty()) {
        Event ev = std::move(self->queue_.front());
        self->queue_.pop_front();
        lock.unlock();
        complete(std::move(ev));
        return;
      }
      self->waiter_ = std::move(complete);
      lock.unlock();
      if (slot.is_connected()) {
        std::weak_ptr<EventQueue> weak = self;
        slot.assign([weak](asio::cancellation_type) {
          if (auto q = weak.lock(); q && q->on_cancel_) q->on_cancel_();
        });
      }
    }
  };

  asio::any_io_executor fallback_;
  std::mutex mu_;
  std::deque<Event> queue_;
  std::function<void(Event)> waiter_;
  std::function<void()> on_cancel_;
};

rpc::Metadata to_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& m) {
  rpc::Metadata out;
  for (const auto& [k, v] : m) out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// The received message as Bytes: a single slice is kept alive and shared;
// several are joined with one copy, laid out as the request's layout asks.
protos_common::Bytes to_bytes(grpc::ByteBuffer& buf, const rpc::ReceiveLayout* layout) {
  std::vector<grpc::Slice> slices;
  if (!buf.Dump(&slices).ok() || slices.empty()) return {};
  if (slices.size() == 1) {
    auto owner = std::make_shared<grpc::Slice>(std::move(slices[0]));
    return protos_common::Bytes::borrowed(owner, owner->begin(), owner->size());
  }
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(slices.size());
  for (const auto& s : slices) pieces.emplace_back(s.begin(), s.size());
  return rpc::join_received(pieces, layout);
}

// Now plus `timeout`, at most a second short of the clock's last instant: a
// longer wait gets the farthest deadline the library still sends (its last
// instant would mean none at all).
std::chrono::system_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::system_clock;
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now) - std::chrono::seconds(1);
  return now + std::min(timeout, room);
}

grpc::ByteBuffer to_byte_buffer(const protos_common::Bytes& b) {
  auto* keep = new protos_common::Bytes(b);
  grpc::Slice slice(const_cast<std::uint8_t*>(keep->data()), keep->size(),
                    [](void* p) { delete static_cast<protos_common::Bytes*>(p); }, keep);
  return grpc::ByteBuffer(&slice, 1);
}

// One call. The reactor keeps itself alive until the library reports it done;
// a hold stops the library from finishing the call while the consumer may
// still start a read.
// A call is listed as a wait on the library from its start to its end: a
// thread of the library that cannot start meanwhile ends it with that error.
class CallState : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                  public std::enable_shared_from_this<CallState>,
                  public detail::LibraryWait {
 public:
  explicit CallState(asio::any_io_executor executor)
      : executor_(executor), events_(std::make_shared<EventQueue>(std::move(executor))) {}

  // The channel is kept until the call is done: the library finishes a call
  // on its own threads after the last reaction, and the channel must outlive
  // that. False, with nothing started, once the library has failed.
  bool start(std::shared_ptr<grpc::Channel> channel, grpc::GenericStub& stub, const rpc::Request& req) {
    // Made now: the failure may find no memory for it.
    failed_ = Event{Event::Kind::Done, true, {}, rpc::Status::error(rpc::code::kResourceExhausted, "")};
    failed_.status.message.reserve(detail::kLibraryFailureTextBytes);
    if (!detail::list_wait(*this)) return false;
    channel_ = std::move(channel);
    std::weak_ptr<CallState> weak = weak_from_this();
    events_->set_on_cancel([weak] {
      if (auto call = weak.lock()) call->ctx_.TryCancel();
    });
    if (const auto* layout = req.extensions.get<rpc::ReceiveLayout>()) layout_ = *layout;
    read_ahead_ = req.extensions.get<rpc::ReadAhead>() != nullptr;
    for (const auto& [k, v] : req.metadata) ctx_.AddMetadata(k, v);
    if (req.timeout) ctx_.set_deadline(deadline_after(*req.timeout));
    request_ = to_byte_buffer(req.message);
    self_ = shared_from_this();
    stub.PrepareBidiStreamingCall(&ctx_, req.path(), grpc::StubOptions(), this);
    AddHold();
    hold_ = true;
    StartWriteLast(&request_, grpc::WriteOptions());
    // The first read starts with the call: the library reports the headers
    // of an answer without messages only once a read has seen its end.
    read_outstanding_ = true;
    StartRead(&read_buf_);
    StartCall();
    return true;
  }

  // The call's end, in place of the library's, which may never come; the
  // consumer reads what had come before it.
  void library_failed(std::string_view why) noexcept override {
    try {
      failed_.status.message.assign(why);
      events_->push(std::move(failed_));
    } catch (...) {
      // No memory even for the event: the consumer's next wait is the
      // library's, as it was before the failure.
    }
  }

  void OnReadInitialMetadataDone(bool ok) override {
    Event e{Event::Kind::Headers, ok, {}, {}};
    events_->push(std::move(e));
  }
  void OnReadDone(bool ok) override {
    bool release = false, ahead = false;
    {
      std::lock_guard lock(mu_);
      // The message leaves the read buffer and joins the queue before the
      // read counts as done: until then no other read may start into that
      // buffer, nor queue a later message in front of this one. The queue
      // only posts to the consumer, so pushing under the lock is safe.
      if (ok) {
        Event e{Event::Kind::Message, true, {}, {}};
        e.message.Swap(&read_buf_);
        events_->push(std::move(e));
      } else {
        events_->push(Event{Event::Kind::ReadEnd, false, {}, {}});
      }
      read_outstanding_ = false;
      if (!ok || abandoned_) {
        release = take_hold_locked();
      } else if (read_ahead_ && ++unread_ <= kReadAhead) {
        read_outstanding_ = true;
        ahead = true;
      }
    }
    if (ahead) StartRead(&read_buf_);
    if (release) RemoveHold();
  }
  void OnDone(const grpc::Status& s) override {
    detail::unlist_wait(*this);
    rpc::Status st{static_cast<int>(s.error_code()), s.error_message(), s.error_details(),
                   to_metadata(ctx_.GetServerTrailingMetadata())};
    events_->push(Event{Event::Kind::Done, true, {}, std::move(st)});
    // The consumer may drop its client as soon as Done arrives, so this call
    // (its context holds the channel too) can be the channel's last holder.
    // A channel released on one of the library's own threads tears down the
    // completion queue that thread is still serving: the call is released on
    // our executor instead. The library touches no reactor after OnDone.
    asio::post(executor_, [keep = std::move(self_)] {});
  }

  // The consumer took a message: a call that reads ahead starts the next
  // read now if it had stopped for the consumer.
  void taken() {
    {
      std::lock_guard lock(mu_);
      if (!read_ahead_) return;
      if (unread_ > 0) --unread_;
      if (read_outstanding_ || !hold_ || abandoned_ || unread_ > kReadAhead) return;
      read_outstanding_ = true;
    }
    StartRead(&read_buf_);
  }

  // Starts a read unless one is running or the stream has ended.
  void request_read() {
    {
      std::lock_guard lock(mu_);
      if (read_outstanding_ || !hold_) return;
      read_outstanding_ = true;
    }
    StartRead(&read_buf_);
  }

  // The consumer is gone: cancel, and let the call finish.
  void abandon() {
    bool release = false;
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      if (!read_outstanding_) release = take_hold_locked();
    }
    ctx_.TryCancel();
    if (release) RemoveHold();
  }

  rpc::Metadata headers() { return to_metadata(ctx_.GetServerInitialMetadata()); }
  protos_common::Bytes received(grpc::ByteBuffer& message) { return to_bytes(message, layout_ ? &*layout_ : nullptr); }
  EventQueue& events() { return *events_; }

 private:
  bool take_hold_locked() {
    if (!hold_) return false;
    hold_ = false;
    return true;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext ctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer read_buf_;
  std::optional<rpc::ReceiveLayout> layout_;
  // Messages received ahead of the consumer, at most this many.
  static constexpr int kReadAhead = 1;
  bool read_ahead_ = false;
  int unread_ = 0;  // under mu_
  std::shared_ptr<EventQueue> events_;
  Event failed_;
  std::shared_ptr<CallState> self_;
  std::mutex mu_;
  bool hold_ = false;
  bool read_outstanding_ = false;
  bool abandoned_ = false;
};

class CallBody : public rpc::Body {
 public:
  explicit CallBody(std::shared_ptr<CallState> call) : call_(std::move(call)) {}
  ~CallBody() override {
    if (!final_) call_->abandon();
  }

  asio::awaitable<rpc::Frame> next() override {
    if (final_) co_return rpc::Frame::end(*final_);
    if (pending_) {
      Event e = std::move(*pending_);
      pending_.reset();
      call_->taken();
      co_return rpc::Frame::of_message(call_->received(e.message));
    }
    call_->request_read();
    for (;;) {
      Event e = co_await call_->events().pop();
      switch (e.kind) {
        case Event::Kind::Message:
          call_->taken();
          co_return rpc::Frame::of_message(call_->received(e.message));
        case Event::Kind::Done:
          final_ = std::move(e.status);
          co_return rpc::Frame::end(*final_);
        case Event::Kind::Headers:  // taken by the call
        case Event::Kind::ReadEnd:  // precedes Done
          break;
      }
    }
  }

  std::optional<rpc::Frame> next_received() override {
    if (final_) return std::nullopt;
    std::optional<Event> e;
    if (pending_) {
      e = std::move(pending_);
      pending_.reset();
    } else {
      e = call_->events().try_pop_message();
      if (!e) return std::nullopt;
    }
    call_->taken();
    return rpc::Frame::of_message(call_->received(e->message));
  }

  // Set when the call ended before its headers (nothing is read then).
  void finish(rpc::Status s) { final_ = std::move(s); }
  // A message that arrived while the call waited for its headers.
  void hold_message(Event e) { pending_ = std::move(e); }

 private:
  std::shared_ptr<CallState> call_;
  std::optional<Event> pending_;
  std::optional<rpc::Status> final_;
};

// What a call gets once a thread of the library could not start.
rpc::Status library_refusal() {
  auto why = detail::library_failure();
  return rpc::Status::error(rpc::code::kResourceExhausted, why ? std::move(*why) : std::string());
}

class GrpcChannel : public rpc::Service {
 public:
  GrpcChannel(std::shared_ptr<grpc::Channel> channel, asio::any_io_executor executor)
      : executor_(std::move(executor)), library_(std::make_unique<Library>(std::move(channel))) {}
  ~GrpcChannel() override {
    // A forked child shares the parent's connections: the library's tear-down
    // there would shut the parent's sockets, and wait on threads the child
    // does not have. The child lets go of the channel without a tear-down.
    if (::getpid() != owner_) (void)library_.release();
  }

  grpc_connectivity_state state() const { return library_->channel->GetState(false); }

  asio::awaitable<rpc::CallResult> call(rpc::Request req) override {
    // The library aborts the process on header values outside visible ASCII.
    if (auto why = rpc::invalid_metadata(req.metadata))
      co_return tl::unexpected(rpc::Status::error(rpc::code::kInternal, *why));
    auto state = std::make_shared<CallState>(executor_);
    if (!state->start(library_->channel, library_->stub, req))
      co_return tl::unexpected(library_refusal());
    auto body = std::make_unique<CallBody>(state);
    for (;;) {
      Event e = co_await state->events().pop();
      if (e.kind == Event::Kind::Headers) {
        if (e.ok) co_return rpc::Response{state->headers(), std::move(body)};
        continue;  // the call failed before headers: its status follows
      }
      if (e.kind == Event::Kind::Message) {
        body->hold_message(std::move(e));
        co_return rpc::Response{state->headers(), std::move(body)};
      }
      if (e.kind == Event::Kind::Done) {
        body->finish(e.status);
        co_return rpc::Response{{}, std::move(body)};
      }
    }
  }

 private:
  struct Library {
    explicit Library(std::shared_ptr<grpc::Channel> c) : channel(c), stub(std::move(c)) {}
    std::shared_ptr<grpc::Channel> channel;
    grpc::GenericStub stub;
  };
  asio::any_io_executor executor_;
  std::unique_ptr<Library> library_;
  const pid_t owner_ = ::getpid();
};

// The channel of make_channel. The library's credentials and channel are
// made at the first call: they start the library's threads, which a client
// that makes no gRPC call (a REST request, a setting read) never needs.
class LazyChannel : public rpc::Service {
 public:
  LazyChannel(std::string target, std::string roots, const ChannelConfig& config, asio::any_io_executor executor)
      : target_(std::move(target)), roots_(std::move(roots)), user_agent_(config.user_agent),
        tls_server_name_(config.tls_server_name), executor_(std::move(executor)) {}

  asio::awaitable<rpc::CallResult> call(rpc::Request req) override {
    auto channel = made();
    if (!channel) co_return tl::unexpected(std::move(channel.error()));
    co_return co_await (*channel)->call(std::move(req));
  }

  grpc_connectivity_state state() const {
    std::lock_guard lock(mu_);
    return made_ ? made_->state() : GRPC_CHANNEL_IDLE;
  }

 private:
  tl::expected<std::shared_ptr<GrpcChannel>, rpc::Status> made() {
    std::lock_guard lock(mu_);
    if (made_) return made_;
    if (auto missing = detail::start_library())
      return tl::unexpected(rpc::Status::error(rpc::code::kResourceExhausted, std::move(*missing)));
    if (detail::library_failure()) return tl::unexpected(library_refusal());
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = roots_;
    auto creds = grpc::SslCredentials(ssl);
    grpc::ChannelArguments args;
    // A prefix of the library's own product token: "<ours> grpc-c++/1.51.1 ...".
    if (user_agent_) args.SetUserAgentPrefix(*user_agent_);
    if (tls_server_name_) args.SetSslTargetNameOverride(*tls_server_name_);
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    // Our retry layer decides on re-sends; the library must not add its own.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    // Control-plane calls have no deadline: pings find a dead peer instead of
    // leaving a call waiting for ever. Five minutes is the shortest interval
    // that servers built on the gRPC core library accept by default for pings
    // without data; shorter ones earn a GOAWAY from a healthy peer.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 300000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    auto channel = detail::kept_on_failure(grpc::CreateCustomChannel(target_, creds, args));
    if (!channel) return tl::unexpected(rpc::Status::error(rpc::code::kInternal, "cannot create a channel to " + target_));
    // The threads it started may be the ones that failed.
    if (detail::library_failure()) return tl::unexpected(library_refusal());
    made_ = std::make_shared<GrpcChannel>(std::move(channel), executor_);
    return made_;
  }

  const std::string target_;
  const std::string roots_;
  const std::optional<std::string> user_agent_;
  const std::optional<std::string> tls_server_name_;
  const asio::any_io_executor executor_;
  // Held across the library's first start, which a fork may come in the
  // middle of; no forked child takes it. Only a control-plane client's gRPC
  // stack holds this channel, and a child never calls through its parent's:
  // it builds a client of its own, whose gRPC refuses every call, and leaves
  // the parent's untouched, never used and never destroyed (CONTRIBUTING.md,
  // "Process-wide state").
  mutable std::mutex mu_;
  std::shared_ptr<GrpcChannel> made_;
};

// The file's bytes, or why it could not be opened.
tl::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) return tl::unexpected(errno != 0 ? contract_utils::os_error_text(errno) : std::string("cannot be opened"));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

rpc::ServicePtr detail::wrap_channel(std::shared_ptr<grpc::Channel> channel, asio::any_io_executor executor) {
  return std::make_shared<GrpcChannel>(std::move(channel), std::move(executor));
}

std::optional<grpc_connectivity_state> detail::connectivity(const rpc::Service& service) {
  if (const auto* lazy = dynamic_cast<const LazyChannel*>(&service)) return lazy->state();
  const auto* grpc = dynamic_cast<const GrpcChannel*>(&service);
  if (!grpc) return std::nullopt;
  return grpc->state();
}

tl::expected<Endpoint, std::string> parse_endpoint(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return tl::unexpected(std::string("missing scheme"));
  const std::string_view scheme = address.substr(0, scheme_end);
  if (scheme != "https") return tl::unexpected("unsupported scheme `" + std::string(scheme) + "`");
  std::string_view rest = address.substr(scheme_end + 3);
  const auto path = rest.find_first_of("/?#");
  if (path != std::string_view::npos) {
    if (rest.substr(path) != "/") return tl::unexpected(std::string("the address must not have a path"));
    rest = rest.substr(0, path);
  }
  if (rest.find('@') != std::string_view::npos) return tl::unexpected(std::string("user information is not allowed"));
  Endpoint ep;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return tl::unexpected(std::string("unterminated IPv6 address"));
    ep.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return tl::unexpected(std::string("invalid authority"));
      port = rest.substr(1);
    }
    ep.target = "[" + ep.host + "]";
  } else {
    const auto colon = rest.rfind(':');
    ep.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    ep.target = ep.host;
  }
  if (ep.host.empty()) return tl::unexpected(std::string("the address has no host"));
  for (char c : ep.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '%' || c == '/' || c == '\\')
      return tl::unexpected(std::string("invalid character in host"));
  if (port.empty()) port = "443";
  if (port.size() > 5) return tl::unexpected(std::string("invalid port"));
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid port"));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return tl::unexpected(std::string("invalid port"));
  ep.port = std::to_string(value);
  ep.target += ":" + ep.port;
  return ep;
}

tl::expected<std::string, std::string> resolve_ca_roots() {
  if (auto file = log_env::env::var("SSL_CERT_FILE")) {
    auto pem = read_file(*file);
    if (!pem) return tl::unexpected("cannot read SSL_CERT_FILE " + *file + ": " + pem.error());
    return *pem;
  }
  if (auto dir = log_env::env::var("SSL_CERT_DIR")) {
    std::error_code ec;
    std::string all;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(*dir, ec))
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    if (ec) return tl::unexpected("cannot read SSL_CERT_DIR " + *dir);
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto pem = read_file(f);
      if (pem && pem->find("-----BEGIN CERTIFICATE-----") != std::string::npos) all += *pem + "\n";
    }
    if (all.empty()) return tl::unexpected("no certificates in SSL_CERT_DIR " + *dir);
    return all;
  }
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  auto pem = read_file(bundle);
  if (!pem) return tl::unexpected(std::string("cannot read the system certificate bundle ") + bundle + ": " + pem.error());
  return *pem;
}

tl::expected<int, std::string> count_pem_certificates(const std::string& pem) {
  ERR_clear_error();  // what the thread's queue holds from before is not this reading's
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return tl::unexpected(std::string("out of memory"));
  int n = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;
    X509_free(cert);
    ++n;
  }
  const unsigned long err = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  BIO_free(bio);
  if (n == 0) return tl::unexpected(std::string("no PEM certificate found"));
  if (err != 0 && !clean_end) return tl::unexpected(std::string("a PEM certificate cannot be read"));
  return n;
}

ChannelResult<rpc::ServicePtr> make_channel(const ChannelConfig& config, asio::any_io_executor executor) {
  auto ep = parse_endpoint(config.address);
  if (!ep) {
    if (ep.error() == "the address has no host")
      return tl::unexpected(ChannelError::setup("could not configure TLS for " + config.address + " (" + ep.error() + ")"));
    return tl::unexpected(ChannelError::of_transport({rpc::TransportError::Kind::InvalidUri, ep.error()}));
  }
  std::string roots;
  if (config.root_certificates) {
    roots = *config.root_certificates;
  } else {
    auto r = resolve_ca_roots();
    if (!r)
      return tl::unexpected(ChannelError::setup("could not configure TLS for " + config.address + " (" + r.error() + ")"));
    roots = std::move(*r);
  }
  if (config.user_agent) {
    if (auto why = rpc::invalid_metadata({{"user-agent", *config.user_agent}}))
      return tl::unexpected(ChannelError::of_transport({rpc::TransportError::Kind::InvalidUserAgent, std::nullopt}));
  }
  if (config.tls_server_name) {
    if (auto why = rpc::invalid_metadata({{"host", *config.tls_server_name}}))
      return tl::unexpected(ChannelError::setup("could not configure TLS for " + config.address + " (" + *why + ")"));
  }
  return std::make_shared<LazyChannel>(ep->target, std::move(roots), config, std::move(executor));
}

}  // namespace grpc_transport
