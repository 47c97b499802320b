#pragma once
// The Flight client over an rpc service stack, and the answer of one DoGet
// decoded message by message (client.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "arrow_ipc/array.hpp"
#include "arrow_ipc/buffer.hpp"
#include "arrow_ipc/decoder.hpp"
#include "grpc_retry/retry.hpp"
#include "ostrel_zurud/flight/error.hpp"
#include "protos_common/flight.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::flight {

inline constexpr std::size_t kMaxReceivedMessage = 4 * 1024 * 1024;

// The answer of one DoGet, decoded message by message. Batches come out under
// the answer's own schema; the caller compares it with the result's. An
// answer that ends before any message with an IPC header (with app metadata
// alone, or nothing) ends with the protocol error "Server never sent a data
// message". While a message is decoded, the next one, when it has arrived
// already, is announced to the decoder, whose helpers then decompress it
// meanwhile.
class DoGetStream {
 public:
  DoGetStream(std::unique_ptr<rpc::Body> body, rpc::Frame first, rpc::Limits limits,
              arrow_ipc::DecodeOptions options);
  // A batch, none at the end, or the error that ends this answer.
  asio::awaitable<tl::expected<std::optional<arrow_ipc::RecordBatch>, FlightError>> next();

  // One received message, parsed, with its body as the decoder takes it.
  struct Message {
    pf::FlightData data;
    arrow_ipc::Buffer body;
  };

 private:
  void look_ahead();

  std::unique_ptr<rpc::Body> body_;
  // A frame read but not yet handled: the first one (read to tell a failed
  // call from an answer), or one taken ahead that failed to parse, whose
  // failure comes in its turn.
  std::optional<rpc::Frame> pending_;
  std::optional<Message> ahead_;  // taken ahead and announced to the decoder
  rpc::Limits limits_;
  arrow_ipc::StreamDecoder decoder_;
  bool data_seen_ = false;  // a message with an IPC header has come
  bool done_ = false;
};

// One FlightData as decoded from the wire, through the decoder: a batch for
// a RecordBatch message, none for the others and for app metadata alone (a
// second Schema is refused by the decoder, a body without a header here).
// Shared by the stream and the fuzz target.
tl::expected<std::optional<arrow_ipc::RecordBatch>, FlightError> decode_flight_data(arrow_ipc::StreamDecoder& decoder,
                                                                                 const pf::FlightData& data);

// Where data_body's bytes start in an encoded FlightData given in pieces
// (the last occurrence, as decoding keeps it); none without one or when the
// fields do not parse. The layout of a split DoGet answer.
std::optional<std::size_t> flight_data_body_offset(std::span<const std::span<const std::uint8_t>> pieces);

class FlightClient {
 public:
  // Calls go through RetryPolicyService, then the retry layer (with
  // `sleeper` for its pauses), then `service`.
  explicit FlightClient(rpc::ServicePtr service, grpc_retry::Sleeper sleeper = grpc_retry::timer_sleeper());

  asio::awaitable<tl::expected<pf::PollInfo, FlightError>> poll_flight_info(const pf::FlightDescriptor& descriptor);
  asio::awaitable<tl::expected<DoGetStream, FlightError>> do_get(const pf::Ticket& ticket);

 private:
  rpc::ServicePtr stack_;
  rpc::Limits limits_;
};

// The descriptor of a query's result: PATH with the id text.
pf::FlightDescriptor query_descriptor(const std::string& query_id_text);

}  // namespace ostrel_zurud::flight
