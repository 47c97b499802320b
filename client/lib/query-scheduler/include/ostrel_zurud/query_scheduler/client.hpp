#pragma once
// The direct client of one compute cluster's scheduler: the options that
// say how to reach it, the connected record, the per-call layers and one
// lazy operation per remote call. No Python here; the module's frames wrap
// these operations in block_on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "client_core/error.hpp"
#include "contract_utils/retry.hpp"
#include "contract_utils/text.hpp"
#include "contract_utils/uri.hpp"
#include "contract_utils/uuid.hpp"
#include "ostrel_zurud/query_scheduler/connect.hpp"
#include "ostrel_zurud/query_scheduler/layers.hpp"
#include "ostrel_zurud/query_scheduler/options.hpp"
#include "ostrel_zurud/query_scheduler/operations.hpp"
#include "protos_client_compute/client.hpp"
#include "protos_common/rpc.hpp"

namespace ostrel_zurud::query_scheduler {


}  // namespace ostrel_zurud::query_scheduler
