#include "grpc_transport/scheduler_channel.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "channel_internal.hpp"
#include "grpc_transport/channel.hpp"

namespace grpc_transport {

namespace rpc = protos_common::rpc;
using client_core::ClientError;
using client_core::error::GrpcTransportError;

struct SchedulerChannel::Prepared {
  std::string target;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
};

namespace {

ClientError transport(std::string cause) {
  return ClientError::grpc_transport({GrpcTransportError::Kind::Transport, std::move(cause)});
}

// Counts the PEM certificates of `pem`; anything unreadable is an error.
tl::expected<int, std::string> count_certificates(const std::string& pem) {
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

}  // namespace

const std::string& SchedulerChannel::target() const { return prepared_->target; }

client_core::Result<SchedulerChannel> prepare_scheduler_channel(const SchedulerChannelConfig& c) {
  auto p = std::make_shared<SchedulerChannel::Prepared>();
  const bool v6 = c.host.find(':') != std::string::npos;
  p->target = (v6 ? "[" + c.host + "]" : c.host) + ":" + std::to_string(c.port);

  if (auto why = rpc::invalid_metadata({{"user-agent", c.user_agent}}))
    return tl::unexpected(ClientError::grpc_transport({GrpcTransportError::Kind::InvalidUserAgent, std::nullopt}));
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
        if (auto n = count_certificates(*c.ca_cert); !n)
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

asio::awaitable<client_core::Result<rpc::ServicePtr>> SchedulerChannel::connect() const {
  auto channel = grpc::CreateCustomChannel(prepared_->target, prepared_->creds, prepared_->args);
  if (!channel) co_return tl::unexpected(transport("cannot create a channel to " + prepared_->target));
  auto state = channel->GetState(true);
  for (;;) {
    if (state == GRPC_CHANNEL_READY) co_return detail::wrap_channel(std::move(channel));
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      co_return tl::unexpected(transport("failed to connect to " + prepared_->target));
    // Nothing polls a channel that carries no call: waiting on its state is
    // what drives the connection (else only the library's backup poller
    // does, every 5 s). The slices are short so that a cancellation of the
    // attempt is seen at once.
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kConnectPollInterval);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return tl::unexpected(transport("the connection attempt was cancelled"));
    state = channel->GetState(true);
  }
}

}  // namespace grpc_transport
