#pragma once
// gRPC channels over TLS as call services (protos_common::rpc::Service).
// Calls go through the library's generic stub with raw byte buffers and the
// callback API; every completion is posted to the awaiting coroutine's
// executor. The library's own message-size limits and retries are off: the
// client objects judge sizes, and the retry layer decides on re-sends.
// No gRPC header leaks out of here.

#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "protos_common/rpc.hpp"

namespace grpc_transport {

namespace rpc = protos_common::rpc;

struct ChannelConfig {
  // "https://host[:port]"; the port defaults to 443.
  std::string address;
  // The name the server certificate must carry, when not the address's host.
  std::optional<std::string> tls_server_name;
  // PEM roots; none means the process resolution (resolve_ca_roots).
  std::optional<std::string> root_certificates;
  // The user agent; the library appends its own product token after a blank.
  std::optional<std::string> user_agent;
};

// Why a channel could not be built: a transport error, or a set-up that
// failed before one ("could not configure TLS for ...").
struct ChannelError {
  enum class Kind { Transport, Setup };
  Kind kind = Kind::Transport;
  rpc::TransportError transport;  // Kind::Transport
  std::string message;            // Kind::Setup

  static ChannelError of_transport(rpc::TransportError e) { return {Kind::Transport, std::move(e), {}}; }
  static ChannelError setup(std::string message) { return {Kind::Setup, {}, std::move(message)}; }
  std::string text() const { return kind == Kind::Transport ? transport.text() : message; }
};

template <class T>
using ChannelResult = tl::expected<T, ChannelError>;

// Builds the channel without connecting, and without starting the library:
// the first call makes the library's channel, resolves, connects and
// negotiates. Fails for an address that is not an https URI with a host, and
// when the TLS roots cannot be read. Completions of calls that name no
// executor of their own, and the release of finished calls, run on `executor`.
// Once a thread of the library could not start, every call fails at once
// with RESOURCE_EXHAUSTED and a text that says so, and a call in progress
// ends so.
ChannelResult<rpc::ServicePtr> make_channel(const ChannelConfig& config, asio::any_io_executor executor);

// Trusted roots as PEM: the file SSL_CERT_FILE names, else the certificates
// of the directory SSL_CERT_DIR names, else the system bundle. The error says
// which source failed.
tl::expected<std::string, std::string> resolve_ca_roots();

// The number of PEM certificates in `pem`: none, or anything unreadable, is
// an error that says so.
tl::expected<int, std::string> count_pem_certificates(const std::string& pem);

struct Endpoint {
  std::string host;  // without brackets
  std::string port;
  std::string target;  // "host:port" or "[v6]:port"
};
// Parses "https://host[:port][/]"; the error describes what is wrong.
tl::expected<Endpoint, std::string> parse_endpoint(std::string_view address);

}  // namespace grpc_transport
