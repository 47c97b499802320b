#pragma once
// The two background tasks of a result, flight-info polling and endpoint
// fetching, and the channels between them and the reader (tasks.cpp).

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "arrow_ipc/array.hpp"
#include "arrow_ipc/types.hpp"
#include "client_core/channel.hpp"
#include "grpc_retry/retry.hpp"
#include "ostrel_zurud/flight/client.hpp"
#include "ostrel_zurud/flight/error.hpp"
#include "protos_common/flight.hpp"

namespace ostrel_zurud::flight {

using BatchItem = std::variant<arrow_ipc::RecordBatch, FlightError>;
using EndpointSender = client_core::runtime::Sender<pf::FlightEndpoint>;
using EndpointReceiver = client_core::runtime::Receiver<pf::FlightEndpoint>;
using BatchSender = client_core::runtime::Sender<BatchItem>;
using BatchReceiver = client_core::runtime::Receiver<BatchItem>;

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

}  // namespace ostrel_zurud::flight
