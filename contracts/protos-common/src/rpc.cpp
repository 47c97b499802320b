/*
 * Carries a gRPC call from request to outcome. A request is built by make_request, refused locally
 * by start_stream if the service is not ready or the message is too large, and otherwise handed to
 * the service. The answer's body is then pulled frame by frame; its end frame holds the final
 * status and trailer metadata, so a unary call is known to have succeeded only once that frame is
 * read. The remaining helpers check or escape header text, join received pieces and put codes and
 * transport errors into words.
 */
#include "protos_common/rpc.hpp"

#include "contract_utils/text.hpp"
#include "contract_utils/try.hpp"

namespace protos_common::rpc {

// Compares keys exactly, case included, and returns the first match. The pointer refers into md,
// so changing md may invalidate it.
const std::string* find(const Metadata& md, std::string_view key) {
  for (const auto& [k, v] : md)
    if (k == key) return &v;
  return nullptr;
}

// Removes every entry with this key before appending, so exactly one remains and it sits last. The
// erase must come first because the append moves the key away.
void set(Metadata& md, std::string key, std::string value) {
  std::erase_if(md, [&](const auto& kv) { return kv.first == key; });
  md.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string> invalid_metadata(const Metadata& md) {
  for (const auto& [k, v] : md) {
    if (k.empty()) return std::string("a gRPC metadata key is empty");
    for (char c : k) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
      // The substr drops the first and last character of the quoted form, since the message puts
      // its own backticks around the key.
      if (!ok) return "gRPC metadata key `" + contract_utils::quote_debug(k).substr(1, contract_utils::quote_debug(k).size() - 2) + "` is not a valid header name";
    }
    // Values under a "-bin" key are binary and may hold any byte. The key needs at least one
    // character before the suffix: "x-bin" is exempt, while "-bin" alone is checked like a text
    // key.
    if (k.size() > 4 && k.compare(k.size() - 4, 4, "-bin") == 0) continue;
    for (unsigned char c : v) {
      // The value itself is never shown: it may be a bearer token.
      if (!is_visible_ascii(c))
        return "gRPC metadata `" + k + "` holds a character that is not visible ASCII (found byte " +
               std::to_string(c) + ")";
    }
  }
  return std::nullopt;
}

std::string grpc_message_header_form(std::string_view message) {
  static constexpr const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    // The percent sign is escaped too, so a literal one cannot be mistaken for the start of an
    // escape. A line feed (0x0A) becomes "%0A": the high four bits pick the first digit, the low
    // four the second.
    if (!is_visible_ascii(c) || c == '%') {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!is_visible_ascii(c)) return false;
  return true;
}

bool is_visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && !is_visible_ascii(c)) return false;
  return true;
}

// Without a layout the pieces are joined plainly. With one, its allocator is used even when it has
// no aligned_offset callback; the offset is then left unset.
Bytes join_received(std::span<const std::span<const std::uint8_t>> pieces, const ReceiveLayout* layout) {
  if (!layout) return Bytes::join(pieces);
  std::optional<std::size_t> aligned;
  if (layout->aligned_offset) aligned = layout->aligned_offset(pieces);
  return Bytes::join(pieces, aligned, ReceiveLayout::kAlignment, layout->allocate);
}

std::string_view code_description(int code) {
  static constexpr std::string_view kTexts[] = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  // The table is indexed by the code itself and has 17 entries, 0 to 16, so anything outside that
  // range must be turned away before the lookup.
  if (code < 0 || code > 16) return "Unknown error";
  return kTexts[code];
}

std::string_view kind_text(TransportError::Kind kind) {
  switch (kind) {
    case TransportError::Kind::Transport: return "transport error";
    case TransportError::Kind::InvalidUri: return "invalid URI";
    case TransportError::Kind::InvalidUserAgent: return "user agent is not a valid header value";
    case TransportError::Kind::UnixSocketTls: return "cannot apply TLS config for unix domain socket";
  }
  return "transport error";
}

std::string TransportError::text() const {
  std::string out(kind_text(kind));
  if (cause) out += ": " + *cause;
  return out;
}

// Completes without suspending, because the frames are already in memory.
asio::awaitable<Frame> FixedBody::next() { co_return pop(); }

// Stops in front of an end frame instead of consuming it, so the status is still there for a later
// next().
std::optional<Frame> FixedBody::next_received() {
  if (pos_ < frames_.size() && !frames_[pos_].is_end()) return frames_[pos_++];
  return std::nullopt;
}

// An end frame is returned without stepping past it, so further reads keep giving the same status.
// If the list runs out with no end frame, the body ends with a default Status.
Frame FixedBody::pop() {
  if (pos_ < frames_.size()) {
    Frame f = frames_[pos_];
    if (!f.is_end()) ++pos_;
    return f;
  }
  return Frame::end(Status{});
}

namespace {

// Readiness is asked first, so a service that is not ready hides a size error. A message of
// exactly the limit passes, and an unset limit allows any size.
std::optional<Status> precheck(Service& svc, std::size_t encoded_len, const Limits& limits) {
  if (auto why = svc.poll_ready()) return Status::error(code::kUnknown, "Service was not ready: " + *why);
  if (limits.max_encoding && encoded_len > *limits.max_encoding)
    return Status::error(code::kOutOfRange, "Error, encoded message length too large: found " +
                                                std::to_string(encoded_len) + " bytes, the limit is: " +
                                                std::to_string(*limits.max_encoding) + " bytes");
  return std::nullopt;
}

}  // namespace

std::optional<Status> check_decoding_limit(const Bytes& b, const Limits& limits) {
  if (limits.max_decoding && b.size() > *limits.max_decoding)
    return Status::error(code::kOutOfRange, "Error, decoded message length too large: found " +
                                                std::to_string(b.size()) + " bytes, the limit is: " +
                                                std::to_string(*limits.max_decoding) + " bytes");
  return std::nullopt;
}

Status decode_failure(const DecodeError& e) { return Status::error(code::kInternal, e.text()); }

Request make_request(std::string_view service, std::string_view method, Bytes message, CallOptions opts,
                     bool server_streaming) {
  Request r;
  r.service = std::string(service);
  r.method = std::string(method);
  r.metadata = std::move(opts.metadata);
  r.message = std::move(message);
  r.server_streaming = server_streaming;
  r.authority = std::move(opts.authority);
  r.timeout = opts.timeout;
  r.extensions = std::move(opts.extensions);
  r.parent_span = opts.parent_span;
  return r;
}

// The size is the caller's figure; the message is not measured here. The check must come before
// svc.call, so that a refused request never reaches the service.
asio::awaitable<CallOutcome<Response>> start_stream(Service& svc, Request req, std::size_t encoded_len,
                                                    const Limits& limits) {
  if (auto s = precheck(svc, encoded_len, limits)) co_return tl::unexpected(std::move(*s));
  OZ_CO_TRY(r, co_await svc.call(std::move(req)));
  co_return std::move(*r);
}

namespace detail {

// Succeeds only for a message within the limit followed by an end frame with an OK status. The
// headers come from the start of the call, the trailers from that last frame.
asio::awaitable<CallOutcome<RawUnary>> unary(Service& svc, Request req, std::size_t encoded_len,
                                             const Limits& limits) {
  OZ_CO_TRY(r, co_await start_stream(svc, std::move(req), encoded_len, limits));
  Frame first = co_await r->body->next();
  // A body that ends before any message is a failure even when its status is OK, as there is
  // nothing to return; a failing status is passed on as it came.
  if (first.is_end()) {
    if (!first.status.ok()) co_return tl::unexpected(std::move(first.status));
    co_return tl::unexpected(Status::error(code::kInternal, "Missing response message."));
  }
  // Checked before the rest of the body is read, so an oversized answer is refused without waiting
  // for its trailers, and the size error wins over any later status.
  if (auto s = check_decoding_limit(first.message, limits)) co_return tl::unexpected(std::move(*s));
  // Further messages of a unary answer are read and dropped; its status
  // comes in the trailers after them.
  Frame f = co_await r->body->next();
  while (!f.is_end()) f = co_await r->body->next();
  // A failing status discards the message already received.
  if (!f.status.ok()) co_return tl::unexpected(std::move(f.status));
  co_return RawUnary{std::move(r->headers), std::move(first.message), std::move(f.status.metadata)};
}

}  // namespace detail
}  // namespace protos_common::rpc
