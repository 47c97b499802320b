#pragma once
// The one call interface that every gRPC layer implements (version headers,
// telemetry, retry, the channel itself): a request of one encoded message
// goes in; a response with its headers and a body of message frames ending
// in the call's status comes out. Unary calls run as a stream of one request,
// so zero answers and oversized answers are seen and judged here, not by the
// gRPC library. No gRPC header is needed to use it.

#include <any>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "contract_utils/try.hpp"
#include "protos_common/bytes.hpp"
#include "protos_common/message.hpp"

namespace protos_common::rpc {

namespace code {
inline constexpr int kOk = 0, kCancelled = 1, kUnknown = 2, kInvalidArgument = 3, kDeadlineExceeded = 4,
                     kNotFound = 5, kAlreadyExists = 6, kPermissionDenied = 7, kResourceExhausted = 8,
                     kFailedPrecondition = 9, kAborted = 10, kOutOfRange = 11, kUnimplemented = 12, kInternal = 13,
                     kUnavailable = 14, kDataLoss = 15, kUnauthenticated = 16;
}

// Ordered (key, value) pairs; keys lower-case. Values of keys ending in
// "-bin" are raw bytes; all others must be visible ASCII to be sent.
using Metadata = std::vector<std::pair<std::string, std::string>>;
const std::string* find(const Metadata& md, std::string_view key);
// Replaces every earlier entry of the key.
void set(Metadata& md, std::string key, std::string value);

// The bytes of a text value that gRPC can send: visible ASCII (0x20..0x7E).
// The gRPC library aborts the process on anything else, tabs included.
constexpr bool is_visible_ascii(unsigned char c) noexcept { return c >= 0x20 && c <= 0x7E; }
bool is_visible_ascii(std::string_view s);

// Why a header value cannot be sent, or none. Text values must be visible
// ASCII; keys must be non-empty lower-case [0-9a-z_.-].
std::optional<std::string> invalid_metadata(const Metadata& md);

struct Status {
  int code = code::kOk;
  std::string message;
  std::string details;  // raw bytes of grpc-status-details-bin
  Metadata metadata;    // the trailers (or headers) that came with it
  // Set by a layer of this process that answers for the peer when a step of
  // its own failed before anything was sent: the message then says all that
  // happened, and is the error's whole text, without the code's description.
  bool own_text = false;
  bool ok() const { return code == code::kOk; }
  static Status error(int c, std::string message) { return Status{c, std::move(message), {}, {}}; }
};

// The header form of a status message: gRPC percent-encodes '%' and every
// byte outside 0x20..0x7E. The library hands back the decoded text; layers
// that compare what travelled on the wire re-encode it with this.
std::string grpc_message_header_form(std::string_view message);
// Visible ASCII and tabs only.
bool is_visible_ascii_or_tab(std::string_view s);

// The description of a status code (0..16); "Unknown error" for any other.
std::string_view code_description(int code);

// A channel that could not be set up, or a connection that failed under a call.
struct TransportError {
  enum class Kind { Transport, InvalidUri, InvalidUserAgent, UnixSocketTls };
  Kind kind = Kind::Transport;
  std::optional<std::string> cause;
  // The cause says what helps, and a new query would not: only a new
  // process (the gRPC library itself failed), or fewer open descriptors (its
  // start found too few). No hint to restart the query follows it.
  bool own_hint = false;

  // The kind's text (kind_text: "transport error", "invalid URI", ...), then
  // ": <cause>" when there is one.
  std::string text() const;
};
std::string_view kind_text(TransportError::Kind kind);

// A typed side-map that travels with a request through the layers.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    map_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  const T* get() const {
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  std::optional<T> take() {
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return std::nullopt;
    std::optional<T> v(std::any_cast<T>(std::move(it->second)));
    map_.erase(it);
    return v;
  }

 private:
  std::map<std::type_index, std::any> map_;
};

// Where a transport puts a received message that reached it in several
// pieces, which it joins with one copy: `aligned_offset` names the byte
// offset of the message that is to start on a 64-byte boundary (a body the
// caller hands on in place), or none. It sees the pieces only; a malformed
// message gets none and fails in its decoding as usual. Travels in a
// request's extensions; without it, pieces are joined anywhere. `allocate`,
// when set, gives the storage of the joined message (a pool whose pages stay
// mapped between messages, say); where it gives none, the join allocates.
struct ReceiveLayout {
  static constexpr std::size_t kAlignment = 64;
  std::function<std::optional<std::size_t>(std::span<const std::span<const std::uint8_t>>)> aligned_offset;
  Bytes::Allocator allocate;
};
// Asks the transport to receive the next message while the consumer works on
// the last one (one message ahead at most), so that the network does not wait
// for the consumer. For long streams of large messages. In a request's
// extensions.
struct ReadAhead {};

// The one copy of a message received in pieces, laid out as `layout` (may be
// null) asks.
Bytes join_received(std::span<const std::span<const std::uint8_t>> pieces, const ReceiveLayout* layout);

struct Request {
  std::string service;  // "ostrel_zurud.compute_plane.client.v1.ClientService"
  std::string method;   // "SubmitQuery"
  Metadata metadata;
  Bytes message;  // the one encoded request message
  bool server_streaming = false;
  // host[:port] of the request URI when the caller gives one; the channel
  // always talks to its own target.
  std::optional<std::string> authority;
  std::optional<std::chrono::milliseconds> timeout;
  Extensions extensions;
  // The span the call belongs to (0: none). Passed explicitly because a
  // thread-local current span does not follow coroutines across threads.
  std::uint64_t parent_span = 0;

  std::string path() const { return "/" + service + "/" + method; }
};

// One item of a response body: a message, or the end with the call's status
// (code 0 on success) and the trailers in status.metadata.
struct Frame {
  enum class Kind { Message, End };
  Kind kind = Kind::End;
  Bytes message;
  Status status;

  static Frame of_message(Bytes b) { return Frame{Kind::Message, std::move(b), {}}; }
  static Frame end(Status s) { return Frame{Kind::End, {}, std::move(s)}; }
  bool is_end() const { return kind == Kind::End; }
};

class Body {
 public:
  virtual ~Body() = default;
  // The next frame; after the end, the end again. Dropping the body before
  // the end cancels the call.
  virtual asio::awaitable<Frame> next() = 0;
  // A frame already at hand, without waiting; none when it would wait.
  virtual std::optional<Frame> try_next() { return std::nullopt; }
  // A message already received, without waiting: for a consumer that works
  // one message ahead of the one it hands on (a call with ReadAhead). Never
  // the end, which next() gives in its turn; none when the next frame is not
  // a message at hand. Kept apart from try_next, which the retry layer's
  // trailer peek uses: what the transport receives ahead must not change
  // what the peek sees, and so the retry decision.
  virtual std::optional<Frame> next_received() { return std::nullopt; }
};

struct Response {
  Metadata headers;
  std::unique_ptr<Body> body;
};

// The error side: a failure of the transport before any answer.
using CallResult = tl::expected<Response, Status>;

class Service {
 public:
  virtual ~Service() = default;
  virtual asio::awaitable<CallResult> call(Request request) = 0;
  // Readiness without waiting: none when calls can be taken, else why not.
  virtual std::optional<std::string> poll_ready() { return std::nullopt; }
};
using ServicePtr = std::shared_ptr<Service>;

// A body of frames known up front (for layers and tests).
class FixedBody : public Body {
 public:
  explicit FixedBody(std::vector<Frame> frames) : frames_(std::move(frames)) {}
  asio::awaitable<Frame> next() override;
  std::optional<Frame> try_next() override { return pop(); }
  std::optional<Frame> next_received() override;

 private:
  Frame pop();
  std::vector<Frame> frames_;
  std::size_t pos_ = 0;
};

// ---- typed calls over a Service ----

// Message-size limits of one client object; none means no limit.
struct Limits {
  std::optional<std::size_t> max_decoding;
  std::optional<std::size_t> max_encoding;
};

struct CallOptions {
  Metadata metadata;
  Extensions extensions;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> authority;
  std::uint64_t parent_span = 0;
};

template <class T>
struct UnaryResponse {
  Metadata headers;
  T message;
  Metadata trailers;
};

template <class T>
using CallOutcome = tl::expected<T, Status>;

// ---- the untyped steps of a call ----
// What the typed calls below are made of, for a caller that reads the frames
// of an answer and decodes its messages itself.

Request make_request(std::string_view service, std::string_view method, Bytes message, CallOptions opts,
                     bool server_streaming);
// Readiness, the encode limit, the call: the response, whose body the caller reads.
asio::awaitable<CallOutcome<Response>> start_stream(Service& svc, Request req, std::size_t encoded_len,
                                                    const Limits& limits);
// The decode limit of one received frame, as a status.
std::optional<Status> check_decoding_limit(const Bytes& b, const Limits& limits);
// A message that did not decode, as the call's status.
Status decode_failure(const DecodeError& e);

namespace detail {
struct RawUnary {
  Metadata headers;
  Bytes message;
  Metadata trailers;
};
// Readiness, the encode limit, the call, exactly one answer, the trailers.
asio::awaitable<CallOutcome<RawUnary>> unary(Service& svc, Request req, std::size_t encoded_len,
                                             const Limits& limits);
}  // namespace detail

template <class Resp, class Req>
asio::awaitable<CallOutcome<UnaryResponse<Resp>>> unary(Service& svc, std::string_view service,
                                                        std::string_view method, const Req& msg,
                                                        CallOptions opts, const Limits& limits) {
  const std::size_t len = msg.encoded_len();
  Bytes body;
  if (!limits.max_encoding || len <= *limits.max_encoding) body = Bytes::from_string(msg.encode_to_string());
  // Named, not a temporary (see try.hpp: GCC 12 and co_await).
  Request req = make_request(service, method, std::move(body), std::move(opts), false);
  OZ_CO_TRY(raw, co_await detail::unary(svc, std::move(req), len, limits));
  OZ_CO_TRY_MAP(decoded, Resp::decode(raw->message), decode_failure);
  co_return UnaryResponse<Resp>{std::move(raw->headers), std::move(*decoded), std::move(raw->trailers)};
}

// A server stream of messages of type T.
template <class T>
class Streaming {
 public:
  Streaming(Metadata headers, std::unique_ptr<Body> body, Limits limits)
      : headers_(std::move(headers)), body_(std::move(body)), limits_(limits) {}
  const Metadata& headers() const { return headers_; }
  // The next message, none at the end, or the status that ended the stream.
  asio::awaitable<CallOutcome<std::optional<T>>> message() {
    if (done_) co_return std::optional<T>{};
    Frame f = co_await body_->next();
    if (f.is_end()) {
      done_ = true;
      trailers_ = f.status.metadata;
      if (!f.status.ok()) co_return tl::unexpected(std::move(f.status));
      co_return std::optional<T>{};
    }
    if (auto s = check_decoding_limit(f.message, limits_)) {
      done_ = true;
      co_return tl::unexpected(std::move(*s));
    }
    auto decoded = T::decode(f.message);
    if (!decoded) {
      done_ = true;
      co_return tl::unexpected(decode_failure(decoded.error()));
    }
    co_return std::optional<T>(std::move(*decoded));
  }
  const Metadata& trailers() const { return trailers_; }

 private:
  Metadata headers_;
  std::unique_ptr<Body> body_;
  Limits limits_;
  Metadata trailers_;
  bool done_ = false;
};

template <class Resp, class Req>
asio::awaitable<CallOutcome<Streaming<Resp>>> server_streaming(Service& svc, std::string_view service,
                                                               std::string_view method, const Req& msg,
                                                               CallOptions opts, const Limits& limits) {
  const std::size_t len = msg.encoded_len();
  Bytes body;
  if (!limits.max_encoding || len <= *limits.max_encoding) body = Bytes::from_string(msg.encode_to_string());
  Request req = make_request(service, method, std::move(body), std::move(opts), true);
  OZ_CO_TRY(r, co_await start_stream(svc, std::move(req), len, limits));
  co_return Streaming<Resp>(std::move(r->headers), std::move(r->body), limits);
}

}  // namespace protos_common::rpc
