#pragma once
// The record batch reader through which the consumer pulls a result's
// batches, and the start of a result after its first flight info
// (batch_iter.cpp).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "arrow_ipc/array.hpp"
#include "arrow_ipc/c_export.hpp"
#include "arrow_ipc/types.hpp"
#include "client_core/error.hpp"
#include "client_core/task_set.hpp"
#include "grpc_retry/retry.hpp"
#include "ostrel_zurud/flight/client.hpp"
#include "ostrel_zurud/flight/tasks.hpp"
#include "protos_common/flight.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::flight {

class FlightBatchIter : public arrow_ipc::RecordBatchReader {
 public:
  FlightBatchIter(client_core::runtime::TaskSet tasks, arrow_ipc::SchemaPtr schema, BatchReceiver batches);
  ~FlightBatchIter() override;
  FlightBatchIter(FlightBatchIter&&) noexcept;
  // A result that could not start (memory ran out on the way): it has no
  // schema, schema_error() and its one item are `error`, then it ends.
  static FlightBatchIter failed(arrow_ipc::Error error);

  arrow_ipc::SchemaPtr schema() const override { return schema_; }
  std::optional<arrow_ipc::Error> schema_error() const override { return failure_; }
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
  std::optional<arrow_ipc::Error> failure_;
  std::shared_ptr<Slot> slot_;  // the receiver and an item received for a later call
};

// Everything after the first PollInfo: decodes its schema, queues its
// endpoints and starts both tasks (the poll task first). `service` gives each
// Flight client its own clone of the service stack. Running out of memory on
// the way gives a failed result (FlightBatchIter::failed), whose stream
// reports it as a memory error, as a failure later in the scan would be.
struct FlightStart {
  std::function<rpc::ServicePtr()> service;
  grpc_retry::Sleeper sleeper = grpc_retry::timer_sleeper();
  asio::any_io_executor executor;  // default: the process runtime
};
tl::expected<FlightBatchIter, client_core::ClientError> start_flight(FlightClient first_client, pf::PollInfo info,
                                                                    const FlightStart& start);

}  // namespace ostrel_zurud::flight
