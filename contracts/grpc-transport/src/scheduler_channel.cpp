#include "grpc_transport/scheduler_channel.hpp"

#include <functional>
#include <mutex>
#include <new>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include "channel_internal.hpp"
#include "library_threads.hpp"
#include "contract_utils/thread.hpp"
#include "grpc_transport/channel.hpp"
#include "process_life/process_life.hpp"

namespace grpc_transport {

namespace rpc = protos_common::rpc;

struct SchedulerChannel::Prepared {
  std::string target;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
};

namespace {

rpc::TransportError transport(std::string cause) {
  return {rpc::TransportError::Kind::Transport, std::move(cause)};
}

// Once a thread of the library could not start: for the process's life.
rpc::TransportError library_failed_error() {
  return {rpc::TransportError::Kind::Transport, detail::library_failure().value_or(""), true};
}

// How a wait for a channel's next state ended. Failed: a thread of the
// library could not start, and the answer may never come.
enum class Wake { Changed, Expired, Cancelled, Failed };

// One wait: its completion is taken once, by the library's answer, by a
// cancellation or by the library's failure, whichever comes first. It is
// listed as a wait on the library while the library holds it.
class StateWait final : public detail::LibraryWait {
 public:
  explicit StateWait(std::function<void(Wake)> complete) : complete_(std::move(complete)) {}
  void finish(Wake wake) {
    detail::unlist_wait(*this);
    complete(wake);
  }
  void library_failed(std::string_view) noexcept override {
    try {
      complete(Wake::Failed);
    } catch (...) {
      // No memory to post the end: the wait's deadline is the library's, as
      // it was before the failure.
    }
  }

 private:
  void complete(Wake wake) {
    std::function<void(Wake)> complete;
    {
      std::lock_guard lock(mu_);
      complete = std::move(complete_);
      complete_ = nullptr;
    }
    if (complete) complete(wake);
  }

  std::mutex mu_;
  std::function<void(Wake)> complete_;
};

// The library's state watches complete on one completion queue, drained by
// a thread of its own, so that an attempt waiting for a scheduler that is
// still starting holds no thread of its caller's executor. Draining the
// queue is also what drives a channel that carries no call (else only the
// library's backup poller does, every 5 s). Queue and thread last for the
// process: a watch of a cancelled attempt may still be pending at any time.
class StateWatches {
 public:
  // process life: the scheduler channels' state watches
  // Nothing at fork or exit but the start's lock, which a fork takes as it
  // takes every lock in the one order: a child has neither the thread nor
  // the channels' library state, and makes no call (the runtime refuses them
  // there, before a channel is prepared, so a child never takes that lock);
  // at exit the thread waits on the queue as the process ends.
  // Asked for before any watch, never inside one: a watch starts in an
  // awaiting coroutine's suspension, where a failure ends the process. The
  // queue starts the library, once its thread starts are watched, and it is
  // kept even when the thread cannot start: it holds the library
  // initialised, whose tear-down would wait for ever for a thread of its own
  // that never started. The thread is then tried again by the next call.
  static SchedulerResult<StateWatches*> instance() {
    try {
      if (auto missing = detail::start_library())
        return tl::unexpected(rpc::TransportError{rpc::TransportError::Kind::Transport, std::move(*missing), true});
      // process life: the scheduler channels' state watches
      // at first use: its queue needs the library started; a forked child prepares no channel
      static StateWatches* watches = new StateWatches();
      if (auto started = watches->start(); !started) return tl::unexpected(std::move(started.error()));
      if (detail::library_failure()) return tl::unexpected(library_failed_error());
      return watches;
    } catch (const std::bad_alloc&) {
      return tl::unexpected(transport(std::string(kNoThread) + "out of memory"));
    }
  }

  // The watch holds the channel until the library has answered it.
  void watch(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
             std::chrono::system_clock::time_point deadline, std::shared_ptr<StateWait> wait) {
    if (!detail::list_wait(*wait)) return wait->finish(Wake::Failed);
    grpc::Channel& c = *channel;
    c.NotifyOnStateChange(last, deadline, &queue_, new Tag{std::move(channel), std::move(wait)});
  }

 private:
  static constexpr const char* kNoThread = "cannot start the thread that watches scheduler connections: ";

  struct Tag {
    std::shared_ptr<grpc::Channel> channel;
    std::shared_ptr<StateWait> wait;
  };

  // process life: the scheduler channels' state watches
  StateWatches() { process_life::lock_across_fork(process_life::Row::scheduler_watches, start_mu_); }

  SchedulerResult<void> start() {
    std::lock_guard lock(start_mu_);
    if (started_) return {};
    // process life: the scheduler channels' state watches
    auto started = contract_utils::start_detached([this] {
      void* tag = nullptr;
      bool changed = false;
      while (queue_.Next(&tag, &changed)) {
        std::unique_ptr<Tag> t(static_cast<Tag*>(tag));
        t->wait->finish(changed ? Wake::Changed : Wake::Expired);
      }
    });
    if (!started) return tl::unexpected(transport(std::string(kNoThread) + started.error().text()));
    started_ = true;
    return {};
  }

  grpc::CompletionQueue queue_;
  // Held across the thread's start alone.
  process_life::Mutex start_mu_;
  bool started_ = false;
};

// Starts a wait: it completes on the awaiting coroutine's executor when the
// channel has left `last` (Changed), at `deadline` (Expired) or at once when
// the awaiting coroutine is cancelled (Cancelled).
struct StateChangeInitiation {
  StateWatches* watches;
  std::shared_ptr<grpc::Channel> channel;
  grpc_connectivity_state last;
  std::chrono::system_clock::time_point deadline;

  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Tracked: the executor's run() must not return while the library holds the wait.
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto h = std::make_shared<Handler>(std::move(handler));
    auto wait = std::make_shared<StateWait>([h, ex, slot](Wake wake) mutable {
      asio::post(ex, [h, slot, wake]() mutable {
        slot.clear();
        (*h)(wake);
      });
    });
    if (slot.is_connected()) {
      std::weak_ptr<StateWait> weak = wait;
      slot.assign([weak](asio::cancellation_type) {
        if (auto w = weak.lock()) w->finish(Wake::Cancelled);
      });
    }
    watches->watch(channel, last, deadline, std::move(wait));
  }
};

// A plain function, not a coroutine (see try.hpp: GCC 12 and co_await).
asio::awaitable<Wake> next_state(StateWatches& watches, std::shared_ptr<grpc::Channel> channel,
                                 grpc_connectivity_state last, std::chrono::system_clock::time_point deadline) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Wake)>(
      StateChangeInitiation{&watches, std::move(channel), last, deadline}, asio::use_awaitable);
}

}  // namespace

const std::string& SchedulerChannel::target() const { return prepared_->target; }

bool library_failed() { return detail::library_failure().has_value(); }

SchedulerResult<SchedulerChannel> prepare_scheduler_channel(const SchedulerChannelConfig& c) {
  // First, before anything of the library's that a failure here would let
  // go of; its own failure is no reason to retry a connection.
  if (auto watches = StateWatches::instance(); !watches) return tl::unexpected(std::move(watches.error()));
  auto p = std::make_shared<SchedulerChannel::Prepared>();
  const bool v6 = c.host.find(':') != std::string::npos;
  p->target = (v6 ? "[" + c.host + "]" : c.host) + ":" + std::to_string(c.port);

  if (auto why = rpc::invalid_metadata({{"user-agent", c.user_agent}}))
    return tl::unexpected(rpc::TransportError{rpc::TransportError::Kind::InvalidUserAgent, std::nullopt});
  std::optional<std::string> authority;
  if (c.domain_name) {
    authority = *c.domain_name + ":" + std::to_string(c.port);
    if (auto why = rpc::invalid_metadata({{"host", *authority}}))
      return tl::unexpected(transport("invalid domain name: " + *why));
  }

  std::shared_ptr<grpc::ChannelCredentials> tls;
  if (c.tls_options || c.scheme == "https") {
    if (c.insecure) {
      grpc::experimental::TlsChannelCredentialsOptions opts;
      opts.set_verify_server_certs(false);
      opts.set_check_call_host(false);
      opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
      tls = grpc::experimental::TlsCredentials(opts);
    } else {
      std::string roots;
      if (c.ca_cert) {
        if (auto n = count_pem_certificates(*c.ca_cert); !n)
          return tl::unexpected(transport("invalid CA certificate: " + n.error()));
        roots = *c.ca_cert;
        if (!roots.empty() && roots.back() != '\n') roots += '\n';
      }
      auto system = resolve_ca_roots();
      if (!system) return tl::unexpected(transport("cannot load the trusted roots: " + system.error()));
      roots += *system;
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = std::move(roots);
      tls = grpc::SslCredentials(ssl);
    }
    if (!tls) return tl::unexpected(transport("the TLS configuration was refused"));
  }
  p->creds = c.scheme == "https" ? tls : grpc::InsecureChannelCredentials();

  auto& a = p->args;
  a.SetUserAgentPrefix(c.user_agent);
  // The authority is also the name TLS presents and checks (a target-name
  // override would replace the authority, port and all).
  if (authority) a.SetString(GRPC_ARG_DEFAULT_AUTHORITY, *authority);
  a.SetMaxReceiveMessageSize(-1);
  a.SetMaxSendMessageSize(-1);
  a.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Pings only while calls are open: a long wait for a result finds a dead
  // connection instead of hanging.
  a.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(c.keepalive.count()));
  a.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  a.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  a.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Each attempt owns its connection: no sharing of subchannels between the
  // fresh channels of successive attempts.
  a.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return SchedulerChannel(std::move(p));
}

asio::awaitable<SchedulerResult<rpc::ServicePtr>> SchedulerChannel::connect() const {
  auto watches = StateWatches::instance();
  if (!watches) co_return tl::unexpected(std::move(watches.error()));
  if (detail::library_failure()) co_return tl::unexpected(library_failed_error());
  auto made = grpc::CreateCustomChannel(prepared_->target, prepared_->creds, prepared_->args);
  if (!made) co_return tl::unexpected(transport("cannot create a channel to " + prepared_->target));
  auto channel = detail::kept_on_failure(std::move(made));
  for (auto state = channel->GetState(true);; state = channel->GetState(true)) {
    if (state == GRPC_CHANNEL_READY) {
      auto executor = co_await asio::this_coro::executor;
      co_return detail::wrap_channel(std::move(channel), std::move(executor));
    }
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      co_return tl::unexpected(transport("failed to connect to " + prepared_->target));
    // A cancellation that came while the attempt was not waiting is only
    // recorded in the coroutine's state.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return tl::unexpected(transport("the connection attempt was cancelled"));
    const auto deadline = std::chrono::system_clock::now() + kConnectWatchSlice;
    const Wake wake = co_await next_state(**watches, channel, state, deadline);
    if (wake == Wake::Cancelled) co_return tl::unexpected(transport("the connection attempt was cancelled"));
    if (wake == Wake::Failed) co_return tl::unexpected(library_failed_error());
  }
}

}  // namespace grpc_transport
