#pragma once
// The whole scan of a query's result: the status wait on the scheduler, the
// first flight info, then the reader with its two tasks running.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "contract_utils/uuid.hpp"
#include "ostrel_zurud/flight/flight.hpp"
#include "ostrel_zurud/query_scheduler/client.hpp"

namespace ostrel_zurud::flight {

// PollFlightInfo for the query's descriptor; a failed call is the client
// error the scan raises (a status as GRPCError, anything else as Other).
asio::awaitable<tl::expected<pf::PollInfo, client_core::ClientError>> first_poll(FlightClient& client,
                                                                               const std::string& query_id_text);

// None when the query failed or was canceled. Running out of memory on the way
// gives a failed result (FlightBatchIter::failed) rather than an exception.
asio::awaitable<tl::expected<std::optional<FlightBatchIter>, client_core::ClientError>> scan_flight(
    query_scheduler::SchedulerClient client, contract_utils::Uuid query_id);

}  // namespace ostrel_zurud::flight
