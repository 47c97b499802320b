#pragma once
// Reading a query's result over Arrow Flight: the retry policy of every Flight
// call, the Flight client over an rpc service stack, the two background tasks
// (flight-info polling and endpoint fetching) and the record batch reader
// through which the consumer pulls the batches.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "arrow_ipc/array.hpp"
#include "arrow_ipc/c_export.hpp"
#include "arrow_ipc/decoder.hpp"
#include "arrow_ipc/error.hpp"
#include "arrow_ipc/types.hpp"
#include "client_core/channel.hpp"
#include "client_core/error.hpp"
#include "client_core/task_set.hpp"
#include "grpc_retry/retry.hpp"
#include "ostrel_zurud/flight/error.hpp"
#include "ostrel_zurud/flight/retry.hpp"
#include "protos_common/flight.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::flight {

inline constexpr std::size_t kMaxReceivedMessage = 4 * 1024 * 1024;

using BatchItem = std::variant<arrow_ipc::RecordBatch, FlightError>;
using EndpointSender = client_core::runtime::Sender<pf::FlightEndpoint>;
using EndpointReceiver = client_core::runtime::Receiver<pf::FlightEndpoint>;
using BatchSender = client_core::runtime::Sender<BatchItem>;
using BatchReceiver = client_core::runtime::Receiver<BatchItem>;

// ---- the Flight client ----

// The answer of one DoGet, decoded message by message. Batches come out under
// the answer's own schema; the caller compares it with the result's. While a
// message is decoded, the next one, when it has arrived already, is announced
// to the decoder, whose helpers then decompress it meanwhile.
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

// Keeps the memory the transport receives into mapped between messages
// (glibc's allocator thresholds); once per process, and never where the
// environment sets them itself (see allocator.cpp). The first DoGet calls it.
void keep_receive_memory();
// True when `getenv` shows the allocator's thresholds set by the environment.
bool malloc_thresholds_from_environment(const std::function<const char*(const char*)>& getenv);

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

// ---- the tasks ----

asio::awaitable<void> poll_flight_info_task(FlightClient client, std::optional<pf::FlightDescriptor> next,
                                            EndpointSender endpoints, BatchSender batches, std::size_t sent);

// `schema` is the result's: an answer whose schema differs in its types is
// refused (one error item), since its batches would go out under it.
asio::awaitable<void> do_get_task(FlightClient client, EndpointReceiver endpoints, BatchSender batches, bool ordered,
                                  arrow_ipc::SchemaPtr schema, grpc_retry::Sleeper sleeper);

// Runs the task body `task` (named `name` in the error); an exception that
// escapes it, other than its cancellation, becomes its last item on
// `batches`, so that a result cut short never reads as complete.
asio::awaitable<void> reporting_escapes(asio::awaitable<void> task, BatchSender batches, std::string name);

// True when both schemas hold the same types, field by field, recursively
// (names and metadata aside).
bool same_types(const arrow_ipc::Schema& a, const arrow_ipc::Schema& b);

// ---- the reader ----

class FlightBatchIter : public arrow_ipc::RecordBatchReader {
 public:
  FlightBatchIter(client_core::runtime::TaskSet tasks, arrow_ipc::SchemaPtr schema, BatchReceiver batches);
  ~FlightBatchIter() override;
  FlightBatchIter(FlightBatchIter&&) noexcept;

  arrow_ipc::SchemaPtr schema() const override { return schema_; }
  // Waits for the next item on the runtime, raced against the signal check;
  // an interrupt is an external error and the item it raced stays for the
  // next call. Never throws.
  arrow_ipc::Result<std::optional<arrow_ipc::RecordBatch>> next() override;
  // Steps left undone when the end came first.
  std::size_t advance_by(std::size_t n);
  arrow_ipc::Result<std::optional<arrow_ipc::RecordBatch>> nth(std::size_t n);

 private:
  struct Slot;
  client_core::runtime::TaskSet tasks_;
  arrow_ipc::SchemaPtr schema_;
  std::shared_ptr<Slot> slot_;  // the receiver and an item received for a later call
};

// Everything after the first PollInfo: decodes its schema, queues its
// endpoints and starts both tasks (the poll task first). `service` gives each
// Flight client its own clone of the service stack.
struct FlightStart {
  std::function<rpc::ServicePtr()> service;
  grpc_retry::Sleeper sleeper = grpc_retry::timer_sleeper();
  asio::any_io_executor executor;  // default: the process runtime
};
tl::expected<FlightBatchIter, client_core::ClientError> start_flight(FlightClient first_client, pf::PollInfo info,
                                                                    const FlightStart& start);

// The descriptor of a query's result: PATH with the id text.
pf::FlightDescriptor query_descriptor(const std::string& query_id_text);


}  // namespace ostrel_zurud::flight
