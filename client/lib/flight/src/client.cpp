#include <algorithm>
#include <chrono>

#include "contract_utils/try.hpp"
#include "ostrel_zurud/flight/allocator.hpp"
#include "ostrel_zurud/flight/client.hpp"
#include "ostrel_zurud/flight/error.hpp"
#include "ostrel_zurud/flight/retry.hpp"

namespace ostrel_zurud::flight {

using protos_common::Bytes;

// ---- errors ----

std::string status_display(const rpc::Status& s) {
  return std::string(protos_common::rpc::code_description(s.code)) + ", " + s.message;
}

std::string FlightError::text() const {
  switch (kind) {
    case Kind::Status: return status_display(status);
    case Kind::Arrow: return "Arrow error: " + arrow->text();
    case Kind::Protocol: return "Protocol error: " + message;
    case Kind::External: return "External error: " + message;
  }
  return message;
}

arrow_ipc::Error FlightError::to_arrow() const {
  switch (kind) {
    case Kind::Status: return arrow_ipc::Error::io(status_display(status));
    case Kind::Arrow: return *arrow;
    case Kind::Protocol: return arrow_ipc::Error::ipc(message);
    case Kind::External: return arrow_ipc::Error::external(message);
  }
  return arrow_ipc::Error::ipc(message);
}

client_core::ClientError to_client_error(const FlightError& e) {
  if (e.kind == FlightError::Kind::Status) return client_core::to_client_error(e.status);
  return client_core::ClientError::other(e.text());
}

// ---- the retry policy ----

namespace {

grpc_retry::RetryUnavailable flight_retry() {
  grpc_retry::Backoff b;
  b.min = std::chrono::seconds(1);
  b.max = std::chrono::seconds(60);
  b.jitter = 0.05;
  b.rng = grpc_retry::Rng::from_entropy();
  grpc_retry::RetryUnavailable r;
  r.params.max_retries = 5;
  r.params.max_request_bytes = 4 * 1024 * 1024;
  r.params.backoff = std::move(b);
  return r;
}

}  // namespace

FlightRetryPolicy::FlightRetryPolicy(bool do_get)
    : excluded_message_(do_get ? std::optional<std::string>(kMigratingPartition) : std::nullopt),
      inner_(flight_retry()) {}

std::string FlightRetryPolicy::debug() const {
  std::string ex = excluded_message_ ? "Some(\"" + *excluded_message_ + "\")" : "None";
  return "FlightRetryPolicy { excluded_message: " + ex + ", inner: " + inner_.debug() + " }";
}

asio::awaitable<rpc::CallResult> RetryPolicyService::call(rpc::Request request) {
  const bool do_get = request.method == "DoGet";
  request.extensions.take<grpc_retry::PolicyPtr>();
  request.extensions.insert<grpc_retry::PolicyPtr>(std::make_shared<const FlightRetryPolicy>(do_get));
  co_return co_await inner_->call(std::move(request));
}

// ---- the client ----

FlightClient::FlightClient(rpc::ServicePtr service, grpc_retry::Sleeper sleeper)
    : stack_(std::make_shared<RetryPolicyService>(
          std::make_shared<grpc_retry::RetryService>(std::move(service), std::move(sleeper)))) {
  limits_.max_decoding = kMaxReceivedMessage;
}

asio::awaitable<tl::expected<pf::PollInfo, FlightError>> FlightClient::poll_flight_info(
    const pf::FlightDescriptor& descriptor) {
  rpc::CallOptions options;
  OZ_CO_TRY_MAP(r, co_await rpc::unary<pf::PollInfo>(*stack_, pf::kServiceName, "PollFlightInfo", descriptor,
                                                     std::move(options), limits_),
                FlightError::of_status);
  co_return std::move(r->message);
}

namespace {

// A joined answer's storage comes from the decoder's pool: its pages stay
// mapped from one answer to the next, where fresh ones would cost a page
// fault each as the join writes them.
Bytes::Storage received_storage(std::size_t size) {
  std::uint8_t* out = nullptr;
  auto block = arrow_ipc::Buffer::allocate_for_overwrite(static_cast<int64_t>(size), &out);
  if (!block) return {};
  return Bytes::Storage{block->owner(), out};
}

}  // namespace

asio::awaitable<tl::expected<DoGetStream, FlightError>> FlightClient::do_get(const pf::Ticket& ticket) {
  keep_receive_memory();
  Bytes body = Bytes::from_string(ticket.encode_to_string());
  rpc::Request req = rpc::make_request(pf::kServiceName, "DoGet", std::move(body), {}, true);
  // A split answer is joined so that its body lands aligned: the decoder then
  // shares it instead of copying it again.
  req.extensions.insert(rpc::ReceiveLayout{&flight_data_body_offset, &received_storage});
  req.extensions.insert(rpc::ReadAhead{});
  OZ_CO_TRY_MAP(r, co_await rpc::start_stream(*stack_, std::move(req), ticket.encoded_len(), limits_),
                FlightError::of_status);
  // A status before any message is the call's own failure (the library does
  // not say whether it came as headers only), which the fetch task judges.
  rpc::Frame first = co_await r->body->next();
  if (first.is_end() && !first.status.ok()) co_return tl::unexpected(FlightError::of_status(std::move(first.status)));
  co_return DoGetStream(std::move(r->body), std::move(first), limits_, arrow_ipc::DecodeOptions{});
}

// ---- one DoGet answer ----

namespace {

// Reads protobuf fields across the pieces of a message.
class PieceCursor {
 public:
  explicit PieceCursor(std::span<const std::span<const std::uint8_t>> pieces) : pieces_(pieces) {}

  std::size_t offset() const { return offset_; }
  bool at_end() {
    settle();
    return piece_ == pieces_.size();
  }
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      settle();
      if (piece_ == pieces_.size()) return false;
      const std::uint8_t b = pieces_[piece_][pos_++];
      ++offset_;
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(std::uint64_t n) {
    while (n > 0) {
      settle();
      if (piece_ == pieces_.size()) return false;
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, pieces_[piece_].size() - pos_));
      pos_ += step;
      offset_ += step;
      n -= step;
    }
    return true;
  }

 private:
  void settle() {
    while (piece_ < pieces_.size() && pos_ == pieces_[piece_].size()) {
      ++piece_;
      pos_ = 0;
    }
  }
  std::span<const std::span<const std::uint8_t>> pieces_;
  std::size_t piece_ = 0, pos_ = 0, offset_ = 0;
};

// The body as an IPC buffer sharing the received storage: a split answer was
// joined with its body aligned (do_get's layout). A body that is not 8-byte
// aligned (one slice as the library received it) would be copied buffer by
// buffer by the decoder; one aligned copy of the whole body instead keeps it
// to a single copy per byte.
arrow_ipc::Result<arrow_ipc::Buffer> body_buffer(const protos_common::Bytes& body) {
  if (body.empty()) return arrow_ipc::Buffer();
  if (reinterpret_cast<std::uintptr_t>(body.data()) % 8 != 0)
    return arrow_ipc::Buffer::copy_of(std::span<const std::uint8_t>(body.data(), body.size()));
  auto keep = std::make_shared<protos_common::Bytes>(body);
  return arrow_ipc::Buffer(keep, keep->data(), static_cast<int64_t>(keep->size()));
}

}  // namespace

std::optional<std::size_t> flight_data_body_offset(std::span<const std::span<const std::uint8_t>> pieces) {
  constexpr std::uint64_t kDataBody = 1000;
  PieceCursor in(pieces);
  std::optional<std::size_t> body;
  while (!in.at_end()) {
    std::uint64_t tag = 0, len = 0;
    if (!in.varint(tag) || (tag >> 3) == 0) return std::nullopt;
    switch (tag & 7) {
      case 0:
        if (!in.varint(len)) return std::nullopt;
        break;
      case 1:
        if (!in.skip(8)) return std::nullopt;
        break;
      case 2:
        if (!in.varint(len)) return std::nullopt;
        // The last occurrence is the one decoding keeps.
        if ((tag >> 3) == kDataBody) body = in.offset();
        if (!in.skip(len)) return std::nullopt;
        break;
      case 5:
        if (!in.skip(4)) return std::nullopt;
        break;
      default: return std::nullopt;
    }
  }
  return body;
}

namespace {

std::span<const std::uint8_t> header_of(const pf::FlightData& data) {
  return {data.data_header.data(), data.data_header.size()};
}

// A message without a header carries app metadata alone and is passed over;
// a body without one is data whose header was lost, and passing it over would
// make the result silently short.
tl::expected<std::optional<arrow_ipc::RecordBatch>, FlightError> decode_message(arrow_ipc::StreamDecoder& decoder,
                                                                             const DoGetStream::Message& m) {
  if (m.data.data_header.empty()) {
    if (m.data.data_body.empty()) return std::nullopt;
    return tl::unexpected(FlightError::of_arrow(arrow_ipc::Error::ipc(
        "a message body of " + std::to_string(m.data.data_body.size()) + " bytes came without its header")));
  }
  return OZ_TRY_MAP(decoder.decode(header_of(m.data), m.body), FlightError::of_arrow);
}

// A received message frame parsed, or the failure that ends the answer there.
tl::expected<DoGetStream::Message, FlightError> parse_message(const rpc::Frame& f, const rpc::Limits& limits) {
  if (auto s = rpc::check_decoding_limit(f.message, limits))
    return tl::unexpected(FlightError::of_status(std::move(*s)));
  auto data = OZ_TRY_MAP(pf::FlightData::decode(f.message),
                         [](const auto& e) { return FlightError::of_status(rpc::decode_failure(e)); });
  arrow_ipc::Buffer body;
  if (!data.data_header.empty()) {
    body = OZ_TRY_MAP(body_buffer(data.data_body), FlightError::of_arrow);
  }
  return DoGetStream::Message{std::move(data), std::move(body)};
}

}  // namespace

tl::expected<std::optional<arrow_ipc::RecordBatch>, FlightError> decode_flight_data(arrow_ipc::StreamDecoder& decoder,
                                                                                 const pf::FlightData& data) {
  if (data.data_header.empty()) return decode_message(decoder, DoGetStream::Message{data, {}});
  auto body = OZ_TRY_MAP(body_buffer(data.data_body), FlightError::of_arrow);
  return decode_message(decoder, DoGetStream::Message{data, std::move(body)});
}

DoGetStream::DoGetStream(std::unique_ptr<rpc::Body> body, rpc::Frame first, rpc::Limits limits,
                         arrow_ipc::DecodeOptions options)
    : body_(std::move(body)), pending_(std::move(first)), limits_(limits), decoder_(options) {}

void DoGetStream::look_ahead() {
  if (ahead_ || pending_) return;
  auto f = body_->next_received();
  if (!f) return;
  auto parsed = parse_message(*f, limits_);
  if (!parsed) {
    pending_ = std::move(*f);
    return;
  }
  if (!parsed->data.data_header.empty()) decoder_.prepare(header_of(parsed->data), parsed->body);
  ahead_ = std::move(*parsed);
}

asio::awaitable<tl::expected<std::optional<arrow_ipc::RecordBatch>, FlightError>> DoGetStream::next() {
  while (!done_) {
    std::optional<Message> current = std::move(ahead_);
    ahead_.reset();
    if (!current) {
      // Not a conditional expression (see try.hpp: GCC 12 and co_await).
      rpc::Frame f;
      if (pending_) {
        f = std::move(*pending_);
        pending_.reset();
      } else {
        f = co_await body_->next();
      }
      if (f.is_end()) {
        done_ = true;
        if (!f.status.ok()) co_return tl::unexpected(FlightError::of_status(std::move(f.status)));
        // Without a data message there is no schema to read rows by: an
        // answer that ends there is broken, never an endpoint without rows.
        if (!data_seen_) co_return tl::unexpected(FlightError::protocol("Server never sent a data message"));
        break;
      }
      auto parsed = parse_message(f, limits_);
      if (!parsed) {
        done_ = true;
        co_return tl::unexpected(std::move(parsed.error()));
      }
      current = std::move(*parsed);
    }
    look_ahead();
    if (!current->data.data_header.empty()) data_seen_ = true;
    auto r = decode_message(decoder_, *current);
    if (!r) {
      done_ = true;
      co_return tl::unexpected(std::move(r.error()));
    }
    if (*r) co_return std::move(*r);
  }
  co_return std::optional<arrow_ipc::RecordBatch>{};
}

pf::FlightDescriptor query_descriptor(const std::string& query_id_text) {
  pf::FlightDescriptor d;
  d.type = pf::FlightDescriptor::kPath;
  d.path.push_back(query_id_text);
  return d;
}

}  // namespace ostrel_zurud::flight
