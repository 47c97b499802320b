#pragma once
// Reading a query's result over Arrow Flight, one header for each concern:
// the error of a Flight call (error.hpp), the retry policy of every Flight
// call (retry.hpp), the Flight client over an rpc service stack (client.hpp),
// the allocator's thresholds for what it receives (allocator.hpp), the two
// background tasks, flight-info polling and endpoint fetching (tasks.hpp),
// and the record batch reader through which the consumer pulls the batches
// (batch_iter.hpp). This header includes them all.

#include "ostrel_zurud/flight/allocator.hpp"
#include "ostrel_zurud/flight/batch_iter.hpp"
#include "ostrel_zurud/flight/client.hpp"
#include "ostrel_zurud/flight/error.hpp"
#include "ostrel_zurud/flight/retry.hpp"
#include "ostrel_zurud/flight/tasks.hpp"
