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
#include "ostrel_zurud/flight/allocator.hpp"
#include "ostrel_zurud/flight/client.hpp"
#include "ostrel_zurud/flight/error.hpp"
#include "ostrel_zurud/flight/retry.hpp"
#include "ostrel_zurud/flight/tasks.hpp"
#include "protos_common/flight.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::flight {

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


}  // namespace ostrel_zurud::flight
