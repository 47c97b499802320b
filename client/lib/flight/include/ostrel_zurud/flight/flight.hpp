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
#include "ostrel_zurud/flight/batch_iter.hpp"
#include "ostrel_zurud/flight/client.hpp"
#include "ostrel_zurud/flight/error.hpp"
#include "ostrel_zurud/flight/retry.hpp"
#include "ostrel_zurud/flight/tasks.hpp"
#include "protos_common/flight.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::flight {

}  // namespace ostrel_zurud::flight
